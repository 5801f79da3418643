#include "station_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(StationLink, ReassemblesFramesAcrossWritesAndSkipsNoise) {
    char dir[] = "/tmp/station.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link_path = std::string(dir) + "/ttyS1";
    std::string error;
    auto link = station::Link::create_pty(link_path, &error);
    ASSERT_NE(link, nullptr) << error;
    int agent = ::open(link_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(agent, 0);

    station::Bytes reply = station::encode_frame(0x46, 0x01, {6, 0, 0, 0});
    station::Bytes done = station::encode_frame(0x46, 0x01, {2, 0, 0, 0});
    station::Bytes stream = {0x11, 0x7E, 0x00};
    stream.insert(stream.end(), reply.begin(), reply.end());
    ASSERT_EQ(::write(agent, stream.data(), 8), 8);
    ASSERT_EQ(::write(agent, stream.data() + 8, stream.size() - 8), static_cast<ssize_t>(stream.size() - 8));
    ASSERT_EQ(::write(agent, done.data(), done.size()), static_cast<ssize_t>(done.size()));

    // The agent's side receives the test frame; then both replies are collected, the run ending at code 2.
    station::TestRun run = link->run_test(0x01, 2000);
    uint8_t got[10];
    ASSERT_EQ(::read(agent, got, sizeof(got)), 10);
    EXPECT_EQ(station::to_hex(station::Bytes(got, got + 10)), "7E 00 00 00 00 08 00 46 01 7E");
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(*station::result_code(run.frames[0]), 6u);
    EXPECT_EQ(*run.final_code, 2u);
    EXPECT_NE(station::describe(run.frames[1]).find("code=2 AUTOTEST_RET_DONE"), std::string::npos);
    ::close(agent);
    link.reset();
    EXPECT_NE(::access(link_path.c_str(), F_OK), 0); // the link goes with the station
    ::rmdir(dir);
}

// An agent that reads one frame per read, as the real one does: a frame that gets no reply holds the next
// send back by the gap, a test frame follows the previous test's reply at once.
TEST(StationLink, FramesWithoutReplyAreLeftAloneForTheGapAndTestsFollowTheirReplies) {
    char dir[] = "/tmp/station.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link_path = std::string(dir) + "/ttyS1";
    std::string error;
    auto link = station::Link::create_pty(link_path, &error);
    ASSERT_NE(link, nullptr) << error;
    EXPECT_EQ(link->send_gap_ms(), station::Link::kDefaultSendGapMs);
    constexpr int kGapMs = 1000;
    link->set_send_gap_ms(kGapMs);
    int agent = ::open(link_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(agent, 0);

    using clock = std::chrono::steady_clock;
    struct Read {
        clock::time_point at;
        station::Bytes bytes;
    };
    std::vector<Read> reads;
    std::vector<clock::time_point> replies;
    std::thread peer([&] {
        while (reads.size() < 4) {
            struct pollfd p = {agent, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return;
            uint8_t buf[512];
            ssize_t n = ::read(agent, buf, sizeof(buf));
            if (n <= 0)
                return;
            reads.push_back(Read{clock::now(), station::Bytes(buf, buf + n)});
            if (buf[7] == 0x46) { // a test frame: answered at once with its final code
                station::Bytes done = station::encode_frame(0x46, buf[8], {0, 0, 0, 0});
                replies.push_back(clock::now());
                if (::write(agent, done.data(), done.size()) != static_cast<ssize_t>(done.size()))
                    return;
            }
        }
    });
    auto sent = clock::now();
    ASSERT_TRUE(link->send_frame(0xFE, 0xFF)); // no reply
    ASSERT_TRUE(link->send_frame(0xFE, 0x0B)); // no reply
    EXPECT_TRUE(link->run_test(0x0D, 5000).finished);
    EXPECT_TRUE(link->run_test(0x13, 5000).finished);
    peer.join();
    ASSERT_EQ(reads.size(), 4u); // every frame had a read of its own
    ASSERT_EQ(replies.size(), 2u);
    auto ms = [](clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_EQ(station::to_hex(reads[0].bytes), station::to_hex(station::encode_frame(0xFE, 0xFF)));
    EXPECT_EQ(station::to_hex(reads[3].bytes), station::to_hex(station::encode_frame(0x46, 0x13)));
    EXPECT_GE(ms(reads[1].at - sent), kGapMs);
    EXPECT_GE(ms(reads[2].at - sent), 2 * kGapMs);
    // The second test did not wait for a gap: its reply had come (the bound keeps a loaded machine's margin).
    EXPECT_LT(ms(reads[3].at - replies[0]), kGapMs);
    ::close(agent);
    link.reset();
    ::rmdir(dir);
}

// A port that holds a write before its bytes leave (a driver keeps it through a sleep and wake of the
// station) and takes every other write at once; it records when each write began and returned.
class HoldingPort : public station::Channel {
  public:
    using clock = std::chrono::steady_clock;
    struct Write {
        clock::time_point began, returned;
    };
    explicit HoldingPort(std::vector<Write> *writes, size_t held, std::chrono::milliseconds hold)
        : writes_(writes), held_(held), hold_(hold) {}
    bool write(const uint8_t *, size_t) override {
        Write w{clock::now(), {}};
        if (writes_->size() == held_)
            std::this_thread::sleep_for(hold_); // the port's own delay, not a wait for an event
        w.returned = clock::now();
        writes_->push_back(w);
        return true;
    }
    long read(uint8_t *, size_t, int) override { return 0; }

  private:
    std::vector<Write> *writes_;
    size_t held_;
    std::chrono::milliseconds hold_;
};

// The gap after a frame without reply counts from the frame's leaving, not from the call that sent it: a
// write held longer than the gap must not let the next frame follow it at once into the agent's read.
TEST(StationLink, TheGapCountsFromTheEndOfAHeldWrite) {
    constexpr int kGapMs = 200;
    std::vector<HoldingPort::Write> writes;
    auto link = station::Link::open_channel(
        std::make_unique<HoldingPort>(&writes, 1, std::chrono::milliseconds(2 * kGapMs)));
    link->set_send_gap_ms(kGapMs);
    ASSERT_TRUE(link->send_frame(0xFE, 0xFF));
    ASSERT_TRUE(link->send_frame(0xFE, 0x0B)); // held by the port
    ASSERT_TRUE(link->send_frame(0x46, 0x00));
    ASSERT_EQ(writes.size(), 3u);
    auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_GE(ms(writes[1].began - writes[0].returned), kGapMs);
    EXPECT_GE(ms(writes[2].began - writes[1].returned), kGapMs);
}

TEST(StationLink, DescribesTextPayloadsAfterTheCode) {
    station::Frame f;
    f.main_cmd = 0x46;
    f.sub_cmd = 0x00;
    f.payload = {0, 0, 0, 0, 'V', '1', 0};
    std::string line = station::describe(f);
    EXPECT_NE(line.find("code=0 AUTOTEST_RET_OK"), std::string::npos);
    EXPECT_NE(line.find("text=\"V1\""), std::string::npos);
    EXPECT_NE(line.find("payload=00000000563100"), std::string::npos);
}

} // namespace
