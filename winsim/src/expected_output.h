// Comparison of the tool's output with a scenario's expected lines.
//
// Everything is compared as text except the volatile parts, which are replaced by placeholders on
// both sides first:
//   - the time stamp at the start of a trace file line, "[2026-12-18 10:29:58] " -> "[<time>] ";
//   - the "where" field of a violation (kernel call, thread name, IRQL at the time);
//   - addresses in violation details (0x followed by 9 or more hexadecimal digits, "(nil)").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winsim {

std::string normalise_volatile(std::string_view line);

std::vector<std::string> split_lines(std::string_view text);

struct Comparison {
    bool same = true;
    int line = 0; // first differing line (1-based) when not the same
    std::string expected;
    std::string actual;
};

Comparison compare_output(const std::vector<std::string> &expected, const std::vector<std::string> &actual);

// The exit status a run with this output must have had: 2 after a parse error, 1 after an error
// while running, 0 otherwise.
int exit_status_of(const std::vector<std::string> &output);

} // namespace winsim
