// The event word: line states and their changes, pending events, CTS following DSR, PERR never
// kept; when a wait may complete; the receive events the ring gives.
#include "rx_ring_fixture.h"
#include "vcomser_event_rules.h"
#include "vcomser_ring.h"

#include <gtest/gtest.h>

namespace {

TEST(SerialEventRules, LineStateChangesAndPendingEvents) {
    // The read thread's start switches DSR and RLSD on: CTS follows, all three are changes.
    VCOMSER_EVENT_STEP up =
        VCOMSER_NextEventState(SERIAL_EV_BREAK, VCOM_EV_LINK_UP_VALUE, VCOM_EV_LINK_UP_MASK);
    EXPECT_EQ(up.State, SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD);
    EXPECT_EQ(up.Events, SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_BREAK);

    // Raising RXCHAR keeps the line states, reports no change and leaves RXCHAR pending.
    VCOMSER_EVENT_STEP rx = VCOMSER_NextEventState(up.State, SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR);
    EXPECT_EQ(rx.State, up.State | SERIAL_EV_RXCHAR);
    EXPECT_EQ(rx.Events, SERIAL_EV_RXCHAR);

    // A later update of another event still carries the pending one.
    VCOMSER_EVENT_STEP tx = VCOMSER_NextEventState(rx.State, SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY);
    EXPECT_EQ(tx.Events, SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);

    // DSR off takes CTS with it.
    VCOMSER_EVENT_STEP down = VCOMSER_NextEventState(tx.State, 0, SERIAL_EV_DSR);
    EXPECT_EQ(down.State & (SERIAL_EV_DSR | SERIAL_EV_CTS), 0);
    EXPECT_EQ(down.Events & (SERIAL_EV_DSR | SERIAL_EV_CTS), SERIAL_EV_DSR | SERIAL_EV_CTS);

    // CTS cannot be set on its own, and mask 0 changes nothing.
    EXPECT_EQ(VCOMSER_NextEventState(0, SERIAL_EV_CTS, SERIAL_EV_CTS).State, 0);
    VCOMSER_EVENT_STEP none = VCOMSER_NextEventState(tx.State, 0xFFFF, 0);
    EXPECT_EQ(none.State, tx.State);
    EXPECT_EQ(none.Events, SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
}

TEST(SerialEventRules, ParityErrorIsNeverKeptNorDelivered) {
    VCOMSER_EVENT_STEP step = VCOMSER_NextEventState(0, 0xFFFF, 0xFFFF);
    EXPECT_EQ(step.State & SERIAL_EV_PERR, 0);
    EXPECT_EQ(step.Events & SERIAL_EV_PERR, 0);
    EXPECT_NE(step.Events & SERIAL_EV_RX80FULL, 0);
}

TEST(SerialEventRules, WhenAWaitMayComplete) {
    EXPECT_TRUE(VCOMSER_WaitMayComplete(0, SERIAL_EV_RXCHAR, 0)) << "mask 0 completes with what there is";
    EXPECT_TRUE(VCOMSER_WaitMayComplete(SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR));
    EXPECT_FALSE(VCOMSER_WaitMayComplete(SERIAL_EV_TXEMPTY, SERIAL_EV_RXCHAR, SERIAL_EV_TXEMPTY));
    EXPECT_EQ(
        VCOMSER_StateAfterDelivery(SERIAL_EV_DSR | SERIAL_EV_CTS | SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL),
        SERIAL_EV_DSR | SERIAL_EV_CTS);
}

TEST(SerialEventRules, RingEventsFollowTheMaskAndTheEventCharacter) {
    RxRingFixture r(16);
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, 0xFFFF, 0x7E), 0) << "empty ring";
    r.fill(2, {0x41, 0x7E, 0x42});
    const ULONG both = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, both, 0), SERIAL_EV_RXCHAR) << "no event character: no RXFLAG";
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, both, 0x7E), SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG);
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, SERIAL_EV_RXFLAG, 0x7E), SERIAL_EV_RXFLAG);
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, SERIAL_EV_TXEMPTY, 0x7E), 0);

    // Across the end of the ring, on either side of the wrap; a stale byte outside is not seen.
    r.fill(14, {0x01, 0x7E, 0x02});
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, SERIAL_EV_RXFLAG, 0x7E), SERIAL_EV_RXFLAG);
    r.fill(14, {0x01, 0x02, 0x7E});
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, SERIAL_EV_RXFLAG, 0x7E), SERIAL_EV_RXFLAG);
    r.storage.assign(r.storage.size(), 0);
    r.storage[8] = 0x7E;
    r.fill(14, {0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, SERIAL_EV_RXFLAG, 0x7E), 0);
    // A full ring: write position equal to the read position, not flagged empty.
    r.storage.assign(r.storage.size(), 0);
    r.fill(5, std::vector<UCHAR>(16, 0x00));
    r.storage[4] = 0x7E;
    EXPECT_EQ(VCOMSER_RingEvents(&r.ring, SERIAL_EV_RXFLAG, 0x7E), SERIAL_EV_RXFLAG);
}

TEST(SerialEventRules, WaitRequestChecksInOrder) {
    struct Case {
        BOOLEAN SurpriseStopped, Running, HasBuffer;
        ULONG OutputLength;
        NTSTATUS Expected;
        const char *What;
    };
    const Case cases[] = {
        {FALSE, TRUE, TRUE, 4, STATUS_SUCCESS, "a running device, a buffer of 4"},
        {FALSE, TRUE, FALSE, 4, STATUS_INVALID_PARAMETER, "no buffer"},
        {FALSE, TRUE, TRUE, 3, STATUS_BUFFER_TOO_SMALL, "a short buffer"},
        {FALSE, FALSE, FALSE, 3, STATUS_INVALID_PARAMETER, "buffer before running"},
        {FALSE, FALSE, TRUE, 4, STATUS_DELETE_PENDING, "not running"},
        {TRUE, FALSE, FALSE, 0, STATUS_DELETE_PENDING, "removal first"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VCOMSER_WaitRequestStatus(c.SurpriseStopped, c.Running, c.HasBuffer, c.OutputLength),
                  c.Expected)
            << c.What;
}

} // namespace
