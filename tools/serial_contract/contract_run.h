// Runs the contract table on one port and prints one line per row: pass, difference (with the README
// row that keeps it), fail (with what the driver answered) or gap (what the host cannot do), then a
// summary line. Used by the stand-in runner and by the Win32 station program alike.
#pragma once

#include "contract_port.h"

#include <cstdio>
#include <string>
#include <vector>

namespace serial_contract {

struct RunOptions {
    std::string driver;            // "brevicom" or "tallicom"
    std::string mode;              // the driver's receive mode, "" when it has one
    std::vector<std::string> only; // row ids to run (empty: all)
};

struct RunTotals {
    unsigned pass = 0, difference = 0, fail = 0, gap = 0;
};

// Opens the port, runs the rows (the removal last), closes it. Prints to `out`.
RunTotals run_table(Port &port, const RunOptions &options, std::FILE *out);

} // namespace serial_contract
