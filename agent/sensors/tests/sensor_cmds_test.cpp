#include "input/tests/group_fixture.h"
#include "command_table.h"

#include "run_bits.h"
#include "sensors/sensor_cmds.h"

#include <climits>

namespace {

using Codes = std::vector<uint32_t>;

// The proximity LED node: what it reads back is the measurement for the LED level last written.
class ProxLedNode : public hs::fake::Node {
  public:
    ProxLedNode(std::string low_text, std::string high_text)
        : low(std::move(low_text)), high(std::move(high_text)) {}
    ssize_t write(uint64_t &pos, const void *buf, size_t count) override {
        level.assign(static_cast<const char *>(buf), count);
        return Node::write(pos, buf, count);
    }
    ssize_t read(uint64_t &pos, void *buf, size_t count) override {
        const std::string &text = level == "1" ? high : low;
        data.assign(text.begin(), text.end());
        return Node::read(pos, buf, count);
    }
    std::string low, high, level;
};

class SensorCmdsTest : public CommandTest {
  protected:
    const std::string prox_on = "/sys/class/p_sensor/p_sensor_class/prox_on";
    const std::string eng_test = "/sys/class/p_sensor/p_sensor_class/eng_test";
    const std::string als_on = "/sys/class/l_sensor/l_sensor_class/als_on";

    std::shared_ptr<ProxLedNode> add_proximity(const std::string &low, const std::string &high) {
        fake.add_text(prox_on, "0");
        auto led = std::make_shared<ProxLedNode>(low, high);
        fake.add_node(eng_test, led);
        return led;
    }
};

TEST_F(SensorCmdsTest, EepromPassesWhenTheSelfTestLeftItsNode) {
    CmdInterface *cmd = command_table_create(listener, eeprom_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x04), (Codes{1}));
    EXPECT_FALSE(pass_bit(4));
    EXPECT_TRUE(fake.log_contains("tp at24_autotest failed"));
    fake.add_text("/proc/eeprom_autotest", "");
    EXPECT_EQ(codes(run(cmd), 0x04), (Codes{0}));
    EXPECT_TRUE(pass_bit(4));
    EXPECT_TRUE(fake.log_contains("tp at24_autotest pass!"));
    EXPECT_EQ(fake.log_count("epprom_cmd"), 2u);
    cmd->destroy(cmd);
}

TEST_F(SensorCmdsTest, SensorSwitchSendsControlZeroOneZeroAndKeepsItsBitForTwoRuns) {
    hs::fake::Node &dev = fake.add_file("/dev/nrvn_sensor");
    std::vector<std::pair<unsigned long, int>> requests;
    dev.on_ioctl = [&](unsigned long request, void *arg) {
        requests.emplace_back(request, *static_cast<int *>(arg));
        return 0;
    };
    CmdInterface *cmd = command_table_create(listener, sensor_switch_cmd_create);
    EXPECT_EQ(codes(run(cmd, 3), 0x16), (Codes{6, 7, 2}));
    using R = std::pair<unsigned long, int>;
    EXPECT_EQ(requests, (std::vector<R>{R{0x4004520D, 0}, R{0x4004520D, 1}, R{0x4004520D, 0}}));
    EXPECT_EQ(fake.now_ms(), 200);
    EXPECT_TRUE(pass_bit(22));
    size_t open_before = fake.open_count();

    fake.remove("/dev/nrvn_sensor"); // the frames go out regardless
    EXPECT_EQ(codes(run(cmd, 3), 0x16), (Codes{6, 7, 2}));
    EXPECT_TRUE(pass_bit(22));
    EXPECT_EQ(codes(run(cmd, 3), 0x16), (Codes{6, 7, 2}));
    EXPECT_FALSE(pass_bit(22)); // the third run
    EXPECT_EQ(fake.open_count(), open_before);
    cmd->destroy(cmd);
}

TEST_F(SensorCmdsTest, ProximityVerdictFollowsTheLedLowAndHighReadings) {
    struct Case {
        int data0, data1;
        bool passed;
    } cases[] = {{20, 80, true},
                 {240, 255, true},
                 {20, 50, false},
                 {32, 65, true},
                 {33, 65, false},
                 {31, 64, false},
                 {223, 255, true},
                 {224, 254, false},
                 {0, 33, false},
                 // Eight-digit node values fill the whole int: the difference must not overflow.
                 {INT_MIN, INT_MAX, true},
                 {INT_MAX, INT_MIN, false},
                 {-100, 255, true},
                 {INT_MIN + 1, 64, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.data0) + " " + std::to_string(c.data1));
        EXPECT_EQ(psensor_readings_pass(c.data0, c.data1), c.passed);
    }
}

TEST_F(SensorCmdsTest, ProximityAndLightTestSendsTheTraceThenItsVerdict) {
    struct Case {
        const char *low, *high;
        uint32_t code;
    } cases[] = {
        {"14", "50", 0},   // 20 and 80
        {"f0", "ff", 0},   // saturated high reading
        {"14", "32", 1},   // 20 and 50
        {"2\n", "7\n", 0}, // a newline is a last digit 0: 0x20 and 0x70
        {"2", "7", 1},     // 2 and 7
    };
    CmdInterface *cmd = command_table_create(listener, psensor_cmd_create);
    fake.add_text(als_on, "0");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.low) + "/" + c.high);
        auto led = add_proximity(c.low, c.high);
        std::vector<Frame> frames = run(cmd, 2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].sub_cmd, 0x1E);
        EXPECT_EQ(std::string(frames[0].payload.begin() + 4, frames[0].payload.end()),
                  std::string("P_L_sensore test...\0", 20));
        EXPECT_EQ(codes(frames, 0x17), (Codes{c.code}));
        EXPECT_EQ(pass_bit(23), c.code == 0);
        EXPECT_EQ(led->writes, (std::vector<std::string>{"0", "1"}));
        EXPECT_EQ(fake.text_of(prox_on), "1");
    }
    EXPECT_TRUE(fake.log_contains("led low p_sensor ret = 2  data[0]=20 buff= 14"));
    EXPECT_TRUE(fake.log_contains("led hight p_sensor ret =2 data[1]=80 buff2= 50"));
    EXPECT_TRUE(fake.log_contains("priv->p_passed = 0"));
    cmd->destroy(cmd);
}

TEST_F(SensorCmdsTest, MissingSensorNodesFailTheTest) {
    CmdInterface *cmd = command_table_create(listener, psensor_cmd_create);
    add_proximity("14", "50");
    EXPECT_EQ(codes(run(cmd, 2), 0x17), (Codes{1})); // no light sensor
    EXPECT_FALSE(pass_bit(23));

    fake.add_text(als_on, "0");
    fake.remove(eng_test);
    size_t open_before = fake.open_count();
    EXPECT_EQ(codes(run(cmd, 2), 0x17), (Codes{1}));
    EXPECT_TRUE(fake.log_contains("p_led_fd open wrong"));
    fake.remove(prox_on);
    add_proximity("14", "50");
    fake.remove(prox_on);
    EXPECT_EQ(codes(run(cmd, 2), 0x17), (Codes{1}));
    EXPECT_TRUE(fake.log_contains("psensor open wrong"));
    EXPECT_EQ(fake.open_count(), open_before); // nothing left open on the failure paths
    cmd->destroy(cmd);
}

} // namespace
