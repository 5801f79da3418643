// A driver's data path as a station uses it: a COM port opened on the stand-ins, bytes written to
// it reaching the handset's bulk OUT pipe, bytes the handset sends on bulk IN read from it, with
// the application's reads and writes of 1, 64 and 4096 bytes and pipes of 64 and 512 bytes.
// Each driver is built into a program of its own (both drivers have a DriverEntry), which
// perfbench runs and reads the rows of.
#pragma once

#include "baseline_rows.h"

namespace bench {

void add_port_rows(std::vector<Row> &rows, const Size &size);

} // namespace bench
