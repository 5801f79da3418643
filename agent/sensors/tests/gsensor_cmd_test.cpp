#include "input/tests/group_fixture.h"
#include "command_table.h"

#include "run_bits.h"
#include "sensors/sensor_cmds.h"

#include "handset/input_event.h"

#include <array>
#include <chrono>
#include <sys/socket.h>
#include <thread>

namespace {

using Codes = std::vector<uint32_t>;
using FakeClock = hs::fake::FakePlatform::ClockMode;

TEST(GsensorBand, FlatHandsetFaceUpOrDownIsInBandAndTheLimitsAreExclusive) {
    struct Case {
        float x, y, z;
        bool half_scale, in_band;
    } cases[] = {
        {0.2f, -0.3f, 9.7f, false, true},   {1.3f, 0, 9.8f, false, false}, {0, -1.3f, 9.8f, false, false},
        {1.29f, 1.29f, 10.9f, false, true}, {0, 0, -9.8f, false, true},    {0, 0, 11.0f, false, false},
        {0, 0, 9.0f, false, false},         {0, 0, -11.0f, false, false},  {0, 0, 0, false, false},
        {0, 0, 5.0f, true, true},           {0, 0, -5.0f, true, true},     {0, 0, 9.8f, true, false},
        {0, 0, 5.0f, false, false},         {0, 0, 6.0f, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.z));
        EXPECT_EQ(gsensor_reading_in_band(c.x, c.y, c.z, c.half_scale), c.in_band);
    }
}

class GsensorTest : public CommandTest {
  protected:
    const std::string control = "/sys/class/g_sensor/g_sensor_class/device";
    hs::fake::StreamNode *accel = nullptr;
    hs::fake::Node *control_node = nullptr;
    CmdInterface *cmd = nullptr;

    void SetUp() override {
        CommandTest::SetUp();
        fake.set_clock_mode(FakeClock::manual);
        accel = &fake.add_input_device("/dev/input/event1", "kxtj9_accel");
        control_node = &fake.add_text(control, "");
        cmd = command_table_create(listener, gsensor_cmd_create);
    }
    void TearDown() override {
        cmd->destroy(cmd);
        CommandTest::TearDown();
    }
    // One run in which the sensor reports `readings` (milli-g per axis) during the 3 seconds.
    uint32_t run_with(const std::vector<std::array<int, 3>> &readings) {
        size_t before = fake.log_count("*** x=");
        int64_t start = fake.now_ms();
        std::thread running([this] { cmd->execute(cmd, nullptr); });
        EXPECT_TRUE(fake.wait_for_wake_at(start + 3000)); // the execute sleeps through the sampling time
        for (const auto &r : readings) {
            for (uint16_t axis = 0; axis < 3; ++axis)
                accel->send_event(kEvAbs, axis, r[axis]);
            accel->send_event(kEvSyn, 0, 0);
        }
        EXPECT_TRUE(wait_log("*** x=", before + readings.size()));
        fake.advance(3000);
        running.join();
        Codes got = codes(take_frames(1), 0x15);
        return got.size() == 1 ? got[0] : 0xDEAD;
    }
};

TEST_F(GsensorTest, TwoReadingsOutOfBandPassAndThreeFail) {
    std::array<int, 3> flat = {20, -30, 989}, tilted = {200, 0, 989};
    EXPECT_EQ(run_with({flat, tilted, flat, tilted, flat}), 0u);
    EXPECT_TRUE(pass_bit(21));
    EXPECT_EQ(control_node->writes, (std::vector<std::string>{"start 400", "on", "stop", "off"}));
    EXPECT_TRUE(fake.log_contains("fail_num=2 ***"));

    EXPECT_EQ(run_with({tilted, tilted, flat, tilted}), 1u); // counting starts again
    EXPECT_FALSE(pass_bit(21));
    EXPECT_TRUE(fake.log_contains("fail_num=3 ***"));
}

TEST_F(GsensorTest, FaceDownPassesAndAQuietSensorPasses) {
    EXPECT_EQ(run_with({{0, 0, -1000}, {10, 10, -990}, {0, 0, -1000}}), 0u);
    EXPECT_EQ(run_with({}), 0u);
    EXPECT_TRUE(pass_bit(21));
}

TEST_F(GsensorTest, HalfScaleSensorIsJudgedAroundHalfOfOneG) {
    EXPECT_EQ(run_with({{0, 0, 500}, {0, 0, 500}, {0, 0, 500}}), 1u);
    fake.add_text("/system/sps/mxc6225xc_addr/ko", "");
    EXPECT_EQ(run_with({{0, 0, 500}, {0, 0, 500}, {0, 0, 500}}), 0u);
}

TEST_F(GsensorTest, SensorThatHangsUpEndsSamplingWithTheReadingsSoFar) {
    int64_t start = fake.now_ms();
    std::thread running([this] { cmd->execute(cmd, nullptr); });
    ASSERT_TRUE(fake.wait_for_wake_at(start + 3000));
    for (const std::array<int, 3> &r : {std::array<int, 3>{0, 0, 1000}, std::array<int, 3>{500, 0, 1000}}) {
        for (uint16_t axis = 0; axis < 3; ++axis)
            accel->send_event(kEvAbs, axis, r[axis]);
        accel->send_event(kEvSyn, 0, 0);
    }
    ASSERT_TRUE(wait_log("*** x=", 2));
    const size_t open_while_sampling = fake.open_count(); // the event device and the control node
    ASSERT_EQ(::shutdown(accel->peer_fd(), SHUT_RDWR), 0);
    // The thread stops at once (it closes the control node) instead of polling a dead device for 3 seconds.
    ASSERT_TRUE(wait_log("sample: event device gone", 1));
    for (int i = 0; i < 2000 && fake.open_count() + 2 > open_while_sampling; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fake.open_count() + 2, open_while_sampling);
    EXPECT_EQ(control_node->writes, (std::vector<std::string>{"start 400", "on", "stop", "off"}));
    EXPECT_EQ(fake.now_ms(), start);
    fake.advance(3000);
    running.join();
    EXPECT_EQ(codes(take_frames(1), 0x15), (Codes{0})); // one reading out of band
    EXPECT_EQ(fake.log_count("event device gone"), 1u);
}

TEST_F(GsensorTest, MissingSensorOrControlNodeFails) {
    fake.remove(control);
    EXPECT_EQ(run_with({}), 1u);
    EXPECT_TRUE(fake.log_contains("gsensor_test_open: open " + control + " fail"));
    fake.remove("/dev/input/event1");
    EXPECT_EQ(run_with({}), 1u);
    EXPECT_FALSE(pass_bit(21));
}

} // namespace
