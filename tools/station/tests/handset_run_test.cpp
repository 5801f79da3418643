// A handset's run against a scripted agent behind a channel: which frames go out, retries, the stop at the
// first failure, the operator's verdict and the handset's identity.
#include "handset_run.h"
#include "operator_answers.h"
#include "test_plan.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using station::Bytes;

// Answers each test frame with the next reply of its script (a list of result codes, or none: no reply);
// sends the boot frame first. Records the sub cmd of every test frame it got.
struct Script {
    // Keyed by sub cmd, with one entry for each time that test is sent. {1}, {1}, {0} fails twice
    // and then passes, and {6, 7, 2} is one attempt answered with three frames. A nullopt entry,
    // or a queue that is used up, leaves the frame without a reply.
    std::map<uint8_t, std::deque<std::optional<std::vector<uint32_t>>>> replies;
    // The run is expected to split this at the S/N: mark into version and serial. Without the mark
    // the whole text is the version and the serial stays empty.
    std::string version_text = "K1.02.17 S/N:0123456789ABCDEFGHIJ";
    std::vector<uint8_t> sent;
    // Counts every write, including the boot answer and the enable frame. The default is far above
    // what the plans here send, so the port holds unless a test lowers it.
    size_t writes_before_unplug = 1000;
};

// The boot frame is queued on construction, so the run's first read finds it. The script is only
// pointed to and must outlive the link; that lets a test look at what was sent after the link and
// this agent are gone.
class ScriptedAgent : public station::Channel {
  public:
    explicit ScriptedAgent(Script *script) : script_(script) { queue(station::encode_frame(0xFE, 0x01)); }
    bool write(const uint8_t *data, size_t length) override {
        // The count is compared before it is lowered: with 4, four writes go through and the fifth
        // fails.
        if (script_->writes_before_unplug-- == 0)
            return false;
        // Byte 7 of a frame is the main cmd and byte 8 the sub cmd; the length check comes first
        // so that neither is read past the end.
        if (length < 10 || data[7] != station::kMainTest)
            return true; // the boot answer and the enable frame get no reply
        uint8_t sub = data[8];
        script_->sent.push_back(sub);
        // version_info is answered from version_text and needs no script entry, because the run
        // sends it even when the plan lacks it. The text follows four zero bytes, which stand
        // where other replies carry their result code.
        if (sub == 0x00) {
            Bytes payload = {0, 0, 0, 0};
            for (char c : script_->version_text)
                payload.push_back(static_cast<uint8_t>(c));
            queue(station::encode_frame(station::kMainTest, 0x00, payload));
            return true;
        }
        // Looking up a sub cmd with no script adds an empty queue, which then counts as no reply.
        auto &replies = script_->replies[sub];
        if (replies.empty())
            return true;
        // Taken as a copy, since pop_front destroys the entry in the queue.
        auto codes = replies.front();
        replies.pop_front();
        // Each code goes out as its own frame, four bytes with the lowest first. Only the low byte
        // is filled in, so a script can use codes up to 255.
        if (codes)
            for (uint32_t c : *codes)
                queue(station::encode_frame(station::kMainTest, sub, {static_cast<uint8_t>(c), 0, 0, 0}));
        return true;
    }
    // Ignores the time-out and returns 0 at once when nothing is queued. A long frame may come out
    // in pieces and several frames in one read, as the buffer's size decides and not the frame
    // ends.
    long read(uint8_t *buffer, size_t length, int) override {
        size_t n = std::min(length, pending_.size());
        for (size_t i = 0; i < n; ++i) {
            buffer[i] = pending_.front();
            pending_.pop_front();
        }
        return static_cast<long>(n);
    }

  private:
    void queue(const Bytes &frame) { pending_.insert(pending_.end(), frame.begin(), frame.end()); }
    Script *script_;
    std::deque<uint8_t> pending_;
};

