#include "usbcomm_read_timeouts.h"

bool ReadEndsWithFirstBytes(const USBCOMM_READ_TIMEOUTS *Timeouts, uint32_t Copied) {
    if (Timeouts->Interval != USBCOMM_MAXULONG) {
        return false;
    }
    // The platform's non-blocking read: at once with what is there, nothing included.
    if (Timeouts->Multiplier == 0 && Timeouts->Constant == 0) {
        return true;
    }
    if (Copied == 0) {
        return false;
    }
    return Timeouts->Multiplier == USBCOMM_MAXULONG && Timeouts->Constant > 0 &&
           Timeouts->Constant < USBCOMM_MAXULONG;
}

USBCOMM_READ_DEADLINES ComputeReadDeadlines(const USBCOMM_READ_TIMEOUTS *Timeouts, uint32_t Length,
                                            uint32_t Copied, int64_t Now) {
    uint32_t interval = Timeouts->Interval;
    // In 64 bits: a large multiplier times the length must not wrap to a short deadline.
    uint64_t total = Timeouts->Multiplier == USBCOMM_MAXULONG
                         ? Timeouts->Constant
                         : (uint64_t)Length * Timeouts->Multiplier + Timeouts->Constant;
    if (Timeouts->Interval == USBCOMM_MAXULONG && Timeouts->Multiplier == 0 && Timeouts->Constant == 0) {
        interval = 0;
        total = 0;
    }
    if (Copied == 0) {
        interval = 0;
    }
    USBCOMM_READ_DEADLINES deadlines;
    deadlines.Interval = interval != 0 ? Now + (int64_t)interval * USBCOMM_UNITS_PER_MS : USBCOMM_NEVER;
    // A total past what the clock can count (hundreds of thousands of years) is no deadline.
    const bool countable = total <= (uint64_t)((INT64_MAX - Now) / USBCOMM_UNITS_PER_MS);
    deadlines.Total = total != 0 && countable ? Now + (int64_t)total * USBCOMM_UNITS_PER_MS : USBCOMM_NEVER;
    return deadlines;
}

bool ReadDeadlinePassed(const USBCOMM_READ_DEADLINES *Deadlines, int64_t Now) {
    return Deadlines->Interval < Now || Deadlines->Total < Now;
}

uint32_t WriteSendTimeoutMs(uint32_t Multiplier, uint32_t Constant, uint32_t Length) {
    return Multiplier * Length + Constant;
}
