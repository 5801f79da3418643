// When bulk-request reception keeps going and when a paused one may resume.
#pragma once

#include "usbcomm_events.h"
#include "usbcomm_ring.h"

// Reception with the driver's own bulk request re-arms only while the ring is less than half
// full, and a paused one resumes once a read has brought it below half full again.
inline bool ReceptionBelowPauseLevel(const USBCOMM_RING *Ring) {
    return RingFillPercent(Ring) < USBCOMM_READ_PAUSE_PERCENT;
}
