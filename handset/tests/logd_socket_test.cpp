// The log daemon's socket: lines reach a daemon that comes up late or restarts, and a missing or busy daemon
// never holds the caller up.
#include "logd_socket.h"
#include "host_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class LogdSocketTest : public HostRootTest {
  protected:
    void SetUp() override {
        make_root("logdsocket");
        path = root + "/logdw";
    }
    void TearDown() override {
        stop_daemon();
        remove_root();
    }
    // The daemon's end: a datagram socket bound at the path.
    void start_daemon() {
        daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(daemon, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(daemon, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    }
    void stop_daemon() {
        if (daemon >= 0) {
            ::close(daemon);
            ::unlink(path.c_str());
        }
        daemon = -1;
    }
    std::string received() {
        char buf[256];
        ssize_t n = ::recv(daemon, buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    bool send(hs::LogdSocket &logd, const char *text) {
        struct iovec part = {const_cast<char *>(text), std::strlen(text)};
        return logd.send(&part, 1);
    }
    std::string path;
    int daemon = -1;
};

TEST_F(LogdSocketTest, LinesReachADaemonThatCameUpLateOrRestarted) {
    hs::LogdSocket logd(path);
    EXPECT_FALSE(send(logd, "before the daemon")); // no daemon yet: the line is not sent, nothing waits
    start_daemon();
    // The next attempt to connect comes at most a reconnect interval later.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(10 * hs::LogdSocket::kReconnectIntervalMs);
    bool sent = false;
    while (!sent && std::chrono::steady_clock::now() < deadline)
        sent = send(logd, "first");
    ASSERT_TRUE(sent);
    EXPECT_EQ(received(), "first");

    // The daemon restarts: the first line after it connects again at once.
    stop_daemon();
    start_daemon();
    EXPECT_TRUE(send(logd, "after the restart"));
    EXPECT_EQ(received(), "after the restart");
}

TEST_F(LogdSocketTest, FullQueueLosesTheLineInsteadOfWaiting) {
    start_daemon();
    hs::LogdSocket logd(path);
    std::string line(200, 'x');
    int sent = 0;
    while (send(logd, line.c_str()) && sent < 100000)
        ++sent; // the daemon reads nothing: its queue fills
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100000); // a full queue refuses the line at once
    EXPECT_EQ(received(), line);
    EXPECT_TRUE(send(logd, "room again")); // the connection was kept
}

} // namespace