// Gives the same answer to every question and notes who was asked about. With nullopt it stands
// for an operator who gave no verdict, which the run must treat differently from a no.
class FixedAnswer : public station::AnswerSource {
  public:
    explicit FixedAnswer(std::optional<bool> yes) : yes_(yes) {}
    std::optional<station::OperatorAnswer> ask(const std::string &,
                                               const station::PlannedTest &test) override {
        // Noted before the answer is chosen, so a question left unanswered is recorded too.
        asked.push_back(test.test->name);
        if (!yes_)
            return std::nullopt;
        return station::OperatorAnswer{*yes_, station::utc_now_iso8601(), "test"};
    }
    std::vector<std::string> asked;

  private:
    std::optional<bool> yes_;
};

// Parses the plan and runs it against the script over a channel, without a real port. There is no
// gap between frames, which keeps the tests quick. The link and its agent are destroyed on return,
// and only the record and the script remain.
station::HandsetRecord run(Script &script, const std::string &plan_text, station::AnswerSource &answers) {
    station::TestPlan plan;
    std::string error;
    EXPECT_TRUE(station::parse_plan(plan_text, "p", &plan, &error)) << error;
    auto link = station::Link::open_channel(std::make_unique<ScriptedAgent>(&script));
    station::HandsetRunOptions options;
    options.port = "COM9";
    options.send_gap_ms = 0;
    options.boot_timeout_ms = 1000;
    return station::run_handset(link.get(), "", plan, answers, options);
}

TEST(HandsetRun, AFailedAgentTestIsRetriedUntilItPassesOrItsRetriesAreSpent) {
    Script script;
    script.replies[0x04] = {std::vector<uint32_t>{1}, std::vector<uint32_t>{1}, std::vector<uint32_t>{0}};
    // With one retry lcd_cmd is sent twice, so the passing third reply must stay unused; a run
    // that retried once too often would turn into a PASS.
    script.replies[0x08] = {std::vector<uint32_t>{1}, std::vector<uint32_t>{1}, std::vector<uint32_t>{0}};
    FixedAnswer answers(true);
    auto r =
        run(script, R"({"tests": [{"test": "eeprom_cmd", "retries": 2}, {"test": "lcd_cmd", "retries": 1}]})",
            answers);
    EXPECT_EQ(r.tests[0].verdict, "PASS");
    EXPECT_EQ(r.tests[0].attempts.size(), 3u);
    // The test passed in the end, but not on its first attempt, and the record must keep the
    // difference.
    EXPECT_FALSE(r.tests[0].first_pass());
    EXPECT_EQ(r.tests[1].verdict, "FAIL");
    EXPECT_EQ(r.tests[1].attempts.size(), 2u);
    EXPECT_EQ(r.overall, "FAIL");
    // version_info first (the plan lacks it), then the attempts.
    EXPECT_EQ(script.sent, (std::vector<uint8_t>{0x00, 0x04, 0x04, 0x04, 0x08, 0x08}));
    EXPECT_EQ(r.version, "K1.02.17");
    EXPECT_EQ(r.serial, "0123456789ABCDEFGHIJ");
}

TEST(HandsetRun, ATestWithoutAnswerIsNotRetriedAndStopOnFailureEndsTheRun) {
    Script script;
    // The second reply would pass, so a wrong retry would show up as a changed verdict.
    script.replies[0x08] = {std::nullopt, std::vector<uint32_t>{0}};
    FixedAnswer answers(true);
    auto r = run(script, R"({"stop_on_failure": true, "tests": ["version_info",
        {"test": "lcd_cmd", "retries": 3, "timeout_ms": 50}, "eeprom_cmd"]})",
                 answers);
    // Three retries are allowed and none is used: they are for tests whose final frame reported a
    // failure. Silence still counts as a failure for stop_on_failure, so eeprom_cmd is not sent.
    EXPECT_EQ(r.tests[1].verdict, "NO ANSWER");
    EXPECT_EQ(r.tests[1].attempts.size(), 1u) << "the agent may still work on it: nothing follows at once";
    EXPECT_EQ(r.tests[2].verdict, "NOT RUN");
    EXPECT_TRUE(r.tests[2].attempts.empty());
    EXPECT_EQ(script.sent, (std::vector<uint8_t>{0x00, 0x08}));
    EXPECT_EQ(r.overall, "FAIL");
}

