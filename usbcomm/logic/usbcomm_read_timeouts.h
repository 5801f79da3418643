// The port's read time-out rules, decided without the framework.
//
// They differ on purpose from the platform's published serial contract: a read never completes
// empty at once (interval MAXULONG with zero totals waits for a first byte), and both deadlines
// are computed afresh from "now" each time the read service finds the current read unfinished,
// so they move whenever data arrive. Times are system times in 100 ns units.
#pragma once

#include <stdint.h>

#define USBCOMM_MAXULONG 0xFFFFFFFFu
#define USBCOMM_NEVER INT64_C(0x7FFFFFFFFFFFFFFF)
#define USBCOMM_UNITS_PER_MS INT64_C(10000)

// The three read fields of the port's time-outs, in milliseconds.
typedef struct _USBCOMM_READ_TIMEOUTS {
    uint32_t Interval;
    uint32_t Multiplier;
    uint32_t Constant;
} USBCOMM_READ_TIMEOUTS;

typedef struct _USBCOMM_READ_DEADLINES {
    int64_t Interval; // USBCOMM_NEVER: no interval time-out
    int64_t Total;    // USBCOMM_NEVER: no total time-out
} USBCOMM_READ_DEADLINES;

// The read ends with what it has now: interval MAXULONG with zero totals (at once, with what is
// there, nothing included), or interval and multiplier MAXULONG with a constant strictly between 0
// and MAXULONG once it has at least one byte.
bool ReadEndsWithFirstBytes(const USBCOMM_READ_TIMEOUTS *Timeouts, uint32_t Copied);

// The deadlines of a read of Length bytes that holds Copied bytes, computed at Now. The interval
// time-out starts only after the first byte; the products wrap in 32 bits.
USBCOMM_READ_DEADLINES ComputeReadDeadlines(const USBCOMM_READ_TIMEOUTS *Timeouts, uint32_t Length,
                                            uint32_t Copied, int64_t Now);

// A deadline has passed (signed comparisons; a deadline equal to Now has not).
bool ReadDeadlinePassed(const USBCOMM_READ_DEADLINES *Deadlines, int64_t Now);

// Milliseconds a write of Length bytes may take to be sent (wraps in 32 bits); 0: no time-out.
uint32_t WriteSendTimeoutMs(uint32_t Multiplier, uint32_t Constant, uint32_t Length);
