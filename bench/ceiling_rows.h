// Each driver's ceiling on a real bus as its design dictates: how many bulk transfers it keeps
// pending and of what size, paced as the bus paces them, at several completion latencies, as a
// fraction of the bus's bulk limit.
#pragma once

#include "baseline_rows.h"

namespace bench {

void add_ceiling_rows(std::vector<Row> &rows);

} // namespace bench
