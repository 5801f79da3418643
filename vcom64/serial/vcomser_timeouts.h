// Time-out rules of reads and writes: what a read that cannot be satisfied at once does under
// the port's read time-out mode, how long a write may take, and how many finished reads wait
// before the interrupt service thread is woken. Plain functions; nothing here calls the kernel.
#pragma once

#include "vcom_device.h"

// What a read that is not satisfied at once does.
typedef enum _VCOM_READ_WAIT_KIND {
    VcomReadWaitUntilSatisfied = 0, // no timer: waits until satisfied, cancelled or purged
    VcomReadCompleteNow = 1,        // completes at once with what was copied
    VcomReadWaitTimer = 2,          // one timer of TimeoutMs (0: no timer at all)
    VcomReadWaitInterval = 3,       // interval only: a timer of IntervalMs once bytes were copied
} VCOM_READ_WAIT_KIND;

typedef struct _VCOM_READ_WAIT_PLAN {
    VCOM_READ_WAIT_KIND Kind;
    ULONG TimeoutMs;     // VcomReadWaitTimer: the due time
    ULONG IntervalMs;    // interval modes: the interval every later copy re-arms
    UCHAR IntervalArmed; // the timer already stands for the interval (mode 17)
    UCHAR FirstByteWait; // completes as soon as any byte was copied (mode 5)
} VCOM_READ_WAIT_PLAN;

// The plan for a read under ReadTimeoutMode Mode, with Remaining bytes still missing and Copied
// bytes already copied. Multiplier x Remaining + Constant is 32-bit arithmetic, as configured.
VCOM_READ_WAIT_PLAN VCOMSER_PlanReadWait(UCHAR Mode, const SERIAL_TIMEOUTS *Timeouts, ULONG Remaining,
                                         ULONG Copied);

// Whether an interval time-out of IntervalMs can run at all (0 and MAXULONG cannot).
BOOLEAN VCOMSER_IntervalUsable(ULONG IntervalMs);

// The write total time-out for Remaining bytes; 0 means none.
ULONG VCOMSER_WriteTimeoutMs(const SERIAL_TIMEOUTS *Timeouts, ULONG Remaining);

// Finished reads that may wait on ReadDoneList before the interrupt service thread is woken,
// for ReadCount reads admitted and not yet completed.
LONG VCOMSER_ReadBatchLimit(LONG ReadCount);
