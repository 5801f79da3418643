// Exit statuses of the tool and the lines that report a script that cannot run.
#pragma once

#include "script.h"

#include <cstdio>

namespace winsim {

constexpr int kExitRanToEnd = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitParseError = 2;

// One `parse-error` line per error, and a readable copy on standard error.
void print_parse_errors(const Script &script, FILE *out);
// An `error` line for a step that cannot be carried out, and a readable copy on standard error.
void print_step_error(int line, const std::string &source, const std::string &reason, FILE *out);
std::string step_error_line(int line, const std::string &source, const std::string &reason);

} // namespace winsim
