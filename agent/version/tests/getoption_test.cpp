#include "agent_fixture.h"
#include "command_table.h"

#include "cmd_listener.h"
#include "getoption.h"
#include "run_bits.h"

namespace {

class GetOptionTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        listener = cmd_listener_create();
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override {
        if (cmd != nullptr)
            cmd->destroy(cmd);
        cmd_listener_destroy(listener);
        AgentTest::TearDown();
    }
    void create(const char *hwinfo) {
        if (hwinfo != nullptr)
            fake.add_text("/proc/hwinfo", hwinfo);
        else
            fake.remove("/proc/hwinfo");
        if (cmd != nullptr)
            cmd->destroy(cmd);
        cmd = command_table_create(listener, getoption_cmd_init);
        ASSERT_NE(cmd, nullptr);
        ASSERT_EQ(cmd->id, 0xFF);
    }
    // The payload of the one reply frame.
    std::string run() {
        port->take();
        pass_bits = 0xA5A5;
        cmd->execute(cmd, nullptr);
        EXPECT_EQ(pass_bits, 0xA5A5u);
        std::vector<Frame> frames = split_frames(port->take(18, 2000));
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? "<none>" : hex(frames[0].payload);
    }
    CmdListener *listener = nullptr;
    CmdInterface *cmd = nullptr;
};

constexpr const char *kDefaults = "00 00 00 00 FF DF F3 1F";

TEST_F(GetOptionTest, PayloadsForTheOptionLines) {
    struct Case {
        const char *hwinfo; // null: no /proc/hwinfo
        const char *first;
        const char *second;
    };
    const Case cases[] = {
        {"optionflags=0x1fff,0xffff\n", kDefaults, kDefaults},
        {"lcd=x\noptionflags=0x1234,0x00ff\nother=1\n", "00 00 00 00 FF 00 30 12", "00 00 00 00 FF 00 30 12"},
        // Both words mask to 0: sent as 0, and the kept zeros bring the defaults on the next query.
        {"optionflags=0x0004\n", "00 00 00 00 00 00 00 00", kDefaults},
        {nullptr, kDefaults, kDefaults},
        {"board=x\nlcd=y\n", kDefaults, kDefaults},            // no option line
        {"optionflags 0x1fff,0xffff\n", kDefaults, kDefaults}, // no '=': no values
        {"optionflags=0x1,0x2,0x3\n", "00 00 00 00 02 00 01 00",
         "00 00 00 00 02 00 01 00"}, // third piece ignored
        {"optionflags=zz,0x12\n", "00 00 00 00 12 00 00 00", "00 00 00 00 12 00 00 00"}, // piece without '0'
        {"optionflags = 0x1ff3 , 0xdfff \r\n", kDefaults, kDefaults},                    // blanks around
        {"optionflags=0x12345,0x1ff3", "00 00 00 00 F3 1F 41 03", "00 00 00 00 F3 1F 41 03"}, // low 16 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hwinfo != nullptr ? c.hwinfo : "no /proc/hwinfo");
        create(c.hwinfo);
        EXPECT_EQ(run(), c.first);
        EXPECT_EQ(run(), c.second);
    }
}

TEST_F(GetOptionTest, LogsWhatItReads) {
    create("optionflags=0x1fff,0xffff,0x7\n");
    EXPECT_TRUE(fake.log_contains("getoption_cmd_init: get keymay: optionflags=0x1fff,0xffff,0x7\n"));
    EXPECT_TRUE(fake.log_contains("getoption_cmd_init: str: 0x7\n"));
    EXPECT_TRUE(fake.log_contains("getoption_cmd_init: 0x7\n"));
    run();
    EXPECT_TRUE(fake.log_contains("getoption_cmd_execute,priv->value[1]=0xdfff,priv->value[0] = 0x1ff3\n"));

    create(nullptr);
    EXPECT_TRUE(fake.log_contains("getoption_cmd_init: can not open /proc/hwinfo"));
    run();
    EXPECT_TRUE(fake.log_contains("getoption_cmd_execute,priv->value[1]= 0x0000,priv->value[0] = 0x0000\n"));
}

TEST_F(GetOptionTest, OptionLineFarIntoALongFileIsFound) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(40, 'a') + "\n";
    text += std::string(1500, 'b') + "\n"; // longer than a line read: comes in pieces
    text += "optionflags=0x0ff0,0x0f0f\n";
    create(text.c_str());
    EXPECT_EQ(run(), "00 00 00 00 0F 0F F0 0F");
}

} // namespace
