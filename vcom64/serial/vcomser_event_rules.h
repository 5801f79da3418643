// The port's event and line-state word and the rules for raising and delivering events.
//
// EventState holds the line states (CTS, DSR, RLSD, BREAK, ERR, RING: a change of any is an event)
// and the raised events not yet delivered to a wait (RXCHAR, RXFLAG, TXEMPTY, RX80FULL, ...).
// The kernel side (locks, the pending wait, completion) is in the driver; these are the rules. The
// receive events the ring's bytes raise are the ring's (vcomser_ring.h).
#pragma once

#include "kernel_api.h"

enum : USHORT {
    VCOM_EV_LINE_STATES = 0x01F8,    // CTS DSR RLSD BREAK ERR RING
    VCOM_EV_PENDING_EVENTS = 0xFE07, // RXCHAR RXFLAG TXEMPTY RX80FULL and the bits above
    VCOM_EV_NEVER_KEPT = SERIAL_EV_PERR,
    // What the read thread's start switches on (DSR, RLSD; CTS follows DSR), and what it covers
    // (BREAK and RING are cleared at the same time).
    VCOM_EV_LINK_UP_VALUE = SERIAL_EV_DSR | SERIAL_EV_RLSD,
    VCOM_EV_LINK_UP_MASK = SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_RING,
    // Line states re-reported after an open: all but ERR, and CTS, which follows DSR.
    VCOM_EV_REPORTED_STATES = 0xFF77,
};

typedef struct _VCOMSER_EVENT_STEP {
    USHORT State;  // the new EventState
    USHORT Events; // line-state changes and the pending events
} VCOMSER_EVENT_STEP;

// Bits of Value under Mask replace those of Old; CTS then follows DSR; PERR is never kept.
VCOMSER_EVENT_STEP VCOMSER_NextEventState(USHORT Old, USHORT Value, USHORT Mask);

// Whether an update may complete the pending wait: a call with mask 0 always may, others when
// their events meet the wait mask.
BOOLEAN VCOMSER_WaitMayComplete(USHORT Mask, ULONG WaitMask, USHORT Events);

// What delivering a wait leaves in EventState: the line states; the pending events are consumed.
inline USHORT VCOMSER_StateAfterDelivery(USHORT State) {
    return static_cast<USHORT>(State & VCOM_EV_LINE_STATES);
}

// The checks a wait-on-mask request passes before it is parked, in order; STATUS_SUCCESS when it
// may be parked as far as its shape and the device go (the wait mask and an earlier wait are
// judged under EventLock). SurpriseStopped and Running are the device's state as the request
// found it.
NTSTATUS VCOMSER_WaitRequestStatus(BOOLEAN SurpriseStopped, BOOLEAN Running, BOOLEAN HasBuffer,
                                   ULONG OutputLength);
