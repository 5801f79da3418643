#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace winsim {

const char *usage_text() {
    return "usage: winsim [--watchdog MS] [SCRIPT | -]   run a scenario (standard input without SCRIPT)\n"
           "       winsim --devices                      list the built-in USB devices\n";
}

bool parse_command_line(const std::vector<std::string> &args, CommandLine *line, std::string *error) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "--devices") {
            line->list_devices = true;
        } else if (arg == "--help" || arg == "-h") {
            line->help = true;
        } else if (arg == "--watchdog") {
            if (i + 1 >= args.size()) {
                *error = "--watchdog needs a number of milliseconds";
                return false;
            }
            const std::string &value = args[++i];
            char *end = nullptr;
            errno = 0;
            unsigned long ms = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || ms == 0 || ms > 3600000) {
                *error = "--watchdog takes 1 to 3600000 milliseconds, not '" + value + "'";
                return false;
            }
            line->watchdog_ms = static_cast<unsigned>(ms);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            *error = "unknown option " + arg;
            return false;
        } else if (!line->script_path.empty()) {
            *error = "only one script at a time ('" + line->script_path + "' and '" + arg + "' given)";
            return false;
        } else {
            line->script_path = arg;
        }
    }
    return true;
}

bool read_script_text(const CommandLine &line, std::string *text, std::string *error) {
    std::stringstream buffer;
    if (line.script_path.empty() || line.script_path == "-") {
        buffer << std::cin.rdbuf();
    } else {
        std::ifstream file(line.script_path, std::ios::binary);
        if (!file) {
            *error = "cannot read " + line.script_path + ": " + std::strerror(errno);
            return false;
        }
        buffer << file.rdbuf();
    }
    *text = buffer.str();
    return true;
}

} // namespace winsim
