#include "device_backend.h"

#include "handset/properties.h"

#if !defined(__ANDROID__)
#include "logd_socket.h"
#endif

#if defined(__ANDROID__)
#include "handset/android_log.h"

#include <dlfcn.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// A 32-bit time_t runs out in January 2038, after which every clock reading and the clock test are wrong;
// file offsets of 32 bits cannot reach past 2 GiB of a raw partition. The build asks for 64 bits of both (see
// CMakeLists.txt); bionic keeps time_t at 32 bits on 32-bit ABIs whatever is asked.
#if !defined(__ANDROID__)
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64 on a 32-bit build)");
#endif
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (_FILE_OFFSET_BITS=64 on a 32-bit build)");

namespace hs {

DeviceBackend::DeviceBackend(std::string tool_root) : tool_root_(std::move(tool_root)) {}

int DeviceBackend::open(const char *path, int flags, mode_t mode) {
    return ::open(path, flags | O_CLOEXEC, mode);
}
int DeviceBackend::close(int fd) {
    return ::close(fd);
}
ssize_t DeviceBackend::read(int fd, void *buf, size_t count) {
    return ::read(fd, buf, count);
}
ssize_t DeviceBackend::write(int fd, const void *buf, size_t count) {
    return ::write(fd, buf, count);
}
off_t DeviceBackend::lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
int DeviceBackend::fsync(int fd) {
    return ::fsync(fd);
}
int DeviceBackend::stat(const char *path, struct stat *st) {
    return ::stat(path, st);
}
int DeviceBackend::access(const char *path, int mode) {
    return ::access(path, mode);
}
int DeviceBackend::unlink(const char *path) {
    return ::unlink(path);
}
int DeviceBackend::mkdir(const char *path, mode_t mode) {
    return ::mkdir(path, mode);
}

int DeviceBackend::list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) {
    DIR *dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        each(entry->d_name, ctx);
    }
    ::closedir(dir);
    return 0;
}

int DeviceBackend::ioctl(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}
int DeviceBackend::tcgetattr(int fd, struct termios *tio) {
    return ::tcgetattr(fd, tio);
}
int DeviceBackend::tcsetattr(int fd, int actions, const struct termios *tio) {
    return ::tcsetattr(fd, actions, tio);
}
int DeviceBackend::tcflush(int fd, int queue) {
    return ::tcflush(fd, queue);
}

int DeviceBackend::poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
    int ret;
    do {
        ret = ::poll(fds, nfds, timeout_ms);
    } while (ret < 0 && errno == EINTR && timeout_ms < 0);
    return ret;
}

int DeviceBackend::pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC);
}

int DeviceBackend::thread_create(thread_t *thread, thread_fn fn, void *arg) {
    pthread_t t;
    int ret = pthread_create(&t, nullptr, fn, arg);
    if (ret == 0)
        *thread = static_cast<thread_t>(t);
    return ret;
}

int DeviceBackend::thread_join(thread_t thread) {
    return pthread_join(static_cast<pthread_t>(thread), nullptr);
}

