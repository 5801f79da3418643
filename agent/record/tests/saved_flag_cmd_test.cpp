#include "agent_fixture.h"
#include "command_table.h"

#include "cmd_listener.h"
#include "run_bits.h"
#include "saved_flag_cmd.h"

namespace {

class SavedFlagTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        listener = cmd_listener_create();
        ASSERT_NE(listener, nullptr);
        cmd = command_table_create(listener, saved_flag_cmd_create);
        ASSERT_NE(cmd, nullptr);
    }
    void TearDown() override {
        if (cmd != nullptr)
            cmd->destroy(cmd);
        cmd_listener_destroy(listener);
        AgentTest::TearDown();
    }
    std::string run() {
        pass_bits = 0x5A;
        cmd->execute(cmd, nullptr);
        EXPECT_EQ(pass_bits, 0x5Au); // no pass bit of its own
        return hex(port->take(14, 2000));
    }
    CmdListener *listener = nullptr;
    CmdInterface *cmd = nullptr;
};

TEST_F(SavedFlagTest, FirstAskCreatesTheMarkerLaterAsksSayItWasSaved) {
    fake.add_dir("/data");
    EXPECT_EQ(cmd->id, 0x1C);
    EXPECT_EQ(run(), "7E 00 00 00 00 0C 00 46 1C 00 00 00 00 7E");
    ASSERT_NE(fake.find("/data/autotest.tmp"), nullptr);
    EXPECT_TRUE(fake.find("/data/autotest.tmp")->data.empty());
    EXPECT_EQ(run(), "7E 00 00 00 00 0C 00 46 1C 02 00 00 00 7E");
    EXPECT_EQ(run(), "7E 00 00 00 00 0C 00 46 1C 02 00 00 00 7E");
    EXPECT_EQ(fake.log_count("auto  have saved\n"), 3u);
}

TEST_F(SavedFlagTest, MarkerFromAnEarlierBootCounts) {
    fake.add_file("/data/autotest.tmp");
    EXPECT_EQ(run(), "7E 00 00 00 00 0C 00 46 1C 02 00 00 00 7E");
}

TEST_F(SavedFlagTest, MarkerThatCannotBeMadeStillAnswersNotSaved) {
    // No /data at all: the marker cannot be created, and every ask truthfully says nothing was saved.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run(), "7E 00 00 00 00 0C 00 46 1C 00 00 00 00 7E");
    EXPECT_TRUE(fake.log_contains("saved_flag_cmd_execute: create /data/autotest.tmp fail"));
}

} // namespace
