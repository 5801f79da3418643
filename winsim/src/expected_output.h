// Comparison of the tool's output with a scenario's expected lines.
//
// Everything is compared as text except the volatile parts, which are replaced by placeholders on
// both sides first:
//   - the time stamp at the start of a trace file line, "[2026-12-18 10:29:58] " -> "[<time>] ";
//   - the "where" field of a violation (kernel call, thread name, IRQL at the time);
//   - addresses in violation details (0x followed by 9 or more hexadecimal digits, "(nil)");
//   - the value of "elapsed_ms" (how long a request took). An expected line may instead give it
//     as a range, "elapsed_ms": "LOW..HIGH" (either bound may be left out): the actual value must
//     then lie within it, bounds included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winsim {

std::string normalise_volatile(std::string_view line);

// Whether the actual line's "elapsed_ms" meets the range the expected line gives, if it gives one.
bool elapsed_within_range(std::string_view expected, std::string_view actual);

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
