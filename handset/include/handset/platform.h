// The only door from the test agent to the handset's operating system.
//
// Every file, device node, poll, pipe, thread, sleep, clock reading, mount, shell command, system property,
// log line, engineering-mode exchange and socket the agent uses goes through the functions in namespace `hs`.
// They keep the platform's own calling conventions (descriptors, -1 with errno, struct pollfd, struct
// termios, ...) so that agent code reads as ordinary handset code, while the backend behind them decides what
// "the OS" is:
//   - the device backend makes the real calls with the paths as written (what runs on a handset);
//   - the host backend (TESTAGENT_ROOT=DIR) maps every absolute path under DIR and simulates properties, the
//   log and
//     the shell in plain files, so the real binary can run on a development machine;
//   - the fake (handset/fake) keeps nodes in memory and owns a clock that tests drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>

namespace hs {

using thread_fn = void *(*)(void *);
using thread_t = unsigned long;

// One backend is current for the whole process. Each virtual mirrors one platform call.
class Backend {
  public:
    virtual ~Backend() = default;

    // Files and device nodes.
    virtual int open(const char *path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void *buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void *buf, size_t count) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int fsync(int fd) = 0;
    virtual int stat(const char *path, struct stat *st) = 0;
    virtual int access(const char *path, int mode) = 0;
    virtual int unlink(const char *path) = 0;
    virtual int mkdir(const char *path, mode_t mode) = 0;
    // Directory listing: calls `each` with every entry name except "." and "..", in directory order.
    // Returns 0, or -1 with errno when the directory cannot be opened.
    virtual int list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;

    // Terminal control.
    virtual int tcgetattr(int fd, struct termios *tio) = 0;
    virtual int tcsetattr(int fd, int actions, const struct termios *tio) = 0;
    virtual int tcflush(int fd, int queue) = 0;

    // Waiting and signalling.
    virtual int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) = 0;
    virtual int pipe(int fds[2]) = 0;

    // Threads.
    virtual int thread_create(thread_t *thread, thread_fn fn, void *arg) = 0;
    virtual int thread_join(thread_t thread) = 0;

    // Time.
    virtual void sleep_ms(unsigned ms) = 0;
    virtual int64_t monotonic_ms() = 0;
    virtual int64_t realtime_s() = 0;

    // Storage.
    virtual int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                      const void *data) = 0;
    virtual int umount(const char *target) = 0;
    virtual int statfs(const char *path, struct statfs *buf) = 0;

    // Sockets (Bluetooth HCI).
    virtual int socket(int domain, int type, int protocol) = 0;

    // The system shell: the result is that of system(3) (a wait status).
    virtual int system(const char *command) = 0;

    // System properties; value has room for 92 bytes (PROPERTY_VALUE_MAX). Returns the value's length.
    virtual int property_get(const char *key, char *value, const char *default_value) = 0;
    virtual int property_set(const char *key, const char *value) = 0;
    // Every property at once, each name with its current value (values cut to PROPERTY_VALUE_MAX - 1 bytes):
    // one look for callers that need many. Returns 0, or -1 when the properties cannot be read at all.
    virtual int property_list(void (*each)(const char *name, const char *value, void *cookie),
                              void *cookie) = 0;

    // The Android log: one message at a priority under a tag.
    virtual void log_write(int priority, const char *tag, const char *message) = 0;
    // Several messages at once, each an entry of its own exactly as log_write makes it; a backend whose log
    // is a file may append them with one call.
    virtual void log_write_lines(int priority, const char *tag, const char *const *messages, size_t count) {
        for (size_t i = 0; i < count; ++i)
            log_write(priority, tag, messages[i]);
    }

    // The modem's engineering-mode client; available() is false where this build cannot reach the client
    // library (every open then fails).
    virtual bool engapi_available() = 0;
    virtual int engapi_open(int channel) = 0;
    virtual int engapi_write(int handle, const char *data, int length) = 0;
    virtual int engapi_read(int handle, char *buf, int size) = 0;
    virtual void engapi_close(int handle) = 0;
};

// The current backend. On first use it is chosen from the environment: TESTAGENT_ROOT selects the host
// backend, otherwise the device backend. Tests install a fake with set_backend before anything runs.
Backend &backend();
void set_backend(Backend *backend);
// Pins the calling thread to a backend whatever the process-wide choice is (null unpins). The fake pins the
// threads it starts, so that a command's background thread never reaches the real OS when a test has moved
// on.
void set_thread_backend(Backend *backend);

// Backends the process can pick without tests.
Backend *device_backend();
Backend *host_backend(const char *root);

inline int open(const char *path, int flags, mode_t mode = 0) {
    return backend().open(path, flags, mode);
}
inline int close(int fd) {
    return backend().close(fd);
}
inline ssize_t read(int fd, void *buf, size_t count) {
    return backend().read(fd, buf, count);
}
inline ssize_t write(int fd, const void *buf, size_t count) {
    return backend().write(fd, buf, count);
}
inline off_t lseek(int fd, off_t offset, int whence) {
    return backend().lseek(fd, offset, whence);
}
inline int fsync(int fd) {
    return backend().fsync(fd);
}
inline int stat(const char *path, struct stat *st) {
    return backend().stat(path, st);
}
inline int access(const char *path, int mode) {
    return backend().access(path, mode);
}
inline int unlink(const char *path) {
    return backend().unlink(path);
}
inline int mkdir(const char *path, mode_t mode) {
    return backend().mkdir(path, mode);
}
inline int list_dir(const char *path, void (*each)(const char *, void *), void *ctx) {
    return backend().list_dir(path, each, ctx);
}
inline int ioctl(int fd, unsigned long request, void *arg) {
    return backend().ioctl(fd, request, arg);
}
inline int tcgetattr(int fd, struct termios *tio) {
    return backend().tcgetattr(fd, tio);
}
inline int tcsetattr(int fd, int actions, const struct termios *tio) {
    return backend().tcsetattr(fd, actions, tio);
}
inline int tcflush(int fd, int queue) {
    return backend().tcflush(fd, queue);
}
inline int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
    return backend().poll(fds, nfds, timeout_ms);
}
inline int pipe(int fds[2]) {
    return backend().pipe(fds);
}
inline int thread_create(thread_t *thread, thread_fn fn, void *arg) {
    return backend().thread_create(thread, fn, arg);
}
inline int thread_join(thread_t thread) {
    return backend().thread_join(thread);
}
inline void sleep_ms(unsigned ms) {
    backend().sleep_ms(ms);
}
inline void sleep(unsigned seconds) {
    backend().sleep_ms(seconds * 1000u);
}
// The platform's sleep in microseconds, in whole milliseconds: the backends sleep by the millisecond, so a
// request is floored (anything under 1000 us does not sleep at all). The agent's own waits are all whole
// milliseconds.
inline void usleep(unsigned us) {
    backend().sleep_ms(us / 1000u);
}
inline int64_t monotonic_ms() {
    return backend().monotonic_ms();
}
inline int64_t time() {
    return backend().realtime_s();
}
inline int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                 const void *data) {
    return backend().mount(source, target, fstype, flags, data);
}
inline int umount(const char *target) {
    return backend().umount(target);
}
inline int statfs(const char *path, struct statfs *buf) {
    return backend().statfs(path, buf);
}
inline int socket(int domain, int type, int protocol) {
    return backend().socket(domain, type, protocol);
}
inline int system(const char *command) {
    return backend().system(command);
}
inline bool engapi_available() {
    return backend().engapi_available();
}

} // namespace hs
