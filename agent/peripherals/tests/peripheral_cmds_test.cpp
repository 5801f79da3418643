#include "input/tests/group_fixture.h"
#include "command_table.h"

#include "peripherals/peripheral_cmds.h"
#include "run_bits.h"

#include <sys/statfs.h>
#include <thread>

namespace {

using Codes = std::vector<uint32_t>;
using Texts = std::vector<std::string>;
using FakeClock = hs::fake::FakePlatform::ClockMode;

// The jack state node: what it reads depends on the virtual time (the operator's hands).
class JackNode : public hs::fake::Node {
  public:
    JackNode(hs::fake::FakePlatform &fake, std::function<int(int64_t now)> state)
        : fake_(fake), state_(state) {}
    ssize_t read(uint64_t &pos, void *buf, size_t count) override {
        int s = state_(fake_.now_ms());
        if (s < 0) {
            errno = EIO;
            return -1;
        }
        std::string text = std::to_string(s) + "\n";
        data.assign(text.begin(), text.end());
        return Node::read(pos, buf, count);
    }

  private:
    hs::fake::FakePlatform &fake_;
    std::function<int(int64_t)> state_;
};

class PeripheralCmdsTest : public CommandTest {};

TEST_F(PeripheralCmdsTest, HeadsetMustBePluggedAndPulledWithinTwoSecondsEach) {
    struct Case {
        const char *name;
        std::function<int(int64_t)> state;
        Codes codes;
        int64_t duration_ms;
        bool bit;
    } cases[] = {
        {"plugged before, pulled at 1 s", [](int64_t t) { return t < 1000 ? 1 : 0; }, {6, 0}, 1000, true},
        {"plugged at 0.5 s, pulled at 2 s",
         [](int64_t t) { return t >= 500 && t < 2000 ? 1 : 0; },
         {6, 0},
         2000,
         true},
        {"never pulled", [](int64_t) { return 1; }, {6, 1}, 2050, false},
        {"never plugged", [](int64_t) { return 0; }, {6, 1}, 2200, false},
        {"state unreadable after plugging", [](int64_t t) { return t < 100 ? 1 : -1; }, {6, 6}, 2050, true},
    };
    CmdInterface *cmd = command_table_create(listener, headset_cmd_create);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.add_node("/sys/class/switch/h2w/state", std::make_shared<JackNode>(fake, c.state));
        pass_bits = 1u << 10; // a read failure must leave the bit as it was
        int64_t start = fake.now_ms();
        fake.advance(-start); // each case starts at virtual time 0
        EXPECT_EQ(codes(run(cmd, 2), 0x0A), c.codes);
        EXPECT_EQ(fake.now_ms(), c.duration_ms);
        EXPECT_EQ(pass_bit(10), c.bit);
    }
    EXPECT_TRUE(fake.log_contains("headset_cmd_execute:status = 0 fail\n"));
    EXPECT_TRUE(fake.log_contains("headset_cmd_headset_status: read /sys/class/switch/h2w/state fail"));

    fake.remove("/sys/class/switch/h2w/state");
    pass_bits = 0;
    EXPECT_EQ(cmd->execute(cmd, nullptr), -1);
    EXPECT_EQ(codes(take_frames(2), 0x0A), (Codes{6, 1}));
    EXPECT_FALSE(pass_bit(10));
    EXPECT_TRUE(fake.log_contains("headset_cmd_execute: open /sys/class/switch/h2w/state failed"));
    cmd->destroy(cmd);
}

TEST_F(PeripheralCmdsTest, ClockMustAdvanceExactlyOneSecondOverTheSleep) {
    CmdInterface *cmd = command_table_create(listener, rtc_cmd_create);
    fake.advance(999);
    EXPECT_EQ(codes(run(cmd), 0x0B), (Codes{0}));
    EXPECT_TRUE(pass_bit(11));
    EXPECT_TRUE(fake.log_contains("rtc_cmd_execute: time ret 1"));

    // A sleep that ends late enough to span two second boundaries.
    fake.set_clock_mode(FakeClock::manual);
    std::thread running([&] { cmd->execute(cmd, nullptr); });
    ASSERT_TRUE(fake.wait_for_sleepers(1));
    fake.advance(1500);
    running.join();
    EXPECT_EQ(codes(take_frames(1), 0x0B), (Codes{1}));
    EXPECT_FALSE(pass_bit(11));
    EXPECT_TRUE(fake.log_contains("rtc_cmd_execute: time ret 2"));
    cmd->destroy(cmd);
}

class MemoryCardTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        fake.on_statfs = [this](const char *path, struct statfs *st) {
            if (std::string(path) != "/sdcard" || mounted.empty()) {
                errno = ENOENT;
                return -1;
            }
            *st = {};
            st->f_blocks = blocks;
            return 0;
        };
        fake.on_mount = [this](const char *source, const char *) {
            if (cards.count(source) == 0) {
                errno = ENXIO;
                return -1;
            }
            mounted = source;
            return 0;
        };
    }
    std::set<std::string> cards;
    std::string mounted;
    unsigned long blocks = 1000;
};

TEST_F(MemoryCardTest, CardMountsAndTheTestFileRoundTrips) {
    fake.add_file("/dev/block/mmcblk1");
    fake.add_file("/dev/block/mmcblk1p1");
    cards = {"/dev/block/mmcblk1p1"};
    CmdInterface *cmd = command_table_create(listener, memorycard_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x0C), (Codes{0}));
    EXPECT_TRUE(pass_bit(12));
    EXPECT_EQ(fake.mounts,
              (Texts{"umount /sdcard", "mount /dev/block/mmcblk1p1 /sdcard vfat", "umount /sdcard"}));
    EXPECT_EQ(fake.last_mount_flags, 0xC04u);
    EXPECT_EQ(fake.text_of("/sdcard/iiad_test.txt"), "hello world!"); // stays on the card
    EXPECT_FALSE(fake.log_contains("memorycard_cmd_mount_sd: sdcard:"));
    cmd->destroy(cmd);
}

TEST_F(MemoryCardTest, PartitionNameSortingBeforeTheFirstPartitionIsPreferredAndTheWholeCardIsTheFallback) {
    fake.add_file("/dev/block/mmcblk0p2");
    fake.add_file("/dev/block/mmcblk1");
    fake.add_file("/dev/block/mmcblk1p0");
    fake.add_file("/dev/block/mmcblk1p1");
    cards = {"/dev/block/mmcblk1"};
    CmdInterface *cmd = command_table_create(listener, memorycard_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x0C), (Codes{0}));
    EXPECT_TRUE(fake.log_contains("memorycard_cmd_mount_sd: sdcard: mmcblk1p0"));
    EXPECT_EQ(fake.mounts, (Texts{"umount /sdcard", "mount /dev/block/mmcblk1p0 /sdcard vfat",
                                  "mount /dev/block/mmcblk1 /sdcard vfat", "umount /sdcard"}));
    cmd->destroy(cmd);
}

TEST_F(MemoryCardTest, NoCardOrAnEmptyOneFailsAndTheMountPointIsStillReleased) {
    CmdInterface *cmd = command_table_create(listener, memorycard_cmd_create);
    pass_bits = 1u << 12;
    EXPECT_EQ(codes(run(cmd), 0x0C), (Codes{1}));
    EXPECT_FALSE(pass_bit(12));
    EXPECT_EQ(fake.mounts.back(), "umount /sdcard");

    cards = {"/dev/block/mmcblk1p1"};
    blocks = 0;
    EXPECT_EQ(codes(run(cmd), 0x0C), (Codes{1}));
    EXPECT_EQ(fake.find("/sdcard/iiad_test.txt"), nullptr);
    EXPECT_EQ(fake.mounts.back(), "umount /sdcard");
    cmd->destroy(cmd);
}

