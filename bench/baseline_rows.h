// Baselines measured in the same run as everything they are compared with.
#pragma once

#include "bench_table.h"

namespace bench {

struct Size {
    double min_s;          // shortest span a row is measured over
    bool tiny;             // smoke run: every path once, figures meaningless
    std::string only = {}; // a driver program's rows: only those whose name contains it (empty: all)
};

// memcpy and a pipe for each application chunk size (1, 64, 4096 bytes), and a thread wake-up
// round trip through the host's condition variable and through a futex.
void add_baseline_rows(std::vector<Row> &rows, const Size &size);

} // namespace bench