TEST(HandsetRun, TheOperatorDecidesTestsWhoseFramesPassed) {
    Script script;
    script.replies[0x06] = {std::vector<uint32_t>{6, 7, 2}};
    script.replies[0x01] = {std::vector<uint32_t>{1}}; // the backlight node could not be opened
    script.replies[0x1C] = {std::vector<uint32_t>{2}}; // saved before: a working handset's answer too
    FixedAnswer no(false);
    auto r = run(script, R"({"tests": ["vibrator_cmd", "backlight_cmd", "saved_flag_cmd"]})", no);
    EXPECT_EQ(r.tests[0].verdict, "FAIL");
    ASSERT_TRUE(r.tests[0].answer);
    EXPECT_FALSE(r.tests[0].answer->yes);
    EXPECT_EQ(r.tests[1].verdict, "FAIL");
    EXPECT_FALSE(r.tests[1].answer) << "frames that show a failure need no question";
    // One question for three tests: backlight_cmd had already failed by its frames, and
    // saved_flag_cmd is judged by the agent.
    EXPECT_EQ(no.asked, std::vector<std::string>{"vibrator_cmd"});
    EXPECT_EQ(r.tests[2].verdict, "PASS");

    Script again;
    again.replies[0x06] = {std::vector<uint32_t>{6, 7, 2}};
    FixedAnswer none(std::nullopt);
    auto unjudged = run(again, R"({"tests": ["vibrator_cmd"]})", none);
    // Good frames without a verdict from the operator are not a pass, and the run as a whole
    // fails.
    EXPECT_EQ(unjudged.tests[0].verdict, "NOT JUDGED");
    EXPECT_EQ(unjudged.overall, "FAIL");
}

TEST(HandsetRun, APortThatStopsWorkingEndsTheRunAsAnErrorNamingTheTest) {
    Script script;
    script.replies[0x04] = {std::vector<uint32_t>{0}};
    script.version_text = "K1.02_user"; // no serial number
    script.writes_before_unplug = 4;    // boot answer, enable, version_info, eeprom_cmd
    FixedAnswer answers(true);
    auto r = run(script, R"({"tests": ["version_info", "eeprom_cmd", "lcd_cmd", "fm_cmd"]})", answers);
    EXPECT_EQ(r.version, "K1.02_user");
    EXPECT_EQ(r.serial, "");
    EXPECT_EQ(r.tests[1].verdict, "PASS");
    // The fifth write is the one for lcd_cmd. The test in progress gets NO ANSWER, those after it
    // NOT RUN, and eeprom_cmd keeps the PASS it had earned.
    EXPECT_EQ(r.tests[2].verdict, "NO ANSWER");
    EXPECT_EQ(r.tests[3].verdict, "NOT RUN");
    // A lost port makes the run an ERROR and not a FAIL, although one of its tests has no answer.
    EXPECT_EQ(r.overall, "ERROR");
    EXPECT_EQ(r.error, "the port stopped working during lcd_cmd");
}

TEST(HandsetRun, NoPortAndNoBootFrameAreErrorsWithEveryTestNotRun) {
    station::TestPlan plan = station::default_plan();
    FixedAnswer answers(true);
    station::HandsetRunOptions options;
    options.port = "COM9";
    // With no link the second argument says why the port could not be opened, and it must reach
    // the record's error unchanged.
    auto r = station::run_handset(nullptr, "cannot open COM9", plan, answers, options);
    EXPECT_EQ(r.overall, "ERROR");
    EXPECT_EQ(r.error, "cannot open COM9");
    // The default plan holds the whole command table, so this number has to change along with the
    // table.
    EXPECT_EQ(r.tests.size(), 30u);
    for (const auto &t : r.tests)
        EXPECT_EQ(t.verdict, "NOT RUN");
}

} // namespace
