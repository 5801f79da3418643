#include "usbbus/bus_pacing.h"

#include <algorithm>

namespace usbsim {

double bus_bulk_limit_mbps(BusSpeed speed) {
    BusFrameShape shape = bus_frame_shape(speed);
    return double(shape.packets_per_frame) * shape.packet_bytes * 1e3 / shape.frame_ns;
}

// A discrete run of the bus: packet slots at fixed times, each taken by the oldest pending
// transfer that still has packets to move. Measured over a run long enough that the start-up
// (every transfer pending at time 0) no longer shows.
//
// Time is counted in whole units of 1/packets_per_frame ns, in which a slot is frame_ns units
// long: every slot boundary and every latency is a whole number, so a transfer that is pending
// again exactly at a boundary takes that slot, with no rounding to decide it.
double bus_paced_mbps(const BusTiming &timing, uint32_t transfer_bytes, uint32_t pending) {
    if (transfer_bytes == 0 || pending == 0 || pending > 64) {
        return 0;
    }
    BusFrameShape shape = bus_frame_shape(timing.speed);
    const uint64_t units_per_ns = shape.packets_per_frame;
    const uint64_t slot = shape.frame_ns;
    const uint64_t packets = (transfer_bytes + shape.packet_bytes - 1) / shape.packet_bytes;
    const uint64_t turnaround = (uint64_t(timing.latency_us) + timing.resubmit_us) * 1000 * units_per_ns;
    const uint64_t transfers = std::max<uint64_t>(64, 200000 / packets);

    // ready[i]: when slot i of the ring is pending again; the oldest goes first.
    uint64_t ready_at[64] = {};
    uint64_t now = 0; // start of the next free slot
    uint64_t first_done = 0;
    uint64_t counted = 0;
    const uint64_t warm = transfers / 4;
    for (uint64_t t = 0; t < transfers; ++t) {
        uint64_t &ready = ready_at[t % pending];
        if (ready > now) {
            // The bus idles until the transfer is back; it resumes at the next slot boundary.
            now = (ready + slot - 1) / slot * slot;
        }
        uint64_t last_packet_end = now + packets * slot;
        now = last_packet_end;
        ready = last_packet_end + turnaround;
        if (t == warm) {
            first_done = last_packet_end;
        } else if (t > warm) {
            ++counted;
        }
    }
    double span_ns = double(now - first_done) / double(units_per_ns);
    return span_ns > 0 ? double(counted) * transfer_bytes * 1e3 / span_ns : 0;
}

} // namespace usbsim
