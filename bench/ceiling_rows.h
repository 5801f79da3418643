// Each driver's ceiling on a real bus as its design dictates: how many bulk transfers it keeps
// pending and of what size, paced as the bus paces them, at several completion latencies, as a
// fraction of the bus's bulk limit. The designs come from the drivers' own programs, which take
// them from the drivers' constants and settings; the bus limits are perfbench's own rows.
#pragma once

#include "baseline_rows.h"

#include <cstdint>
#include <string>

namespace bench {

struct CeilingDesign {
    std::string name;
    uint32_t transfer_bytes;
    uint32_t pending;
};

// The bulk limit of each bus speed, the baselines of the ceiling rows.
void add_bus_limit_rows(std::vector<Row> &rows);
// Each design at each bus speed and latency (0, 125 us, 1 ms).
void add_ceiling_rows(std::vector<Row> &rows, const std::vector<CeilingDesign> &designs);

} // namespace bench