void DeviceBackend::sleep_ms(unsigned ms) {
    struct timespec ts = {static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t DeviceBackend::monotonic_ms() {
    struct timespec ts = {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t DeviceBackend::realtime_s() {
    return static_cast<int64_t>(::time(nullptr));
}

int DeviceBackend::mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                         const void *data) {
    return ::mount(source, target, fstype, flags, data);
}
int DeviceBackend::umount(const char *target) {
    return ::umount(target);
}
int DeviceBackend::statfs(const char *path, struct statfs *buf) {
    return ::statfs(path, buf);
}
int DeviceBackend::socket(int domain, int type, int protocol) {
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
int DeviceBackend::property_set(const char *key, const char *value) {
    struct {
        uint32_t cmd;
        char name[PROPERTY_KEY_MAX];
        char value[PROPERTY_VALUE_MAX];
    } msg = {};
    if (key == nullptr || value == nullptr || std::strlen(key) >= sizeof(msg.name) ||
        std::strlen(value) >= sizeof(msg.value))
        return -1;
    msg.cmd = 1; // set a property
    std::memcpy(msg.name, key, std::strlen(key));
    std::memcpy(msg.value, value, std::strlen(value));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/dev/socket/property_service", sizeof(addr.sun_path) - 1);
    int ret = -1;
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, &msg, sizeof(msg), 0) == static_cast<ssize_t>(sizeof(msg)))
        ret = 0;
    ::close(fd);
    return ret;
}

#if defined(__ANDROID__)
// A bionic build links the platform's log library; the agent's own log calls go to it directly (see
// handset/CMakeLists.txt), so only the platform layer's lines come here.
void DeviceBackend::log_write(int priority, const char *tag, const char *message) {
    __android_log_write(priority, tag, message);
}
#else
// The log: the kernel log device where it exists, otherwise the log daemon's socket, otherwise standard
// error.
void DeviceBackend::log_write(int priority, const char *tag, const char *message) {
    unsigned char prio = static_cast<unsigned char>(priority);
    static int log_fd = ::open("/dev/log/main", O_WRONLY | O_CLOEXEC);
    if (log_fd >= 0) {
        struct iovec vec[3] = {{&prio, 1},
                               {const_cast<char *>(tag), std::strlen(tag) + 1},
                               {const_cast<char *>(message), std::strlen(message) + 1}};
        if (::writev(log_fd, vec, 3) > 0)
            return;
    }
    static LogdSocket logd("/dev/socket/logdw");
    struct timespec now = {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        now = {}; // the daemon then shows the line at the epoch rather than at a stamp of stack garbage
    unsigned char header[11];
    header[0] = 0; // main log
    uint16_t tid = static_cast<uint16_t>(gettid());
    // The daemon's entry header holds 32-bit seconds (unsigned: good until 2106).
    uint32_t sec = static_cast<uint32_t>(now.tv_sec), nsec = static_cast<uint32_t>(now.tv_nsec);
    std::memcpy(header + 1, &tid, 2);
    std::memcpy(header + 3, &sec, 4);
    std::memcpy(header + 7, &nsec, 4);
    struct iovec vec[4] = {{header, sizeof(header)},
                           {&prio, 1},
                           {const_cast<char *>(tag), std::strlen(tag) + 1},
                           {const_cast<char *>(message), std::strlen(message) + 1}};
    if (logd.send(vec, 4))
        return;
    std::fprintf(stderr, "%d/%s: %s\n", priority, tag, message);
}

#endif

#if defined(__ANDROID__)
// A bionic build loads the vendor image's engineering-mode client at run time; a handset without it behaves
// as the static build does.
namespace {
struct EngClient {
    int (*open)(int) = nullptr;
    int (*write)(int, const char *, int) = nullptr;
    int (*read)(int, char *, int) = nullptr;
    void (*close)(int) = nullptr;
};
const EngClient &eng_client() {
    static const EngClient client = [] {
        EngClient c;
        void *lib = dlopen("libengclient.so", RTLD_NOW);
        if (lib == nullptr)
            return c;
        c.open = reinterpret_cast<int (*)(int)>(dlsym(lib, "engapi_open"));
        c.write = reinterpret_cast<int (*)(int, const char *, int)>(dlsym(lib, "engapi_write"));
        c.read = reinterpret_cast<int (*)(int, char *, int)>(dlsym(lib, "engapi_read"));
        c.close = reinterpret_cast<void (*)(int)>(dlsym(lib, "engapi_close"));
        if (c.open == nullptr || c.write == nullptr || c.read == nullptr || c.close == nullptr)
            c = EngClient();
        return c;
    }();
    return client;
}
} // namespace

bool DeviceBackend::engapi_available() {
    return eng_client().open != nullptr;
}
int DeviceBackend::engapi_open(int channel) {
    if (!engapi_available()) {
        errno = ENOSYS;
        return -1;
    }
    return eng_client().open(channel);
}
int DeviceBackend::engapi_write(int handle, const char *data, int length) {
    return engapi_available() ? eng_client().write(handle, data, length) : -1;
}
int DeviceBackend::engapi_read(int handle, char *buf, int size) {
    return engapi_available() ? eng_client().read(handle, buf, size) : -1;
}
void DeviceBackend::engapi_close(int handle) {
    if (engapi_available())
        eng_client().close(handle);
}
#else
// The engineering-mode client is a shared library of the handset's vendor image; a static agent cannot load
// it. Without it every channel is unavailable, which the radio tests report as a failed open.
bool DeviceBackend::engapi_available() {
    return false;
}
int DeviceBackend::engapi_open(int) {
    errno = ENOSYS;
    return -1;
}
int DeviceBackend::engapi_write(int, const char *, int) {
    return -1;
}
int DeviceBackend::engapi_read(int, char *, int) {
    return -1;
}
void DeviceBackend::engapi_close(int) {}
#endif

Backend *device_backend() {
    static DeviceBackend backend;
    return &backend;
}

} // namespace hs
