// inf-check --driver brevicom|tallicom FILE
//
// Checks an installation file against the rules of inf_rules.h for the named driver and prints each
// broken rule, or one line saying the file keeps them. Exit 0: it does; 1: it does not or cannot be
// read; 2: usage.
#include "inf_rules.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
    if (argc != 4 || std::string(argv[1]) != "--driver") {
        std::fprintf(stderr, "usage: inf-check --driver brevicom|tallicom FILE\n");
        return 2;
    }
    const auto profile = inf_check::driver_profile(argv[2]);
    if (!profile) {
        std::fprintf(stderr, "inf-check: no driver named %s\n", argv[2]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::printf("%s: FAILED: cannot be read\n", argv[3]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const auto broken = inf_check::check_inf(inf_check::parse_inf(text.str()), *profile);
    for (const std::string &rule : broken)
        std::printf("%s: FAILED: %s\n", argv[3], rule.c_str());
    if (broken.empty())
        std::printf("%s: a valid installation of %s\n", argv[3], argv[2]);
    return broken.empty() ? 0 : 1;
}
