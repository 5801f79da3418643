// The whole command table against the real agent on simulated handsets: every test passing, every test
// failing.
#include "scenario_session.h"

#include <ostream>

namespace {

struct WholeTableCase {
    const char *scenario;
    const char *test_name;
    // What the handset's answers to one command must be, and what the record must say afterwards.
    void (*check_command)(const handset_sim::CommandResult &r);
    void (*check_record)(const handset_sim::SessionResult &result);
};

std::ostream &operator<<(std::ostream &out, const WholeTableCase &c) {
    return out << c.scenario;
}

class WholeTableEndToEnd : public ScenarioSession, public ::testing::WithParamInterface<WholeTableCase> {};

TEST_P(WholeTableEndToEnd, EveryCommandAnswersAsTheHandsetIsAndTheRecordHoldsTheVerdict) {
    handset_sim::SessionResult result = run(GetParam().scenario);
    ASSERT_EQ(result.commands.size(), 30u);
    for (const handset_sim::CommandResult &r : result.commands) {
        SCOPED_TRACE(r.spec->name);
        EXPECT_TRUE(r.finished);
        GetParam().check_command(r);
    }
    ASSERT_TRUE(result.record_ok) << result.record_error;
    GetParam().check_record(result);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WholeTableEndToEnd,
                         ::testing::Values(
                             // Every passing frame, and verdict 9 with nothing failed or untested.
                             WholeTableCase{"all-pass", "all_pass",
                                            [](const handset_sim::CommandResult &r) {
                                                EXPECT_EQ(r.codes, r.spec->passing);
                                                // the proximity test sends its trace frame first
                                                EXPECT_EQ(r.trace, r.spec->sub_cmd == 0x17);
                                            },
                                            [](const handset_sim::SessionResult &result) {
                                                EXPECT_EQ(result.record.verdict_nibble, 0x9);
                                                EXPECT_EQ(result.record.failed, 0);
                                                EXPECT_EQ(result.record.not_tested, 0);
                                            }},
                             // A 1 last from every test that judges itself, and verdict 7.
                             WholeTableCase{"all-fail", "all_fail",
                                            [](const handset_sim::CommandResult &r) {
                                                if (r.spec->self_judging) {
                                                    ASSERT_FALSE(r.codes.empty());
                                                    EXPECT_EQ(r.codes.back(), 1u);
                                                }
                                            },
                                            [](const handset_sim::SessionResult &result) {
                                                EXPECT_EQ(result.record.verdict_nibble, 0x7);
                                            }}),
                         [](const ::testing::TestParamInfo<WholeTableCase> &info) {
                             return std::string(info.param.test_name);
                         });

} // namespace
