// Runs one of the tools as a user would, from a shell command line, and keeps what it printed.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tool_test {

struct Ran {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// The command runs twice, once for each stream, so the two are never interleaved.
inline Ran run(const std::string &command) {
    Ran r;
    for (bool errors : {false, true}) {
        std::string line = command + (errors ? " 2>&1 >/dev/null" : " 2>/dev/null");
        FILE *p = popen(line.c_str(), "r");
        if (p == nullptr)
            return r;
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            (errors ? r.err : r.out).append(buf.data(), n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
}

inline std::string first_line(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

} // namespace tool_test
