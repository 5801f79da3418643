// The handset simulated on a development machine: the real calls, with every absolute handset path mapped
// under a root directory, and properties, the log and the shell kept in plain files under that root. What a
// plain file cannot be (input event devices, device requests, nodes whose text changes, memory cards, HCI
// sockets, the modem's engineering mode, the wall clock) comes from the description DIR/handset.sim
// (sim_description.h); every exchange with such a simulated part is written to DIR/device.log.
#pragma once

#include "device_backend.h"
#include "sim_description.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hs {

class HostBackend : public DeviceBackend {
  public:
    explicit HostBackend(std::string root);
    ~HostBackend() override;
    // False (with the reason) when DIR/handset.sim exists but cannot be understood; the agent then runs
    // without it.
    bool description_ok(std::string *error) const;

    // DIR + path for absolute paths; relative paths are left as they are.
    std::string map(const char *path) const;
    const std::string &root() const { return root_; }

    int open(const char *path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int64_t realtime_s() override;
    void sleep_ms(unsigned ms) override;
    int socket(int domain, int type, int protocol) override;
    bool engapi_available() override { return true; } // the description's channels stand for the modem
    int engapi_open(int channel) override;
    int engapi_write(int handle, const char *data, int length) override;
    int engapi_read(int handle, char *buf, int size) override;
    void engapi_close(int handle) override;
    int stat(const char *path, struct stat *st) override;
    int access(const char *path, int mode) override;
    int unlink(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) override;
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override;
    int umount(const char *target) override;
    int statfs(const char *path, struct statfs *buf) override;
    int system(const char *command) override;
    int property_get(const char *key, char *value, const char *default_value) override;
    int property_set(const char *key, const char *value) override;
    int property_list(void (*each)(const char *name, const char *value, void *cookie), void *cookie) override;
    void log_write(int priority, const char *tag, const char *message) override;
    void log_write_lines(int priority, const char *tag, const char *const *messages, size_t count) override;

  private:
    // One open descriptor of a simulated node or socket.
    struct SimFile {
        const sim::Node *node = nullptr;     // null for a socket
        const sim::Socket *socket = nullptr; // null for a node
        int64_t opened_ms = 0;
        uint64_t pos = 0;
        std::string last_write;
        std::thread feeder; // plays the events of an input device into its stream
        int feed_fd = -1;   // the stream's far end, written by the feeder
        bool stop = false;
        std::condition_variable wake;
    };
    SimFile *sim_file_locked(int fd);
    std::string node_text_locked(SimFile &f);
    void feed(SimFile *f);
    int run_ioctl_locked(const std::vector<sim::Ioctl> &ioctls, const std::string &who, unsigned long request,
                         void *arg, bool arg_is_value);
    void device_log(const std::string &line);
    const sim::Node *sim_node(const char *path) const;

    unsigned player_time_ms(const char *command) const;
    // The handler DIR/shell-handler with the command, if there is one: its wait status (0 without one).
    int run_shell_handler(const char *command);

    // A file of lines kept open from its first line on (opening it per line was most of the agent's own work
    // per frame).
    struct LineFile {
        std::string path;
        int fd = -1;
        void append(const char *line, size_t size);
        ~LineFile();
    };

    std::string root_;
    std::string properties_path_;
    std::mutex files_lock_; // properties, the log files and their descriptors are used from several threads
    LineFile log_;
    LineFile device_log_;
    LineFile shell_log_;

    sim::Description sim_;
    std::string sim_error_;
    std::mutex sim_lock_; // everything below, used from the agent's threads and the feeders
    std::map<int, std::shared_ptr<SimFile>> sim_files_;
    std::map<std::string, int> ioctl_counts_;   // requests seen per node or socket and request
    std::map<std::string, size_t> reply_turns_; // replies given per channel and command
    std::map<std::string, const sim::Card *> mounted_;
    std::map<int, int> engapi_handles_; // handle -> channel
    std::map<int, std::string> engapi_pending_;
    int next_engapi_handle_ = 1000;
    int64_t clock_start_real_ms_ = 0;
    int64_t clock_start_mono_ms_ = 0;
    // How late the host woke the main thread from its sleeps, in all: the simulated clock leaves it out.
    std::atomic<int64_t> clock_lag_ms_{0};
};

} // namespace hs
