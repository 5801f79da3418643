// Interesting simulated handsets: each runs the commands it concerns against the real agent.
#include "scenario_session.h"

namespace {

class ScenarioEndToEnd : public ScenarioSession {};

TEST_F(ScenarioEndToEnd, EachScenarioGivesItsCommandsTheirFrames) {
    struct Case {
        const char *scenario;
        uint8_t sub_cmd;
        std::vector<uint32_t> codes;
    } cases[] = {
        {"headset-never-unplugged", 0x0A, {6, 1}},
        {"headset-never-plugged", 0x0A, {6, 1}},
        {"one-sim", 0x1A, {1}},
        {"no-sim", 0x1A, {1}},
        {"six-calibration-passes", 0x14, {1}},
        {"busy-modem", 0x14, {0}},
        {"face-down", 0x15, {0}},
        {"tilted", 0x15, {1}},
        {"half-scale-accelerometer", 0x15, {0}},
        {"saturated-proximity", 0x17, {0}},
        {"weak-proximity", 0x17, {1}},
        {"no-memory-card", 0x0C, {1}},
        {"cold-battery", 0x18, {1}},
        {"broken-rtc", 0x0B, {1}},
        {"camera1-broken", 0x11, {1}},
        {"camera1-broken", 0x10, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        handset_sim::SessionResult result = run(c.scenario, {c.sub_cmd});
        ASSERT_EQ(result.commands.size(), 1u);
        EXPECT_TRUE(result.commands[0].finished);
        EXPECT_EQ(result.commands[0].codes, c.codes);
    }
}

TEST_F(ScenarioEndToEnd, VersionReplyCarriesTheSerialNumber) {
    handset_sim::SessionResult result = run("all-pass", {0x00});
    ASSERT_EQ(result.commands.size(), 1u);
    ASSERT_EQ(result.commands[0].frames.size(), 1u);
    const station::Bytes &payload = result.commands[0].frames[0].payload;
    std::string text(payload.begin(), payload.end());
    EXPECT_NE(text.find(std::string("K1.02.17 S/N:") + handset_sim::kSimulatedSerialNumber),
              std::string::npos)
        << station::to_hex(payload);
}

TEST_F(ScenarioEndToEnd, ControllerThatNeverComesUpFailsAfterItsRetries) {
    handset_sim::SessionResult result = run("no-bluetooth", {0x0E});
    ASSERT_EQ(result.commands.size(), 1u);
    EXPECT_EQ(result.commands[0].codes, (std::vector<uint32_t>{1}));
    ASSERT_GE(result.commands[0].frames.size(), 1u);
    EXPECT_GE(result.commands[0].seconds, 5.0); // 500 attempts 10 ms apart, from the test frame on
}

} // namespace
