// What one received transfer does to the receive ring, decided without the framework, and when
// bulk-request reception keeps going and when a paused one may resume.
//
// Reception never waits for room: bytes that do not fit are dropped and only counted. The
// framework layer applies the outcome to the device's counters, connect state and events under
// the device's lock, and then always wakes the read service (also for an empty transfer).
#pragma once

#include <stdint.h>

#include "usbcomm_events.h"
#include "usbcomm_ring.h"

typedef struct _USBCOMM_RX_OUTCOME {
    uint32_t Stored;  // bytes put into the ring (ReceivedCount, AmountInInQueue)
    uint32_t Dropped; // bytes that found the ring full (BufferOverrunErrorCount)
    uint32_t Events;  // USBCOMM_EV_* bits to note
    bool ConnectSeen; // the connect keyword started at a stored byte
} USBCOMM_RX_OUTCOME;

// Stores Length bytes of Data in Ring. EventChar 0 means no event character. Once the ring is
// full, the byte that did not fit and every later byte of the transfer are dropped unexamined.
USBCOMM_RX_OUTCOME StoreChunkInRing(USBCOMM_RING *Ring, const uint8_t *Data, uint32_t Length,
                                    uint8_t EventChar);

// Reception with the driver's own bulk request re-arms only while the ring is less than half
// full, and a paused one resumes once a read has brought it below half full again.
inline bool ReceptionBelowPauseLevel(const USBCOMM_RING *Ring) {
    return RingFillPercent(Ring) < USBCOMM_READ_PAUSE_PERCENT;
}
