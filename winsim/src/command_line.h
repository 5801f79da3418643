// The tool's command line: `winsim [--watchdog MS] [SCRIPT | -]`, `winsim --devices`.
#pragma once

#include <string>
#include <vector>

namespace winsim {

struct CommandLine {
    bool list_devices = false;
    bool help = false;
    std::string script_path; // empty or "-": standard input
    unsigned watchdog_ms = 20000;
};

// False with `error` set when the arguments make no sense.
bool parse_command_line(const std::vector<std::string> &args, CommandLine *line, std::string *error);

// Bounds of a script: larger input, or a longer line, is refused before it is parsed.
constexpr size_t kMaxScriptBytes = 1u << 20;
constexpr size_t kMaxScriptLineLength = 4096;

// The script's text from its file or standard input; false with `error` set when it cannot be read, is a
// directory, or passes the bounds above.
bool read_script_text(const CommandLine &line, std::string *text, std::string *error);

const char *usage_text();

} // namespace winsim
