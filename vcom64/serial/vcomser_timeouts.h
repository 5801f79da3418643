// Time-out rules of reads and writes: what a read that cannot be satisfied at once does under
// the port's read time-out mode, how long a write may take, and how many finished reads wait
// before the interrupt service thread is woken. Plain functions; nothing here calls the kernel.
#pragma once

#include "kernel_api.h"

// What a read that is not satisfied at once does.
typedef enum _VCOM_READ_WAIT_KIND {
    VcomReadWaitUntilSatisfied = 0, // no timer: waits until satisfied, cancelled or purged
    VcomReadCompleteNow = 1,        // completes at once with what was copied
    VcomReadWaitTimer = 2,          // one timer of TimeoutMs (0: no timer at all)
    VcomReadWaitInterval = 3,       // interval only: a timer of IntervalMs once bytes were copied
} VCOM_READ_WAIT_KIND;

typedef struct _VCOM_READ_WAIT_PLAN {
    VCOM_READ_WAIT_KIND Kind;
    ULONGLONG TimeoutMs; // VcomReadWaitTimer: the due time
    ULONGLONG TotalMs;   // mode 17: the whole read's total time-out, which the interval never
                         // outlasts (0: none)
    ULONG IntervalMs;    // interval modes: the interval every later copy re-arms
    UCHAR IntervalArmed; // the timer already stands for the interval (mode 17)
    UCHAR FirstByteWait; // completes as soon as any byte was copied (mode 5)
} VCOM_READ_WAIT_PLAN;

// The plan for a read of Length bytes under ReadTimeoutMode Mode, with Copied bytes already
// copied. A total time-out is Multiplier x Length + Constant, counted from the read's start
// whatever was copied at once, in 64 bits: no configuration wraps it to a short one.
VCOM_READ_WAIT_PLAN VCOMSER_PlanReadWait(UCHAR Mode, const SERIAL_TIMEOUTS *Timeouts, ULONG Length,
                                         ULONG Copied);

// Whether an interval time-out of IntervalMs can run at all (0 and MAXULONG cannot).
BOOLEAN VCOMSER_IntervalUsable(ULONG IntervalMs);

// The write total time-out for Remaining bytes, in 64 bits; 0 means none.
ULONGLONG VCOMSER_WriteTimeoutMs(const SERIAL_TIMEOUTS *Timeouts, ULONG Remaining);

// Finished reads that may wait on ReadDoneList before the interrupt service thread is woken,
// for ReadCount reads admitted and not yet completed.
LONG VCOMSER_ReadBatchLimit(LONG ReadCount);
