// Decides how long reads and writes may wait: the read wait plan per time-out mode, the write
// time-out, and how many finished reads wait before the service thread is woken.
#include "vcomser_timeouts.h"

namespace {

constexpr ULONG kMax = 0xFFFFFFFF;

// At most 0xFFFFFFFF x 0xFFFFFFFF + 0xFFFFFFFF, which a 64-bit value holds.
ULONGLONG TotalMs(ULONG Multiplier, ULONG Constant, ULONG Bytes) {
    return static_cast<ULONGLONG>(Multiplier) * Bytes + Constant;
}

} // namespace

VCOM_READ_WAIT_PLAN VCOMSER_PlanReadWait(UCHAR Mode, const SERIAL_TIMEOUTS *Timeouts, ULONG Length,
                                         ULONG Copied) {
    VCOM_READ_WAIT_PLAN plan = {};
    plan.Kind = VcomReadWaitUntilSatisfied;
    ULONG interval = Timeouts->ReadIntervalTimeout;
    ULONG multiplier = Timeouts->ReadTotalTimeoutMultiplier;
    ULONG constant = Timeouts->ReadTotalTimeoutConstant;
    switch (Mode) {
    case 3:
    case 8:
        plan.Kind = VcomReadWaitTimer;
        plan.TimeoutMs = TotalMs(multiplier, constant, Length);
        break;
    case 4:
    case 6:
        plan.Kind = VcomReadCompleteNow;
        break;
    case 5:
        if (Copied > 0) {
            plan.Kind = VcomReadCompleteNow;
        } else {
            plan.Kind = VcomReadWaitTimer;
            plan.TimeoutMs = constant;
            plan.FirstByteWait = 1;
        }
        break;
    case 9:
    case 16:
        plan.Kind = VcomReadWaitInterval;
        plan.IntervalMs = interval;
        break;
    case 17:
        plan.Kind = VcomReadWaitTimer;
        plan.TotalMs = TotalMs(multiplier, constant, Length);
        plan.TimeoutMs = plan.TotalMs;
        if (Copied > 0 && interval < plan.TotalMs)
            plan.TimeoutMs = interval;
        plan.IntervalMs = interval;
        plan.IntervalArmed = 1;
        break;
    default: // 0, 1, 2, 7
        break;
    }
    return plan;
}

BOOLEAN VCOMSER_IntervalUsable(ULONG IntervalMs) {
    return IntervalMs != 0 && IntervalMs != kMax;
}

ULONGLONG VCOMSER_WriteTimeoutMs(const SERIAL_TIMEOUTS *Timeouts, ULONG Remaining) {
    return TotalMs(Timeouts->WriteTotalTimeoutMultiplier, Timeouts->WriteTotalTimeoutConstant, Remaining);
}

LONG VCOMSER_ReadBatchLimit(LONG ReadCount) {
    if (ReadCount <= 50)
        return 3;
    if (ReadCount <= 100)
        return ReadCount - 50 < 3 ? 3 : ReadCount - 50;
    return ReadCount / 2;
}
