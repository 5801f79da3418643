// The whole command table against the real agent on simulated handsets: every test passing, every test
// failing.
#include "scenario_session.h"

namespace {

class WholeTableEndToEnd : public ScenarioSession {};

TEST_F(WholeTableEndToEnd, AllPassAnswersEveryPassingFrameAndStoresVerdictNine) {
    handset_sim::SessionResult result = run("all-pass");
    ASSERT_EQ(result.commands.size(), 30u);
    for (const handset_sim::CommandResult &r : result.commands) {
        SCOPED_TRACE(r.spec->name);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.codes, r.spec->passing);
        EXPECT_EQ(r.trace, r.spec->sub_cmd == 0x17); // the proximity test sends its trace frame first
    }
    ASSERT_TRUE(result.record_ok) << result.record_error;
    EXPECT_EQ(result.record.verdict_nibble, 0x9);
    EXPECT_EQ(result.record.failed, 0);
    EXPECT_EQ(result.record.not_tested, 0);
}

TEST_F(WholeTableEndToEnd, AllFailAnswersOneFromEverySelfJudgingTestAndStoresVerdictSeven) {
    handset_sim::SessionResult result = run("all-fail");
    ASSERT_EQ(result.commands.size(), 30u);
    for (const handset_sim::CommandResult &r : result.commands) {
        SCOPED_TRACE(r.spec->name);
        EXPECT_TRUE(r.finished);
        if (r.spec->self_judging) {
            ASSERT_FALSE(r.codes.empty());
            EXPECT_EQ(r.codes.back(), 1u);
        }
    }
    ASSERT_TRUE(result.record_ok) << result.record_error;
    EXPECT_EQ(result.record.verdict_nibble, 0x7);
}

} // namespace
