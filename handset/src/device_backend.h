// The real platform calls, used on the handset and, with its paths mapped, by the host backend.
#pragma once

#include "handset/platform.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace hs {

class DeviceBackend : public Backend {
  public:
    // `tool_root` is prefixed to the paths of the handset's own programs this backend starts (the shell and
    // getprop): empty on a handset; tests point it at a directory of stand-ins.
    explicit DeviceBackend(std::string tool_root = std::string());

    // The shell commands run with: the handset's /system/bin/sh, or /bin/sh where the image has none.
    std::string shell_path() const;
    // Processes started so far (shell commands and property look-ups).
    unsigned processes_started() const { return processes_started_.load(); }

    int open(const char *path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int fsync(int fd) override;
    int stat(const char *path, struct stat *st) override;
    int access(const char *path, int mode) override;
    int unlink(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int tcgetattr(int fd, struct termios *tio) override;
    int tcsetattr(int fd, int actions, const struct termios *tio) override;
    int tcflush(int fd, int queue) override;
    int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) override;
    int pipe(int fds[2]) override;
    int thread_create(thread_t *thread, thread_fn fn, void *arg) override;
    int thread_join(thread_t thread) override;
    void sleep_ms(unsigned ms) override;
    int64_t monotonic_ms() override;
    int64_t realtime_s() override;
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override;
    int umount(const char *target) override;
    int statfs(const char *path, struct statfs *buf) override;
    int socket(int domain, int type, int protocol) override;
    int system(const char *command) override;
    int property_get(const char *key, char *value, const char *default_value) override;
    int property_set(const char *key, const char *value) override;
    int property_list(void (*each)(const char *name, const char *value, void *cookie), void *cookie) override;
    void log_write(int priority, const char *tag, const char *message) override;
    bool engapi_available() override;
    int engapi_open(int channel) override;
    int engapi_write(int handle, const char *data, int length) override;
    int engapi_read(int handle, char *buf, int size) override;
    void engapi_close(int handle) override;

  private:
    // Starts `argv` (argv[0] an absolute path) with its standard output on `out_fd` when that is not -1.
    // Returns the child's id, or -1 with errno when it could not be started.
    pid_t spawn(const char *const argv[], int out_fd);
    // Runs getprop with `argv` and collects what it prints (at most `limit` bytes); false when it did not
    // run.
    bool run_getprop(const char *const argv[], std::string *out, size_t limit);

    // Logs that `command` could not be started, once per command text: the audio loops repeat theirs every
    // few milliseconds, and one line says all there is to say.
    void log_not_started(const char *command, const char *why);

    std::string tool_root_;
    std::atomic<unsigned> processes_started_{0};
    std::mutex not_started_lock_;
    std::set<std::string> not_started_logged_;
};

} // namespace hs
