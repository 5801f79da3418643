#include "agent_fixture.h"
#include "command_table.h"

#include "cmd_listener.h"
#include "run_bits.h"
#include "serial_prefix.h"
#include "version_info.h"

namespace {

class VersionInfoTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        listener = cmd_listener_create();
        ASSERT_NE(listener, nullptr);
        cmd = command_table_create(listener, version_info_create);
        ASSERT_NE(cmd, nullptr);
    }
    void TearDown() override {
        cmd->destroy(cmd);
        cmd_listener_destroy(listener);
        AgentTest::TearDown();
    }
    // The text after the 4-byte code of the one reply frame.
    std::string run() {
        port->take(); // nothing else is expected
        cmd->execute(cmd, nullptr);
        std::vector<Frame> frames = split_frames(port->take(10, 2000));
        EXPECT_EQ(frames.size(), 1u);
        if (frames.empty())
            return "<none>";
        EXPECT_EQ(frames[0].main_cmd, 0x46);
        EXPECT_EQ(frames[0].sub_cmd, 0x00);
        EXPECT_GE(frames[0].payload.size(), 4u);
        EXPECT_EQ(hex(Bytes(frames[0].payload.begin(), frames[0].payload.begin() + 4)), "00 00 00 00");
        return std::string(frames[0].payload.begin() + 4, frames[0].payload.end());
    }
    void serial(const std::string &record) {
        fake.add_file(kSerialPartition, Bytes(record.begin(), record.end()));
    }
    CmdListener *listener = nullptr;
    CmdInterface *cmd = nullptr;
};

const std::string kGoodSerial = std::string(kSerialPrefix) + "0123456789ABCDEFGHIJ";

TEST_F(VersionInfoTest, VersionIsCutAfterTwoDotsAndGetsTheSerial) {
    struct Case {
        const char *version;
        std::string serial_record; // empty: no partition
        const char *expected;
    };
    const Case cases[] = {
        {"K1.02.17_user_20131101", kGoodSerial, "K1.02.17 S/N:0123456789ABCDEFGHIJ"},
        {"K1.02_user", kGoodSerial, "K1.02_user"},                      // one dot: no cut, no serial
        {"K1.02.17.5_user", kGoodSerial, "K1.02.17.5_user"},            // a third dot before any '_'
        {"A.B_C.D_E", kGoodSerial, "A.B_C.D S/N:0123456789ABCDEFGHIJ"}, // the first '_' after the second dot
        {"K1.02.17", kGoodSerial, "K1.02.17"},                          // no '_' at all
        {"K1.02.17_user", "", "K1.02.17"},                              // no serial partition
        {"K1.02.17_user", "XXXX0123456789ABCDEFGHIJ", "K1.02.17"},      // another product's record
        {"K1.02.17_user", kGoodSerial.substr(0, 23), "K1.02.17"},       // short record
        {"", kGoodSerial, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        fake.properties["ro.build.qvr.ver"] = c.version;
        fake.remove(kSerialPartition);
        if (!c.serial_record.empty())
            serial(c.serial_record);
        EXPECT_EQ(run(), c.expected);
    }
    EXPECT_TRUE(fake.log_contains("get SN num fail when open file\n"));
    EXPECT_TRUE(fake.log_contains("version_info_execute: run version info cmd"));
}

TEST_F(VersionInfoTest, MissingVersionPropertySendsTheCodeOnly) {
    serial(kGoodSerial);
    port->take();
    cmd->execute(cmd, nullptr);
    EXPECT_EQ(hex(port->take(14, 2000)), "7E 00 00 00 00 0C 00 46 00 00 00 00 00 7E");
}

TEST_F(VersionInfoTest, LongestVersionKeepsEveryCharacter) {
    // A property value of the longest length the platform returns, cut near its end, with the serial after
    // it.
    std::string version = std::string(80, 'v') + ".1.2_" + std::string(6, 'u');
    fake.properties["ro.build.qvr.ver"] = version;
    serial(kGoodSerial);
    EXPECT_EQ(run(), std::string(80, 'v') + ".1.2 S/N:0123456789ABCDEFGHIJ");
}

TEST_F(VersionInfoTest, SerialCharactersStopAtAZeroByte) {
    fake.properties["ro.build.qvr.ver"] = "K1.02.17_user";
    std::string record = std::string(kSerialPrefix) + "0123" + std::string(16, '\0');
    serial(record);
    EXPECT_EQ(run(), "K1.02.17 S/N:0123");
}

TEST_F(VersionInfoTest, RunCounterPassesFourTimesThenFails) {
    for (int i = 1; i <= 6; ++i) {
        run();
        EXPECT_EQ((pass_bits & 1u) != 0, i <= 4) << "execution " << i;
    }
}

TEST(VersionCutPoint, FindsTheUnderscoreAfterTheSecondDot) {
    EXPECT_EQ(version_cut_point("K1.02.17_user"), 8);
    EXPECT_EQ(version_cut_point("1.2._x"), 4);
    EXPECT_EQ(version_cut_point("..._"), -1);
    EXPECT_EQ(version_cut_point(".._"), 2);
    EXPECT_EQ(version_cut_point("_._._"), 4);
    EXPECT_EQ(version_cut_point(""), -1);
}

} // namespace
