#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    bool from_stdin = line.script_path.empty() || line.script_path == "-";
    std::string name = from_stdin ? std::string("standard input") : line.script_path;
    int fd = STDIN_FILENO;
    if (!from_stdin) {
        fd = ::open(line.script_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot read " + line.script_path + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = name + " is a directory, not a script";
        if (!from_stdin)
            ::close(fd);
        return false;
    }
    // A script is a few hundred short lines; an endless or binary input is refused once it passes the
    // bounds, not read into memory.
    text->clear();
    size_t line_number = 1, line_length = 0;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + name + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] == '\n') {
                line_number++;
                line_length = 0;
            } else if (++line_length > kMaxScriptLineLength) {
                *error = name + ": line " + std::to_string(line_number) + " is longer than " +
                         std::to_string(kMaxScriptLineLength) + " characters";
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
        if (text->size() + static_cast<size_t>(n) > kMaxScriptBytes) {
            *error = name + " is larger than " + std::to_string(kMaxScriptBytes) +
                     " bytes, too large for a script";
            ok = false;
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    if (!from_stdin)
        ::close(fd);
    if (!ok)
        text->clear();
    return ok;
}

} // namespace winsim
