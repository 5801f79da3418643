#include "group_fixture.h"
#include "command_table.h"

#include "input/input_cmds.h"

#include "handset/input_event.h"

#include <sys/socket.h>
#include <thread>

namespace {

using Codes = std::vector<uint32_t>;
using FakeClock = hs::fake::FakePlatform::ClockMode;

class KeypressTest : public CommandTest {
  protected:
    hs::fake::StreamNode *keypad = nullptr;
    CmdInterface *cmd = nullptr;
    std::thread running;

    void SetUp() override {
        CommandTest::SetUp();
        fake.set_clock_mode(FakeClock::manual);
    }
    void TearDown() override {
        if (running.joinable())
            running.join();
        if (cmd != nullptr)
            cmd->destroy(cmd);
        CommandTest::TearDown();
    }
    void create(const std::string &hwinfo, bool with_keypad = true) {
        if (!hwinfo.empty())
            fake.add_text("/proc/hwinfo", hwinfo);
        if (with_keypad)
            keypad = &fake.add_input_device("/dev/input/event2", "nrvn-keypad");
        cmd = command_table_create(listener, keypress_cmd_create);
        ASSERT_NE(cmd, nullptr);
    }
    // Starts a run and waits for its first frame (code 6: waiting for keys).
    void start() {
        running = std::thread([this] { cmd->execute(cmd, nullptr); });
        ASSERT_EQ(codes(take_frames(1), 0x05), (Codes{6}));
    }
    uint32_t finish() {
        running.join();
        Codes got = codes(take_frames(1), 0x05);
        return got.size() == 1 ? got[0] : 0xDEAD;
    }
    void press(int code, int value = 1) {
        size_t seen = fake.log_count("keypress_cmd_execute: get keyevent");
        keypad->send_event(kEvKey, static_cast<uint16_t>(code), value);
        keypad->send_event(kEvSyn, 0, 0);
        ASSERT_TRUE(wait_log("keypress_cmd_execute: get keyevent", seen + 1));
    }
    std::vector<std::string> key_lines() {
        std::vector<std::string> lines;
        for (const auto &e : fake.log_entries()) {
            if (e.message.rfind("keypress_cmd_execute: keys[", 0) == 0)
                lines.push_back(e.message.substr(22));
        }
        return lines;
    }
};

TEST_F(KeypressTest, KeyTableComesFromTheFirstKeyMapLine) {
    struct Case {
        const char *hwinfo;
        std::vector<std::string> keys;
    } cases[] = {
        {"lcd=1\nkey_map=VOLUP,0x73,VOLDOWN,0x72\n", {"keys[0] = 0x73", "keys[1] = 0x72", "keys[2] = 0x74"}},
        {"key_map_auto=CAM,0x0d4 \r\n", {"keys[0] = 0xd4", "keys[1] = 0x74"}},
        {"key_map=A,0x73\nkey_map_auto=B,0x20\n", {"keys[0] = 0x73", "keys[1] = 0x74"}},
        {"key_map=A,x7,B,0x72", {"keys[0] = 0x0", "keys[1] = 0x72", "keys[2] = 0x74"}}, // no '0' in a code
        {"nothing here\n", {}},
        {"", {}}, // no /proc/hwinfo at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hwinfo);
        fake.remove("/proc/hwinfo");
        create(c.hwinfo, false);
        size_t before = key_lines().size();
        EXPECT_EQ(codes(run(cmd), 0x05), (Codes{1})); // no keypad: one frame, no timer
        std::vector<std::string> lines = key_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        std::vector<std::string> twice = c.keys;
        twice.insert(twice.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(lines, twice);
        cmd->destroy(cmd);
        cmd = nullptr;
    }
    EXPECT_TRUE(fake.log_contains("keypress_cmd_init_keys: can not open /proc/hwinfo"));
    EXPECT_TRUE(fake.log_contains("keypress_cmd_init_keys: get keymay: key_map=VOLUP,0x73"));
    EXPECT_TRUE(fake.log_contains("keypress_cmd_init_keys: get keymap_at: key_map_auto=CAM"));
    EXPECT_FALSE(pass_bit(5));
}

TEST_F(KeypressTest, KeyTableHoldsAtMostSixtyFourCodesWithThePowerKeyLast) {
    std::string map = "key_map=";
    for (int i = 0; i < 70; ++i)
        map += "K,0x" + std::to_string(10 + i) + (i + 1 < 70 ? "," : "\n");
    create(map, false);
    run(cmd);
    std::vector<std::string> lines = key_lines();
    ASSERT_EQ(lines.size(), 128u);
    EXPECT_EQ(lines[62], "keys[62] = 0x72");
    EXPECT_EQ(lines[63], "keys[63] = 0x74");
}

TEST_F(KeypressTest, EveryKeyPressedWithinSixSecondsPasses) {
    create("key_map=VOLUP,0x73\n");
    start();
    press(0x73, 0); // a release marks nothing
    fake.advance(1000);
    press(0x73);
    press(116);
    EXPECT_EQ(finish(), 0u);
    EXPECT_TRUE(pass_bit(5));
    EXPECT_TRUE(fake.log_contains("keypress_cmd_execute: pass the test break"));
    EXPECT_TRUE(fake.log_contains("keypress_cmd_execute: keys[0] = 0xffff"));

    // The timer's "wake" of the finished run waits in the pipe: with every key marked, the next run passes on
    // it at once, so its two frames may come together.
    running = std::thread([this] { cmd->execute(cmd, nullptr); });
    running.join();
    EXPECT_EQ(codes(take_frames(2), 0x05), (Codes{6, 0}));
    EXPECT_TRUE(fake.log_contains("keypress_cmd_execute: get pipe msg: wake"));
}

TEST_F(KeypressTest, AMissingKeyFailsWhenTheTimerWakesAfterSixSeconds) {
    create("key_map=VOLUP,0x73\n");
    start();
    press(0x73);
    for (int step = 1; step < 30; ++step) { // the timer counts 200 ms steps
        ASSERT_TRUE(fake.wait_for_sleepers(1));
        fake.advance(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(take_frames(1, 30).empty()); // still waiting at 5.8 s
    ASSERT_TRUE(fake.wait_for_sleepers(1));
    fake.advance(200);
    EXPECT_EQ(finish(), 1u);
    EXPECT_EQ(fake.now_ms(), 6000);
    EXPECT_TRUE(fake.log_contains("keypress_cmd_timer_thread: i = 30 send WAKE_MSG wake"));
    EXPECT_TRUE(fake.log_contains("keypress_cmd_execute: receive wake event"));
    EXPECT_FALSE(pass_bit(5));
}

TEST_F(KeypressTest, EventDeviceThatHangsUpIsLeftForTheTimerWithoutSpinning) {
    create("key_map=VOLUP,0x73\n");
    start();
    ASSERT_EQ(::shutdown(keypad->peer_fd(), SHUT_RDWR), 0); // end of file, then nothing ever again
    ASSERT_TRUE(wait_log("keypress_cmd_execute: input device gone, waiting for the timer", 1));
    for (int step = 0; step < 30; ++step) {
        ASSERT_TRUE(fake.wait_for_sleepers(1));
        fake.advance(200);
    }
    EXPECT_EQ(finish(), 1u);
    EXPECT_EQ(fake.now_ms(), 6000);
    EXPECT_EQ(fake.log_count("keypress_cmd_execute: receive input event"), 1u);
    EXPECT_EQ(fake.log_count("input device gone"), 1u);
}

TEST_F(KeypressTest, EmptyKeyTablePassesOnTheFirstKeyEvent) {
    create("");
    start();
    keypad->send_event(kEvSyn, 0, 0); // synchronisation alone decides nothing
    keypad->send_event(kEvKey, 30, 1);
    EXPECT_EQ(finish(), 0u);
    EXPECT_LT(fake.now_ms(), 6000);
}

} // namespace
