// A test plan: which tests a handset runs, in which order, with each test's time-out, retries and who
// judges it, and whether the run stops at the first failure. Read from a JSON file and checked whole before
// anything is sent to a handset.
#pragma once

#include "test_catalogue.h"

#include <string>
#include <vector>

namespace station {

struct PlannedTest {
    const CatalogueTest *test = nullptr;
    int timeout_ms = 20000;
    int retries = 0; // further attempts of an agent-judged test whose final frame said it failed
    bool operator_judges = false;
    std::string question; // put to the operator after the test's last frame
};

struct TestPlan {
    std::string name;
    std::string source;   // the file it came from, "(default plan)" for the whole table
    std::string checksum; // SHA-256 of the file's bytes (of the canonical text for the default plan)
    bool stop_on_failure = false;
    std::vector<PlannedTest> tests;
    bool has_operator_tests() const;
};

constexpr int kMaxTimeoutMs = 3600000;
constexpr int kMaxRetries = 10;

// Every test of the command table in its order, the run-counter tests judged by the operator.
TestPlan default_plan();
// The plan in `text` (the contents of `source`); false with "SOURCE:LINE: FIELD: what is wrong" in *error.
bool parse_plan(const std::string &text, const std::string &source, TestPlan *plan, std::string *error);
bool read_plan_file(const std::string &path, TestPlan *plan, std::string *error);

} // namespace station
