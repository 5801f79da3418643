/*
 * Runs several handset sessions side by side and judges a finished one against its scenario. Each
 * session writes only to its own LineSession, so the threads need no lock between them. The
 * judging works on one result at a time and collects every mismatch as a line of text instead of
 * stopping at the first.
 */
#include "line_sessions.h"

#include <cstdio>
#include <thread>

namespace handset_sim {

void run_sessions_at_once(std::vector<LineSession> &sessions) {
    std::vector<std::thread> threads;
    threads.reserve(sessions.size());
    // Each thread keeps a reference to its element, so the vector must not be resized before the
    // joins below.
    for (LineSession &s : sessions)
        threads.emplace_back([&s] { s.ran = run_session(s.options, &s.result, &s.error); });
    for (std::thread &t : threads)
        t.join();
}

std::vector<std::string> unmet_expectations(const Scenario &scenario, const SessionResult &result) {
    std::vector<std::string> unmet;
    const bool pulled = scenario.link_fault == "cable-pulled";
    bool backlight_run = false;
    for (const CommandResult &r : result.commands)
        backlight_run = backlight_run || r.spec->sub_cmd == 0x01;
    // A pulled cable is expected to cut the session only if 0x01 was run at all; otherwise any cut
    // is a mismatch.
    if (pulled && backlight_run) {
        if (result.cut_off == nullptr || result.cut_off->sub_cmd != 0x01)
            unmet.push_back(std::string("the pulled cable should cut the session off during 0x01, not ") +
                            (result.cut_off == nullptr ? "never" : result.cut_off->name));
    } else if (result.cut_off != nullptr) {
        unmet.push_back(std::string("the link was cut off during ") + result.cut_off->name);
    }
    if (!scenario.every_test_passes && !pulled)
        return unmet;
    for (const CommandResult &r : result.commands) {
        // Only the last command can be the interrupted one, and its verdict is not judged.
        if (&r == &result.commands.back() && result.cut_off == r.spec)
            break; // the test the cable was pulled in
        if (r.verdict != "PASS" && r.verdict != "STEPS OK") {
            char text[128];
            std::snprintf(text, sizeof text, "0x%02X %s should pass, was %s", r.spec->sub_cmd, r.spec->name,
                          r.verdict.c_str());
            unmet.push_back(text);
        }
    }
    if (!result.record_ok) {
        unmet.push_back("the stored record could not be read: " + result.record_error);
    } else if (!result.record.not_agent_record.empty()) {
        unmet.push_back("the stored record is not one the agent writes: " +
                        result.record.not_agent_record[0]);
    } else if (result.cut_off == nullptr && result.commands.size() == command_specs().size() &&
               (!result.record.verdict_all_passed || result.record.failed != 0)) {
        unmet.push_back("the stored record of a whole passing table does not say every test passed");
    }
    return unmet;
}

} // namespace handset_sim
