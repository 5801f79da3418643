// A bridged device moves megabytes both ways between its bulk pipe pair and a pty, intact and in
// order, while the client keeps cancelling pending bulk-in transfers.
#include "bus_test_fixture.h"

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace usbtest {
namespace {

using Bytes = std::vector<UCHAR>;

// The two ends of a pty in raw mode; the bridge takes the master, the "program" the slave.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        if (slave >= 0) {
            close(slave);
        }
        if (master >= 0) {
            close(master);
        }
    }
};

Bytes Stream(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) {
        x = (UCHAR)rng();
    }
    return b;
}

uint64_t Checksum(const Bytes &b) {
    uint64_t h = 1469598103934665603ull; // FNV-1a: order matters
    for (UCHAR x : b) {
        h = (h ^ x) * 1099511628211ull;
    }
    return h;
}

// Reads exactly n bytes from fd (blocking with poll), or fewer when the deadline passes.
Bytes ReadAll(int fd, size_t n, std::chrono::seconds limit) {
    Bytes out;
    out.reserve(n);
    auto deadline = std::chrono::steady_clock::now() + limit;
    UCHAR buf[8192];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
        }
    }
    return out;
}

bool WriteAll(int fd, const Bytes &b) {
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = write(fd, b.data() + at, std::min<size_t>(4096, b.size() - at));
        if (n > 0) {
            at += (size_t)n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

using BridgeTest = BusTest;

TEST_F(BridgeTest, MegabytesBothWaysThroughAPtyWithCancelledReads) {
    constexpr size_t kBytes = 4 * 1024 * 1024;
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    ASSERT_TRUE(dev->bridge(pty.master));

    const Bytes down = Stream(kBytes, 1); // host -> device -> program
    const Bytes up = Stream(kBytes, 2);   // program -> device -> host
    std::atomic<int> cancelled{0};

    // The host side as a driver runs it: one bulk-out transfer at a time of up to 4 KiB, and one
    // 512-byte bulk-in transfer pending at a time, every seventh cancelled while it waits (held
    // by a hang of the pipe meanwhile: bytes already waiting would complete it at once).
    std::thread writer([&] {
        for (size_t at = 0; at < down.size();) {
            ULONG n = (ULONG)std::min<size_t>(4096, down.size() - at);
            auto t = client->bulk(client->pipe(0x02), false, n, down.data() + at, 0);
            if (!t->wait(30000) || t->status() != STATUS_SUCCESS) {
                ADD_FAILURE() << "bulk out stopped at " << at;
                return;
            }
            at += t->moved();
        }
    });
    Bytes received;
    std::thread reader([&] {
        received.reserve(kBytes);
        unsigned round = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received.size() < up.size() && std::chrono::steady_clock::now() < deadline) {
            bool hold = ++round % 7 == 0;
            if (hold) {
                dev->fault(usbsim::FaultKind::HangIn);
            }
            auto t = client->bulk(client->pipe(0x81), true, 512);
            if (hold) {
                EXPECT_TRUE(t->cancel()) << "a held read was not pending when cancelled";
                cancelled++;
                dev->fault(usbsim::FaultKind::Clear);
            }
            if (!t->wait(30000)) {
                ADD_FAILURE() << "bulk in never completed";
                return;
            }
            if (t->status() == STATUS_CANCELLED) {
                EXPECT_EQ(t->moved(), 0u);
                continue;
            }
            ASSERT_EQ(t->status(), STATUS_SUCCESS);
            Bytes d = t->data();
            received.insert(received.end(), d.begin(), d.end());
        }
    });
    // The program at the far end of the pty.
    std::thread program_writer([&] { EXPECT_TRUE(WriteAll(pty.slave, up)); });
    Bytes program_got = ReadAll(pty.slave, down.size(), std::chrono::seconds(60));

    writer.join();
    program_writer.join();
    reader.join();
    dev->unbridge();

    ASSERT_EQ(program_got.size(), down.size());
    EXPECT_EQ(Checksum(program_got), Checksum(down));
    ASSERT_EQ(received.size(), up.size());
    EXPECT_EQ(Checksum(received), Checksum(up));
    EXPECT_GT(cancelled.load(), 0) << "no pending read was cancelled";
    EXPECT_EQ(dev->bridge_state().bytes_to_fd(), kBytes);
    EXPECT_EQ(dev->bridge_state().bytes_from_fd(), kBytes);
}

TEST_F(BridgeTest, OutTransfersWaitWhileNobodyReadsThePty) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    ASSERT_TRUE(dev->bridge(pty.master));
    // Far more than the pty and the device's queue hold: the transfers back up instead of data
    // being dropped.
    Bytes data = Stream(1024 * 1024, 3);
    std::vector<std::unique_ptr<Pending>> sent;
    for (size_t at = 0; at < data.size(); at += 16384) {
        sent.push_back(client->bulk(client->pipe(0x01), false, 16384, data.data() + at, 0));
    }
    EXPECT_FALSE(sent.back()->wait(300));
    EXPECT_GT(dev->counters(0x01).pending, 0u);
    Bytes got = ReadAll(pty.slave, data.size(), std::chrono::seconds(30));
    for (auto &s : sent) {
        ASSERT_TRUE(s->wait(10000));
        EXPECT_EQ(s->status(), STATUS_SUCCESS);
    }
    EXPECT_EQ(got, data);
    dev->unbridge();
}

TEST_F(BridgeTest, SocketPeerSeesTheBytesAndItsDepartureDoesNotKillTheProcess) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    ASSERT_TRUE(dev->bridge(pair[0]));
    auto out = client->bulk(client->pipe(0x01), false, 5, (const UCHAR *)"ping\n", 0);
    ASSERT_TRUE(out->wait(5000));
    EXPECT_EQ(ReadAll(pair[1], 5, std::chrono::seconds(5)), (Bytes{'p', 'i', 'n', 'g', '\n'}));
    ASSERT_EQ(write(pair[1], "pong", 4), 4);
    auto in = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(in->wait(5000));
    EXPECT_EQ(in->data(), (Bytes{'p', 'o', 'n', 'g'}));
    // The peer goes away; bytes sent to it afterwards must not raise SIGPIPE.
    close(pair[1]);
    auto late = client->bulk(client->pipe(0x01), false, 4, (const UCHAR *)"late", 0);
    ASSERT_TRUE(late->wait(5000));
    EXPECT_EQ(late->status(), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dev->unbridge();
    close(pair[0]);
}

} // namespace
} // namespace usbtest
