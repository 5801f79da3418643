// The agent's own costs: the frame codec and the result record update with its settling pauses
// taken out (the backend keeps sleeps virtual and counts them).
#pragma once

#include "baseline_rows.h"

namespace bench {

void add_agent_rows(std::vector<Row> &rows, const Size &size);

} // namespace bench
