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
double bus_paced_mbps(const BusTiming &timing, uint32_t transfer_bytes, uint32_t pending) {
    if (transfer_bytes == 0 || pending == 0 || pending > 64) {
        return 0;
    }
    BusFrameShape shape = bus_frame_shape(timing.speed);
    const double slot_ns = double(shape.frame_ns) / shape.packets_per_frame;
    const uint32_t packets = (transfer_bytes + shape.packet_bytes - 1) / shape.packet_bytes;
    const double turnaround_ns = (double(timing.latency_us) + timing.resubmit_us) * 1e3;
    const uint64_t transfers = std::max<uint64_t>(64, 200000 / packets);

    // ready_ns[i]: when slot i of the ring is pending again; the oldest goes first.
    double ready_ns[64] = {};
    double now_ns = 0; // start of the next free slot
    double first_done_ns = -1;
    uint64_t counted = 0;
    const uint64_t warm = transfers / 4;
    for (uint64_t t = 0; t < transfers; ++t) {
        double &ready = ready_ns[t % pending];
        if (ready > now_ns) {
            // The bus idles until the transfer is back; it resumes at the next slot boundary.
            now_ns = slot_ns * static_cast<double>(static_cast<uint64_t>((ready + slot_ns - 1e-9) / slot_ns));
        }
        double last_packet_end = now_ns + packets * slot_ns;
        now_ns = last_packet_end;
        ready = last_packet_end + turnaround_ns;
        if (t == warm) {
            first_done_ns = last_packet_end;
        } else if (t > warm) {
            ++counted;
        }
    }
    double span_ns = now_ns - first_done_ns;
    return span_ns > 0 ? double(counted) * transfer_bytes * 1e3 / span_ns : 0;
}

} // namespace usbsim
