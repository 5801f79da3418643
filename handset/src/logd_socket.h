// The log daemon's datagram socket, as a writer of log entries that never blocks its caller. The daemon may
// not be up at the first line, and it may restart: a send that finds no daemon drops the connection, and the
// next line connects again (at most one attempt per kReconnectIntervalMs, so a handset without a daemon pays
// one failed connect a second, not one a line). A full receive queue loses the line instead of waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/uio.h>

namespace hs {

class LogdSocket {
  public:
    static constexpr int64_t kReconnectIntervalMs = 1000;

    explicit LogdSocket(std::string path);
    ~LogdSocket();
    LogdSocket(const LogdSocket &) = delete;
    LogdSocket &operator=(const LogdSocket &) = delete;

    // One datagram of the iovec's parts; false when it did not go out (no daemon, queue full).
    bool send(const struct iovec *parts, int count);

  private:
    bool connect_locked(int64_t now_ms);

    const std::string path_;
    std::mutex lock_; // fd_ and next_attempt_ms_: lines come from every thread
    int fd_ = -1;
    int64_t next_attempt_ms_ = 0;
};

} // namespace hs
