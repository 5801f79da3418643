// The driver's own clock for the deadlines it keeps (a read's total time-out while an interval
// timer runs), and due times for the node timers.
#pragma once

#include "kernel_api.h"

// Milliseconds since an arbitrary start, never going back: the performance counter, which is a
// function at every level on each host that runs the driver.
ULONGLONG VCOMSER_NowMs(VOID);

// The relative due time of a timer Ms milliseconds away, kept within what KeSetTimer takes.
LARGE_INTEGER VCOMSER_RelativeDue(ULONGLONG Ms);
