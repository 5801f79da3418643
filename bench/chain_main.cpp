// perfbench_chain, perfbench_chain_brevicom, perfbench_chain_tallicom: the whole system's rows of one path
// (the station's frames straight on a pty, or through the driver this build carries), for perfbench to read.
//
//   perfbench_chain[_DRIVER] [--tiny] [--seconds S] [--agent PATH]
#include "chain_rows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef PERFBENCH_CHAIN_WITH_DRIVER
#include "winkernel/harness.h"
#endif

int main(int argc, char **argv) {
    bench::Size size{0.3, false};
    const char *env_agent = std::getenv("TESTAGENT_BIN");
    std::string agent = env_agent != nullptr && env_agent[0] != '\0' ? env_agent : PERFBENCH_DEFAULT_AGENT;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            size = {0.0, true};
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            size.min_s = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
            agent = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--tiny] [--seconds S] [--agent PATH]\n", argv[0]);
            return 2;
        }
    }
    std::vector<bench::Row> rows;
    std::string error;
    bool ok = bench::add_chain_rows(rows, size, PERFBENCH_CHAIN_DRIVER, agent, &error);
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    for (const bench::Row &row : rows)
        std::printf("%s\n", bench::row_to_line(row).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef PERFBENCH_CHAIN_WITH_DRIVER
    // The stand-ins are down; leave without their static destructors, which may wait for service threads.
    wk::remove_host_dirs();
    std::_Exit(ok ? 0 : 1);
#endif
    return ok ? 0 : 1;
}
