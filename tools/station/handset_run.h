// One handset through a test plan on an open link: the boot frame and its answer, the enable frame, the
// handset's identity from version_info, then every test of the plan with its retries and the operator's
// answers, and the overall verdict. What it records is what the result files and the history keep.
#pragma once

#include "operator_answers.h"
#include "station_link.h"
#include "test_plan.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace station {

// A test's verdicts: "PASS", "FAIL" (the handset said it failed, or the operator said no), "NO ANSWER" (no
// final frame within the time-out), "UNEXPECTED" (a final frame, but not what a working handset sends),
// "NOT JUDGED" (no operator answer could be had), "NOT RUN" (the run stopped before it).
struct Attempt {
    std::vector<Frame> frames; // the test's replies and trace frames, in arrival order
    std::vector<uint32_t> codes;
    bool finished = false;
    double seconds = 0;
    std::string verdict; // of the frames alone
};

struct TestRecord {
    PlannedTest planned;
    std::vector<Attempt> attempts;
    std::optional<OperatorAnswer> answer;
    std::string verdict = "NOT RUN";
    double seconds = 0; // all attempts and the question
    bool first_pass() const { return verdict == "PASS" && attempts.size() == 1; }
};

struct HandsetRecord {
    std::string station;
    std::string port;
    std::string plan_name, plan_source, plan_checksum;
    std::string start, end; // UTC, ISO 8601
    std::string version, serial;
    std::vector<TestRecord> tests;
    // "PASS" every test passed, "FAIL" one did not, "ERROR" the session could not be run (the port did not
    // open, no boot frame, the port stopped working); `error` says why.
    std::string overall = "ERROR";
    std::string error;
};

struct HandsetRunOptions {
    std::string station;
    std::string port;
    int boot_timeout_ms = 15000;
    int send_gap_ms = Link::kDefaultSendGapMs;
    // Called as each test has its verdict: the record so far and the test's index in the plan.
    std::function<void(const HandsetRecord &record, size_t index)> on_test;
};

// Runs `plan` on `link` (which may be null: the port did not open, `open_error` says why).
HandsetRecord run_handset(Link *link, const std::string &open_error, const TestPlan &plan,
                          AnswerSource &answers, const HandsetRunOptions &options);

// The verdict of one attempt's frames, for a test judged by `judge`.
std::string frames_verdict(const CatalogueTest &test, const Attempt &attempt);
// "K1.02.17 S/N:0123..." as version and serial ("" when the handset sent none).
void split_version_text(const std::string &text, std::string *version, std::string *serial);

} // namespace station
