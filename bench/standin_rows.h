// What the stand-ins themselves cost: a hand-off between two threads through a kernel event, a
// DPC queued and run, a request sent and completed, and bulk transfers through the USB bus
// stand-in with no driver in the way.
#pragma once

#include "baseline_rows.h"

namespace bench {

void add_standin_rows(std::vector<Row> &rows, const Size &size);

} // namespace bench
