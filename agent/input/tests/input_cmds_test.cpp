#include "group_fixture.h"
#include "command_table.h"

#include "input/input_cmds.h"
#include "input/input_device.h"
#include "run_bits.h"

#include "handset/android_log.h"

#include <fcntl.h>

namespace {

using Codes = std::vector<uint32_t>;
using Texts = std::vector<std::string>;

class InputCmdsTest : public CommandTest {};

TEST_F(InputCmdsTest, BacklightGoesOffFullOffWithStepFrames) {
    fake.add_text("/sys/class/backlight/nrvn_backlight/max_brightness", "255\n");
    hs::fake::Node &node = fake.add_text("/sys/class/backlight/nrvn_backlight/brightness", "");
    CmdInterface *cmd = command_table_create(listener, backlight_cmd_create);
    int64_t start = fake.now_ms();
    EXPECT_EQ(codes(run(cmd, 3), 0x01), (Codes{6, 7, 2}));
    EXPECT_EQ(fake.now_ms() - start, 2950); // 100 + 2500 + 100 + 250
    EXPECT_EQ(node.writes, (Texts{"0", "255", "0"}));
    EXPECT_TRUE(fake.log_contains("backlight_cmd_execute: write max_bright is 255"));
    EXPECT_TRUE(pass_bit(1));
    cmd->destroy(cmd);
}

TEST_F(InputCmdsTest, RunCounterKeepsThePassBitForFourRunsEvenWhenTheNodeIsMissing) {
    CmdInterface *cmd = command_table_create(listener, backlight_cmd_create);
    EXPECT_TRUE(fake.log_contains(
        "backlight_cmd_create: open /sys/class/backlight/nrvn_backlight/max_brightness fail"));
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmd->execute(cmd, nullptr), -1);
        EXPECT_EQ(codes(take_frames(1), 0x01), (Codes{1}));
        EXPECT_EQ(pass_bit(1), i <= 4);
    }
    EXPECT_TRUE(
        fake.log_contains("backlight_cmd_execute: open /sys/class/backlight/nrvn_backlight/brightness fail"));
    cmd->destroy(cmd);
}

TEST_F(InputCmdsTest, KeyboardBacklightGoesFullThenOff) {
    fake.add_text("/sys/class/leds/keyboard-backlight/max_brightness", "31");
    hs::fake::Node &node = fake.add_text("/sys/class/leds/keyboard-backlight/brightness", "");
    CmdInterface *cmd = command_table_create(listener, keybl_cmd_create);
    EXPECT_EQ(codes(run(cmd, 2), 0x1B), (Codes{6, 2}));
    EXPECT_EQ(node.writes, (Texts{"31", "0"}));
    EXPECT_EQ(fake.now_ms(), 200);
    EXPECT_TRUE(pass_bit(27));

    fake.remove("/sys/class/leds/keyboard-backlight/brightness");
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(codes(run(cmd), 0x1B), (Codes{1}));
    EXPECT_FALSE(pass_bit(27)); // the fifth run
    EXPECT_TRUE(
        fake.log_contains("keybl_cmd_execute: open /sys/class/leds/keyboard-backlight/brightness fail"));
    cmd->destroy(cmd);
}

TEST_F(InputCmdsTest, LcdPatternPassesWhenTheTestNodeTakesTheRequest) {
    const std::string path = "/sys/devices/virtual/lcd_test/lcd/device";
    CmdInterface *cmd = command_table_create(listener, lcd_cmd_create);
    hs::fake::Node &node = fake.add_text(path, "");
    EXPECT_EQ(codes(run(cmd), 0x08), (Codes{0}));
    EXPECT_EQ(node.writes, (Texts{"autotest"}));
    EXPECT_TRUE(pass_bit(8));
    EXPECT_TRUE(fake.log_contains("lcd_cmd_execute: open before" + path + " "));
    EXPECT_TRUE(fake.log_contains("lcd_cmd_execute: open after" + path + " "));

    node.write_errno = EIO;
    EXPECT_EQ(codes(run(cmd), 0x08), (Codes{1}));
    EXPECT_FALSE(pass_bit(8));

    fake.remove(path);
    pass_bits |= 1u << 8;
    EXPECT_EQ(codes(run(cmd), 0x08), (Codes{1}));
    EXPECT_FALSE(pass_bit(8));
    EXPECT_TRUE(fake.log_contains("lcd_cmd_execute: open " + path + " fail"));
    cmd->destroy(cmd);
}

TEST_F(InputCmdsTest, VibratorPulsesOnceAndSendsItsThreeFramesEvenWithoutTheNode) {
    hs::fake::Node &node = fake.add_text("/sys/class/timed_output/vibrator/enable", "");
    CmdInterface *cmd = command_table_create(listener, vibrator_cmd_create);
    EXPECT_EQ(codes(run(cmd, 3), 0x06), (Codes{6, 7, 2}));
    EXPECT_EQ(node.writes, (Texts{"100"}));
    EXPECT_EQ(fake.now_ms(), 200);
    EXPECT_TRUE(pass_bit(6));

    fake.remove("/sys/class/timed_output/vibrator/enable");
    EXPECT_EQ(codes(run(cmd, 3), 0x06), (Codes{6, 7, 2}));
    EXPECT_TRUE(fake.log_contains("vibrator_on: can not open /sys/class/timed_output/vibrator/enable"));
    cmd->destroy(cmd);
}

TEST_F(InputCmdsTest, InputDeviceIsFoundByItsNameAndTheOthersAreClosed) {
    EXPECT_EQ(open_input_by_name("nrvn-keypad", O_RDONLY), -1); // no /dev/input at all
    fake.add_input_device("/dev/input/event0", "kxtj9_accel");
    fake.add_input_device("/dev/input/event1", "");             // the name request fails
    fake.add_input_device("/dev/input/event2", "nrvn-keypad2"); // a longer name is another device
    fake.add_input_device("/dev/input/event3", "nrvn-keypad");
    fake.add_text("/dev/input/mice", "").open_errno = EACCES;
    size_t open_before = fake.open_count();
    int fd = open_input_by_name("nrvn-keypad", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fake.open_count(), open_before + 1);
    bool logged = false;
    for (const auto &e : fake.log_entries())
        logged |=
            e.priority == ANDROID_LOG_DEBUG && e.message == "Using /dev/input/event3 (name = nrvn-keypad)";
    EXPECT_TRUE(logged);
    hs::close(fd);
    EXPECT_EQ(open_input_by_name("nrvn", O_RDONLY), -1);
    EXPECT_EQ(fake.open_count(), open_before);
}

} // namespace
