#include "logd_socket.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace hs {

namespace {

int64_t monotonic_now_ms() {
    struct timespec ts = {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

LogdSocket::LogdSocket(std::string path) : path_(std::move(path)) {}

LogdSocket::~LogdSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool LogdSocket::connect_locked(int64_t now_ms) {
    if (now_ms < next_attempt_ms_)
        return false;
    next_attempt_ms_ = now_ms + kReconnectIntervalMs;
    struct sockaddr_un addr = {};
    if (path_.size() >= sizeof(addr.sun_path))
        return false;
    // Non-blocking: connecting a datagram socket never waits, and a send to a full queue fails at once.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool LogdSocket::send(const struct iovec *parts, int count) {
    std::lock_guard<std::mutex> hold(lock_);
    int64_t now = monotonic_now_ms();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0 && !connect_locked(now))
            return false;
        if (::writev(fd_, parts, count) >= 0)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false; // the daemon is there but behind: this line is lost, the connection kept
        // The daemon went away (it restarted, or its socket is gone): connect again, at once the first time.
        ::close(fd_);
        fd_ = -1;
        if (attempt == 0)
            next_attempt_ms_ = 0;
    }
    return false;
}

} // namespace hs
