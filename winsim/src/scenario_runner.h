// Carries out a parsed script on the kernel and USB bus stand-ins and prints one JSON line per
// step, then the summary line.
#pragma once

#include "run_report.h"
#include "script.h"

#include "winkernel/harness.h"

#include <cstdio>
#include <string>
#include <vector>

namespace winsim {

// A driver this build can load: its name as `load` spells it and its entry routine.
struct DriverImage {
    std::string name;
    wk::DriverEntryRoutine entry = nullptr;
};

struct RunOptions {
    // How long a step may take beyond its own time-out before the run is given up as hung.
    unsigned watchdog_ms = 20000;
};

// Runs the steps in order and prints their lines to `out`; stops at the first step that cannot be
// carried out. Whatever the script leaves (handles, devices, the driver) is taken down afterwards
// without printing. Returns the exit status.
int run_script(const Script &script, const std::vector<DriverImage> &drivers, const RunOptions &options,
               FILE *out);

} // namespace winsim
