#include "agent_fixture.h"

#include "cmd_listener.h"
#include "handset/android_log.h"
#include "run_bits.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const Bytes kBoot = {0x7E, 0, 0, 0, 0, 0x08, 0x00, 0xFE, 0x01, 0x7E};

class ListenerTest : public AgentTest {
  protected:
    CmdListener *listener = nullptr;
    std::thread loop;

    void SetUp() override {
        AgentTest::SetUp();
        fake.set_clock_mode(hs::fake::FakePlatform::ClockMode::manual);
    }
    void start() {
        listener = cmd_listener_create();
        ASSERT_NE(listener, nullptr);
        loop = std::thread([this] { cmd_listener_start(listener); });
        ASSERT_EQ(port->take(kBoot.size(), 2000), kBoot);
        ASSERT_TRUE(fake.wait_for_wake_at(fake.now_ms() + kBootRepeatMs)); // the boot timer is waiting
    }
    void TearDown() override {
        if (loop.joinable()) {
            cmd_listener_stop(listener);
            fake.advance(kBootRepeatMs); // the timer thread sees the flag and ends
            loop.join();
            cmd_listener_destroy(listener);
        }
        AgentTest::TearDown();
    }
    // Waits (real time, bounded) until the log holds `text` `count` times.
    bool wait_log(const std::string &text, size_t count = 1) {
        for (int i = 0; i < 2000; ++i) {
            if (fake.log_count(text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    size_t frames_seen = 0;
    // Sends one block and waits until the listener has dealt with it.
    void send(const Bytes &block) {
        size_t before = fake.log_count("cmd_listener_on_data_available: uart have POLLIN");
        port->send(block);
        ASSERT_TRUE(wait_log("cmd_listener_on_data_available: uart have POLLIN", before + 1));
        // The block is dealt with (a reply, if any, written) once the loop waits in poll again.
        ASSERT_TRUE(fake.wait_for_idle_poll());
    }
};

TEST_F(ListenerTest, BootFrameRepeatsEveryFiveSecondsUntilAnswered) {
    start();
    for (int i = 1; i <= 2; ++i) {
        fake.advance(kBootRepeatMs);
        EXPECT_EQ(port->take(kBoot.size(), 2000), kBoot);
        EXPECT_TRUE(wait_log("cmd_listener_start: pipe ctrl have POLLIN", static_cast<size_t>(i)));
        ASSERT_TRUE(fake.wait_for_wake_at(fake.now_ms() + kBootRepeatMs));
    }
    EXPECT_TRUE(fake.log_contains("autotest_on=0\n"));

    send(make_frame(0xFE, 0xFF)); // any main cmd with sub cmd 0xFF answers the boot frame
    fake.advance(kBootRepeatMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(port->take(0, 50).empty());
    EXPECT_FALSE(fake.wait_for_wake_at(fake.now_ms() + kBootRepeatMs, 50)); // the timer thread has ended
}

TEST_F(ListenerTest, RefusedBootFrameIsTriedThreeTimesThenTheLoopGoesOn) {
    port->write_errno = EIO; // every write to the port is refused
    listener = cmd_listener_create();
    ASSERT_NE(listener, nullptr);
    loop = std::thread([this] { cmd_listener_start(listener); });

    // Each refused attempt but the last is followed by a 300 ms pause.
    ASSERT_TRUE(fake.wait_for_wake_at(300));
    EXPECT_FALSE(fake.log_contains("cmd_listener_start: after write boot cmd"));
    fake.advance(300);
    ASSERT_TRUE(fake.wait_for_wake_at(600));
    fake.advance(300);
    ASSERT_TRUE(fake.wait_for_wake_at(600 + kBootRepeatMs)); // the timer, started right after the third try
    EXPECT_TRUE(wait_log("cmd_listener_start: after write boot cmd"));
    EXPECT_FALSE(fake.wait_for_wake_at(900, 50));

    // The repetition is a single attempt: a refused one is not retried.
    fake.advance(kBootRepeatMs);
    EXPECT_TRUE(wait_log("cmd_listener_start: pipe ctrl have POLLIN"));
    ASSERT_TRUE(fake.wait_for_wake_at(600 + 2 * kBootRepeatMs));
    EXPECT_FALSE(fake.wait_for_wake_at(600 + kBootRepeatMs + 300, 50));

    // Nothing went out, and the loop serves frames all the same.
    EXPECT_TRUE(port->take(0, 30).empty());
    send(make_frame(0xFE, 0x0B));
    EXPECT_TRUE(
        fake.log_contains("cmd_listener_on_data_available: get parcel's main cmd: 0xfe, sub cmd: 0xb"));
}

TEST_F(ListenerTest, PortIsConfiguredRaw115200EightNOne) {
    start();
    const struct termios &tio = fake.find("/dev/ttyS1")->tio;
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (BRKINT | ICRNL | INPCK | ISTRIP | IXON), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(ListenerTest, TestFramesRunOnlyAfterTheEnableFrame) {
    start();
    send(make_frame(0x46, 0x0D));
    EXPECT_TRUE(port->take(0, 30).empty());
    EXPECT_EQ(recv_bits, 1u << 0x0D); // recorded even though nothing ran

    send(make_frame(0xFE, 0x0B));
    EXPECT_TRUE(port->take(0, 30).empty()); // the enable frame has no reply
    send(make_frame(0x46, 0x0D));
    EXPECT_EQ(hex(port->take(14, 2000)), "7E 00 00 00 00 0C 00 46 0D 00 00 00 00 7E");
    EXPECT_TRUE(fake.log_contains("cmd_listener_find_cmd: get CmdInterface for cmd 0xd"));
    EXPECT_EQ(recv_bits, (1u << 0x0D) | (1u << 0x0B));

    send(make_frame(0x46, 0x1D)); // no command for this id
    EXPECT_TRUE(port->take(0, 30).empty());
    EXPECT_TRUE(fake.log_contains("cmd_interface_execute:"));
    EXPECT_TRUE(fake.log_contains(" Warning: thiz != NULL failed.\n"));
}

// A frame that arrives in pieces is answered once, whatever the pieces; bytes after a frame in the same read
// are not kept.
TEST_F(ListenerTest, FrameInPiecesIsAnsweredOnce) {
    start();
    send(make_frame(0xFE, 0x0B));
    const Bytes frame = make_frame(0x46, 0x0D, {1, 2, 3});
    const std::string reply = "7E 00 00 00 00 0C 00 46 0D 00 00 00 00 7E";
    struct Case {
        const char *name;
        std::vector<Bytes> pieces;
    } cases[] = {
        {"two pieces", {Bytes(frame.begin(), frame.begin() + 6), Bytes(frame.begin() + 6, frame.end())}},
        {"noise, then the frame in two pieces",
         {Bytes{0x31, 0x32}, Bytes(frame.begin(), frame.begin() + 8), Bytes(frame.begin() + 8, frame.end())}},
        {"a byte at a time", {}},
    };
    for (uint8_t b : frame)
        cases[2].pieces.push_back(Bytes{b});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes &piece : c.pieces)
            send(piece);
        EXPECT_EQ(hex(port->take(14, 2000)), reply);
        EXPECT_TRUE(port->take(0, 30).empty());
    }

    Bytes two = make_frame(0x46, 0x0D);
    Bytes second = make_frame(0x46, 0x13);
    two.insert(two.end(), second.begin(), second.end());
    send(two); // only the first of two frames in one read is run
    EXPECT_EQ(hex(port->take(14, 2000)), reply);
    EXPECT_TRUE(port->take(0, 30).empty());
}

TEST_F(ListenerTest, BadBlocksNeverStopTheNextGoodFrame) {
    start();
    send(make_frame(0xFE, 0x0B));

    // The start of a frame whose rest never comes is given up once the gap has passed, as the codec refuses
    // it; the next frame is answered.
    Bytes frame = make_frame(0x46, 0x12);
    send(Bytes(frame.begin(), frame.begin() + 6));
    EXPECT_FALSE(fake.log_contains("Warning: thiz != NULL && buf != NULL && len >= 10 failed.\n"));
    fake.advance(kFrameGapMs);
    EXPECT_TRUE(wait_log("Warning: thiz != NULL && buf != NULL && len >= 10 failed.\n"));
    ASSERT_TRUE(fake.wait_for_idle_poll());
    EXPECT_TRUE(port->take(0, 30).empty());

    // A length field beyond the bound, or below the header it counts, is refused at once.
    for (uint16_t length : {uint16_t{kFrameReaderBound - 1}, uint16_t{7}}) {
        size_t refused = fake.log_count("parcel_set_buf: buf length error\n");
        Bytes bad = make_frame(0x46, 0x13);
        bad[5] = static_cast<uint8_t>(length);
        bad[6] = static_cast<uint8_t>(length >> 8);
        send(bad);
        EXPECT_EQ(fake.log_count("parcel_set_buf: buf length error\n"), refused + 1);
    }
    send(make_frame(0x46, 0x13));
    EXPECT_EQ(hex(port->take(14, 2000)), "7E 00 00 00 00 0C 00 46 13 00 00 00 00 7E");

    uint32_t seed = 12345;
    for (int i = 0; i < 40; ++i) {
        Bytes noise(1 + (seed % 511));
        for (auto &b : noise) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
            if (b == 0x7E && (seed & 0x100) != 0)
                b = 0x7D; // keep most blocks from accidentally holding a valid test frame
        }
        send(noise);
    }
    fake.advance(kFrameGapMs); // whatever start of a frame the noise left is given up
    ASSERT_TRUE(fake.wait_for_idle_poll());
    port->take(0, 30); // whatever the noise triggered
    send(make_frame(0x46, 0x13));
    EXPECT_EQ(hex(port->take(14, 2000)), "7E 00 00 00 00 0C 00 46 13 00 00 00 00 7E");
}

TEST_F(ListenerTest, TraceFrameCarriesTheTextBetweenFourZerosAndATerminator) {
    start();
    cmd_listener_send_trace(listener, "ok");
    EXPECT_EQ(hex(port->take(17, 2000)), "7E 00 00 00 00 0F 00 46 1E 00 00 00 00 6F 6B 00 7E");
    cmd_listener_send_trace(listener, nullptr);
    EXPECT_TRUE(fake.log_contains("Warning: thiz != NULL && trace != NULL failed.\n"));
}

// Every byte of a reply is logged, in order, between the announcement and the write's result, however long
// the frame (this one is past the lines the reply puts together at a time).
TEST_F(ListenerTest, ReplyLogsEveryByteInOrderAroundTheWrite) {
    start();
    const std::string text(100, 'x');
    cmd_listener_send_trace(listener, text.c_str());
    Bytes frame = port->take(text.size() + 15, 2000); // header, four zeros, the text, a zero, the end
    ASSERT_EQ(frame.size(), text.size() + 15);
    std::vector<std::string> expected = {"cmd_listener_reply: send reply"};
    char line[64];
    for (size_t i = 0; i < frame.size(); ++i) {
        std::snprintf(line, sizeof(line), "cmd_listener_reply: buf[%zu] = 0x%x", i, frame[i]);
        expected.push_back(line);
    }
    expected.push_back("cmd_listener_reply: write ret is " + std::to_string(frame.size()));
    std::vector<std::string> logged;
    for (const hs::fake::LogEntry &e : fake.log_entries()) {
        if (e.message.rfind("cmd_listener_reply: ", 0) == 0) {
            EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
            EXPECT_EQ(e.tag, "auto_test");
            logged.push_back(e.message);
        }
    }
    EXPECT_EQ(logged, expected);
}

TEST_F(ListenerTest, EveryCommandIsRegisteredOnceInTableOrder) {
    const std::vector<int> kOrder = {0x00, 0xFF, 0x01, 0x02, 0x03, 0x05, 0x04, 0x06, 0x07, 0x08,
                                     0x09, 0x0A, 0x14, 0x16, 0x0D, 0x17, 0x18, 0x0F, 0x0C, 0x0B,
                                     0x10, 0x11, 0x15, 0x1A, 0x0E, 0x19, 0x1C, 0x12, 0x1B, 0x13};
    listener = cmd_listener_create();
    ASSERT_NE(listener, nullptr);
    std::vector<int> ids;
    for (int i = 0; i < listener->cmds.count(); ++i) {
        ASSERT_NE(listener->cmds.at(i), nullptr);
        EXPECT_EQ(listener->cmds.at(i)->listener, listener);
        ids.push_back(listener->cmds.at(i)->id);
    }
    EXPECT_EQ(ids, kOrder);
    EXPECT_EQ(listener->cmds.capacity(), 50);
    // The audio group's switches before the dispatch, the record's rewrite after it: once each, however many
    // of the group's commands registered them.
    EXPECT_EQ(listener->frame_observer_count[FRAME_OBSERVER_BEFORE_DISPATCH], 1);
    EXPECT_EQ(listener->frame_observer_count[FRAME_OBSERVER_AFTER_DISPATCH], 1);
    cmd_listener_release_commands(listener);
    EXPECT_TRUE(listener->cmds.empty_storage());
    EXPECT_EQ(listener->fd, -1);
    cmd_listener_destroy(listener);
}

TEST_F(ListenerTest, CommandArrayGrowsByFiftyOnlyPastFifty) {
    listener = cmd_listener_create();
    ASSERT_NE(listener, nullptr);
    int registered = listener->cmds.count();
    for (int i = registered; i < 50; ++i)
        cmd_listener_register_cmd(listener, cmd_interface_new(listener, 0x40, nullptr, 0));
    EXPECT_EQ(listener->cmds.capacity(), 50);
    EXPECT_FALSE(fake.log_contains("realloc CmdInterface memory"));
    cmd_listener_register_cmd(listener, cmd_interface_new(listener, 0x41, nullptr, 0));
    EXPECT_EQ(listener->cmds.capacity(), 100);
    EXPECT_EQ(listener->cmds.count(), 51);
    EXPECT_TRUE(fake.log_contains("cmd_listener_register_cmd: realloc CmdInterface memory"));
    cmd_listener_register_cmd(listener, nullptr);
    EXPECT_TRUE(fake.log_contains("Warning: cmd != NULL failed.\n"));
    cmd_listener_release_commands(listener);
    EXPECT_TRUE(listener->cmds.empty_storage());
    EXPECT_EQ(listener->fd, -1);
    cmd_listener_destroy(listener);
}

TEST_F(ListenerTest, CreationFailsWithoutAUsablePort) {
    fake.remove("/dev/ttyS1");
    EXPECT_EQ(cmd_listener_create(), nullptr);
    EXPECT_TRUE(fake.log_contains("cmd_listener_create: fail to open /dev/ttyS1"));

    fake.add_file("/dev/ttyS1"); // a plain file has no terminal settings
    EXPECT_EQ(cmd_listener_create(), nullptr);
    EXPECT_TRUE(fake.log_contains("cmd_listener_create: uart init fail"));
}

} // namespace
