#include "ceiling_rows.h"

#include "usbbus/bus_pacing.h"

#include <cstdio>

namespace bench {
namespace {

struct Design {
    const char *name;
    uint32_t transfer_bytes;
    uint32_t pending;
};

// brevicom keeps one 512-byte bulk-in transfer pending and sends each write as one bulk-out
// transfer from its single slot; tallicom's bulk-request mode keeps one 4096-byte read pending,
// its continuous mode the framework's default of two.
const Design kDesigns[] = {
    {"brevicom IN: 1 x 512 B pending", 512, 1},
    {"brevicom OUT: 1 x 4 KiB write in flight", 4096, 1},
    {"tallicom IN bulk-request mode: 1 x 4 KiB", 4096, 1},
    {"tallicom IN continuous reader: 2 x 4 KiB", 4096, 2},
};

const uint32_t kLatenciesUs[] = {0, 125, 1000};

} // namespace

void add_ceiling_rows(std::vector<Row> &rows) {
    for (usbsim::BusSpeed speed : {usbsim::BusSpeed::High, usbsim::BusSpeed::Full}) {
        const char *speed_name = speed == usbsim::BusSpeed::High ? "high speed" : "full speed";
        Row limit;
        limit.group = "bus ceiling";
        limit.name = std::string("bus bulk limit, ") + speed_name;
        limit.modelled_mbps = usbsim::bus_bulk_limit_mbps(speed);
        rows.push_back(limit);
        for (const Design &d : kDesigns) {
            for (uint32_t latency : kLatenciesUs) {
                usbsim::BusTiming timing{speed, latency, 0};
                Row row;
                row.group = "bus ceiling";
                char name[128];
                std::snprintf(name, sizeof name, "%s, %s, latency %u us", d.name, speed_name, latency);
                row.name = name;
                row.modelled_mbps = usbsim::bus_paced_mbps(timing, d.transfer_bytes, d.pending);
                row.baseline = limit.name;
                rows.push_back(row);
            }
        }
    }
}

} // namespace bench
