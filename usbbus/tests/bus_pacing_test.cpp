#include "usbbus/bus_pacing.h"

#include <gtest/gtest.h>

namespace {

using usbsim::BusSpeed;
using usbsim::BusTiming;

TEST(BusPacing, BulkLimitsAreThoseOfTheFrameShapes) {
    EXPECT_DOUBLE_EQ(usbsim::bus_bulk_limit_mbps(BusSpeed::Full), 19.0 * 64 / 1000); // 1.216
    EXPECT_DOUBLE_EQ(usbsim::bus_bulk_limit_mbps(BusSpeed::High), 13.0 * 512 / 125); // 53.248
}

// Without turnaround, any client that keeps the endpoint busy gets the whole limit; with it, one
// pending transfer leaves the bus idle for the turnaround after every transfer.
TEST(BusPacing, TurnaroundCostsOnlyTheClientsThatKeepTooFewPending) {
    const double limit = usbsim::bus_bulk_limit_mbps(BusSpeed::High);
    BusTiming none{BusSpeed::High, 0, 0};
    EXPECT_NEAR(usbsim::bus_paced_mbps(none, 4096, 1), limit, limit * 0.01);

    BusTiming slow{BusSpeed::High, 125, 0};
    // 4096 bytes are 8 packets: 8 slots of 125/13 us (76.9 us), then 125 us idle.
    const double one = usbsim::bus_paced_mbps(slow, 4096, 1);
    EXPECT_NEAR(one, 4096.0 / (8 * 125.0 / 13 + 125.0), 1.0);
    // Two pending cover the turnaround once a transfer takes longer than it.
    EXPECT_NEAR(usbsim::bus_paced_mbps(slow, 16384, 2), limit, limit * 0.01);
    EXPECT_LT(usbsim::bus_paced_mbps(slow, 512, 2), usbsim::bus_paced_mbps(slow, 512, 8));
}

TEST(BusPacing, FullSpeedMovesSixtyFourBytePackets) {
    BusTiming timing{BusSpeed::Full, 1000, 0};
    // One 64-byte transfer per slot plus a 1 ms turnaround, slot boundaries every 1/19 ms.
    double got = usbsim::bus_paced_mbps(timing, 64, 1);
    EXPECT_GT(got, 0.055);
    EXPECT_LT(got, 0.065);
    EXPECT_EQ(usbsim::bus_paced_mbps(timing, 0, 1), 0);
    EXPECT_EQ(usbsim::bus_paced_mbps(timing, 64, 0), 0);
}

// A completion that lands on a slot boundary is pending again in time for that slot: at 125 us, a
// microframe, one 512-byte transfer takes one slot in every 14 (1/14 of the limit), and at full
// speed with 1 ms one 64-byte transfer one in every 20.
TEST(BusPacing, ACompletionOnASlotBoundaryTakesThatSlot) {
    const double high = usbsim::bus_bulk_limit_mbps(BusSpeed::High);
    EXPECT_NEAR(usbsim::bus_paced_mbps(BusTiming{BusSpeed::High, 125, 0}, 512, 1), high / 14, high * 1e-9);
    const double full = usbsim::bus_bulk_limit_mbps(BusSpeed::Full);
    EXPECT_NEAR(usbsim::bus_paced_mbps(BusTiming{BusSpeed::Full, 1000, 0}, 64, 1), full / 20, full * 1e-9);
    // Four 512-byte transfers: each back after its own slot and 13 more, so four in 14 slots (the
    // measured span starts and ends inside a group of four, hence the looser bound).
    EXPECT_NEAR(usbsim::bus_paced_mbps(BusTiming{BusSpeed::High, 125, 0}, 512, 4), high * 4 / 14,
                high * 1e-4);
}

} // namespace