TEST_F(PeripheralCmdsTest, FmChipMustAcceptItsEnableRequestAndIsAlwaysDisabledAgain) {
    hs::fake::Node &dev = fake.add_file("/dev/rda5802_fm");
    std::vector<int> values;
    int result = 0;
    dev.on_ioctl = [&](unsigned long request, void *arg) {
        EXPECT_EQ(request, 0x40045200u);
        values.push_back(*static_cast<int *>(arg));
        return result;
    };
    CmdInterface *cmd = command_table_create(listener, fm_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x0F), (Codes{0}));
    EXPECT_TRUE(pass_bit(15));
    EXPECT_EQ(values, (std::vector<int>{1, 0}));

    result = -1;
    EXPECT_EQ(codes(run(cmd), 0x0F), (Codes{1}));
    EXPECT_FALSE(pass_bit(15));
    EXPECT_TRUE(fake.log_contains("fm_cmd_execute: ioctl KT0812G_FM_IOCTL_ENABLE fail"));
    EXPECT_EQ(fake.log_count("fm_cmd_execute: ioctl disble FM fail"), 1u);

    fake.remove("/dev/rda5802_fm");
    EXPECT_EQ(codes(run(cmd), 0x0F), (Codes{1}));
    EXPECT_TRUE(fake.log_contains("fm_cmd_execute: fail to open /dev/rda5802_fm"));
    EXPECT_EQ(fake.log_count("fm_cmd_execute: ioctl disble FM fail"), 2u);
    cmd->destroy(cmd);
}

TEST_F(PeripheralCmdsTest, CameraPassesWhenItsTestProgramLeavesTheMarker) {
    fake.add_dir("/data");
    fake.shell_handler = [this](const std::string &command) {
        if (command == "/system/bin/camera_test_auto 0")
            fake.add_text("/data/cam_auto_ok.tmp", "");
        if (command == "rm  /data/cam_auto_ok.tmp")
            fake.remove("/data/cam_auto_ok.tmp");
        return 0;
    };
    CmdInterface *cam0 = command_table_create(listener, camera0_cmd_create);
    CmdInterface *cam1 = command_table_create(listener, camera1_cmd_create);
    pass_bits = 1u << 17;
    EXPECT_EQ(codes(run(cam0), 0x10), (Codes{0}));
    EXPECT_EQ(codes(run(cam1), 0x11), (Codes{1}));
    EXPECT_TRUE(pass_bit(16));
    EXPECT_FALSE(pass_bit(17));
    EXPECT_EQ(fake.shell_commands, (Texts{"/system/bin/camera_test_auto 0", "rm  /data/cam_auto_ok.tmp",
                                          "/system/bin/camera_test_auto 1"}));
    EXPECT_TRUE(fake.log_contains("cam 0 test ok"));
    EXPECT_FALSE(fake.log_contains("cam 1 test ok"));
    cam0->destroy(cam0);
    cam1->destroy(cam1);
}

TEST_F(PeripheralCmdsTest, ChargerVoltageAndBatteryTemperatureMustBeInRange) {
    struct Case {
        const char *voltage; // null: node missing
        const char *temp;
        uint32_t code;
    } cases[] = {
        {"4200\n", "250\n", 0}, {"3501", "250", 0},  {"3500", "250", 1}, {"4200", "-49", 0},
        {"4200", "599", 0},     {"4200", "-50", 1},  {"4200", "600", 1}, {"4200", nullptr, 1},
        {"4200", "", 1},        {nullptr, "250", 1},
    };
    CmdInterface *cmd = command_table_create(listener, charge_cmd_create);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.voltage ? c.voltage : "-") + "/" + (c.temp ? c.temp : "-"));
        fake.remove("/sys/class/power_supply/battery/charger_voltage");
        fake.remove("/sys/class/power_supply/battery/temp");
        if (c.voltage)
            fake.add_text("/sys/class/power_supply/battery/charger_voltage", c.voltage);
        if (c.temp)
            fake.add_text("/sys/class/power_supply/battery/temp", c.temp);
        EXPECT_EQ(codes(run(cmd), 0x18), (Codes{c.code}));
        EXPECT_EQ(pass_bit(24), c.code == 0);
    }
    EXPECT_TRUE(fake.log_contains("charge_cmd_execute: read /sys/class/power_supply/usb/online is 4200\n"));
    EXPECT_TRUE(fake.log_contains("charge_cmd_execute: pass AUTOTEST_CHARGE"));
    EXPECT_TRUE(fake.log_contains("charge_cmd_execute: fail AUTOTEST_CHARGE"));
    EXPECT_TRUE(fake.log_contains("eng_chrtest_temp: "));
    cmd->destroy(cmd);
}

} // namespace
