// Several sessions at once, one per handset of a station's line, and what a scenario expects of its
// session's result.
#pragma once

#include "scenarios.h"
#include "sim_session.h"

#include <string>
#include <vector>

namespace handset_sim {

struct LineSession {
    SessionOptions options;
    bool ran = false;
    std::string error; // why it could not run
    SessionResult result;
};

// Runs each session on a thread of its own, all at once; returns once every one has ended.
void run_sessions_at_once(std::vector<LineSession> &sessions);

// What the scenario's handset should have shown that this session's result does not, one line each: on a
// handset where every test passes, each test run passed and the link held; with the cable pulled during
// the backlight test, the tests before it passed and the session was cut off there. Empty when the result
// is as expected (for any other scenario: when the link held).
std::vector<std::string> unmet_expectations(const Scenario &scenario, const SessionResult &result);

} // namespace handset_sim
