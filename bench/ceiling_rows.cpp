#include "ceiling_rows.h"

#include "usbbus/bus_pacing.h"

#include <cstdio>

namespace bench {
namespace {

const uint32_t kLatenciesUs[] = {0, 125, 1000};

const char *speed_name(usbsim::BusSpeed speed) {
    return speed == usbsim::BusSpeed::High ? "high speed" : "full speed";
}

std::string limit_name(usbsim::BusSpeed speed) {
    return std::string("bus bulk limit, ") + speed_name(speed);
}

} // namespace

void add_bus_limit_rows(std::vector<Row> &rows) {
    for (usbsim::BusSpeed speed : {usbsim::BusSpeed::High, usbsim::BusSpeed::Full}) {
        Row limit;
        limit.group = "bus ceiling";
        limit.name = limit_name(speed);
        limit.modelled_mbps = usbsim::bus_bulk_limit_mbps(speed);
        rows.push_back(limit);
    }
}

void add_ceiling_rows(std::vector<Row> &rows, const std::vector<CeilingDesign> &designs) {
    for (usbsim::BusSpeed speed : {usbsim::BusSpeed::High, usbsim::BusSpeed::Full}) {
        for (const CeilingDesign &d : designs) {
            for (uint32_t latency : kLatenciesUs) {
                usbsim::BusTiming timing{speed, latency, 0};
                Row row;
                row.group = "bus ceiling";
                char name[192];
                std::snprintf(name, sizeof name, "%s, %s, latency %u us", d.name.c_str(), speed_name(speed),
                              latency);
                row.name = name;
                row.modelled_mbps = usbsim::bus_paced_mbps(timing, d.transfer_bytes, d.pending);
                row.baseline = limit_name(speed);
                rows.push_back(row);
            }
        }
    }
}

} // namespace bench
