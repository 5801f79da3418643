// How a real bus paces bulk transfers, as plain arithmetic over a plain record: full speed moves
// up to 19 bulk packets of 64 bytes in each 1 ms frame, high speed up to 13 bulk packets of 512
// bytes in each 125 us microframe. A transfer's packets go in the bus's slots while it is
// pending; its completion is reported `latency_us` after its last packet, and the client needs
// `resubmit_us` more to hand it back. How many transfers a client keeps pending, and of what size,
// then decides how much of the bus it gets.
#pragma once

#include <cstdint>

namespace usbsim {

enum class BusSpeed : uint8_t { Full, High };

struct BusTiming {
    BusSpeed speed = BusSpeed::High;
    uint32_t latency_us = 0;  // last packet to completion seen by the client
    uint32_t resubmit_us = 0; // completion seen to the transfer pending again
};

struct BusFrameShape {
    uint32_t frame_ns;          // length of a (micro)frame
    uint32_t packets_per_frame; // bulk packets one endpoint can move in it
    uint32_t packet_bytes;      // largest bulk packet
};

constexpr BusFrameShape bus_frame_shape(BusSpeed speed) {
    return speed == BusSpeed::Full ? BusFrameShape{1000000, 19, 64} : BusFrameShape{125000, 13, 512};
}
// The bus's bulk limit in 10^6 bytes per second (about 1.2 at full speed, 53 at high speed).
double bus_bulk_limit_mbps(BusSpeed speed);
// Bytes per second a client gets that keeps `pending` transfers of `transfer_bytes` each queued
// on one endpoint (at most 64) and hands each back as soon as it completes, in the steady state.
double bus_paced_mbps(const BusTiming &timing, uint32_t transfer_bytes, uint32_t pending);

} // namespace usbsim
