// What handset-sim prints about a session: the progress line per command, the table with the meaning of its
// words and codes, and the record of a partial run, whose control frames mark a test that did not run.
#include "sim_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const handset_sim::CommandSpec &spec(uint8_t sub_cmd) {
    for (const handset_sim::CommandSpec &s : handset_sim::command_specs())
        if (s.sub_cmd == sub_cmd)
            return s;
    ADD_FAILURE() << "no command " << int(sub_cmd);
    return handset_sim::command_specs().front();
}

handset_sim::CommandResult ran(uint8_t sub_cmd, std::vector<uint32_t> codes, const char *verdict, double s) {
    handset_sim::CommandResult r;
    r.spec = &spec(sub_cmd);
    r.codes = std::move(codes);
    r.finished = true;
    r.verdict = verdict;
    r.seconds = s;
    return r;
}

TEST(SessionReport, ProgressLineNamesTestResultTimeAndCount) {
    EXPECT_EQ(handset_sim::format_progress(ran(0x01, {6, 7, 2}, "STEPS OK", 3.24), 3, 30),
              "[ 3/30] 0x01 backlight_cmd            STEPS OK   (6, 7, 2) 3.2 s\n");
    handset_sim::CommandResult silent = ran(0x0B, {}, "NO ANSWER", 20.0);
    silent.finished = false;
    EXPECT_EQ(handset_sim::format_progress(silent, 2, 2),
              "[2/2] 0x0B rtc_cmd                  NO ANSWER  (-) 20.0 s\n");
}

TEST(SessionReport, PartialRunNamesTheClockTestTheEnableFrameMarked) {
    // --only 0A: the headset test passed; the record also shows the clock test (0x0B, the enable frame's sub
    // cmd) as tested and failed.
    handset_sim::SessionResult result;
    result.commands.push_back(ran(0x0A, {6, 0}, "PASS", 1.3));
    const uint8_t bytes[20] = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::string error;
    ASSERT_TRUE(record_reader::decode_record(bytes, sizeof(bytes), record_reader::kAllSupported,
                                             &result.record, &error))
        << error;
    result.record_ok = true;
    std::string out = handset_sim::format_results(result);
    EXPECT_NE(out.find("0x0A   headset_cmd              6, 0                   PASS\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Verdicts: PASS"), std::string::npos) << out;
    for (const char *word : {"STEPS OK", "FAIL", "NO ANSWER", "UNEXPECTED", "6 STEP1", "2 DONE"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_NE(out.find("Run 1 of 25: 1 passed, 0 failed, 23 not tested.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rtc_cmd (0x0B) as failed: the enable frame's sub cmd 0x0B is this test's id"),
              std::string::npos)
        << out;

    // Once the clock test has run, its result is its own.
    result.commands.push_back(ran(0x0B, {1}, "FAIL", 1.2));
    out = handset_sim::format_results(result);
    EXPECT_NE(out.find("Tested 2 of 25: 1 passed, 1 failed, 23 not tested."), std::string::npos) << out;
    EXPECT_EQ(out.find("Not run"), std::string::npos) << out;
}

} // namespace
