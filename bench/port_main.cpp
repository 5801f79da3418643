// perfbench_tallicom / perfbench_brevicom: one driver's data-path rows, for perfbench to read.
//
//   perfbench_DRIVER [--tiny] [--seconds S] [--only TEXT]
//
// --only TEXT measures only the rows whose name contains TEXT (and leaves out the bus ceilings),
// for looking at one path, e.g. --only "round trip".
#include "port_rows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    bench::Size size{0.3, false};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            size = {0.0, true};
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            size.min_s = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            size.only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--tiny] [--seconds S] [--only TEXT]\n", argv[0]);
            return 2;
        }
    }
    std::vector<bench::Row> rows;
    bench::add_port_rows(rows, size);
    for (const bench::Row &row : rows) {
        std::printf("%s\n", bench::row_to_line(row).c_str());
    }
    return 0;
}
