// Where a step failed, for a maintainer with a debugger attached: the platform's debug print,
// compiled in only in a debug build (DBG), as KdPrint is, so a release image carries none of it.
#pragma once

#include "usbcomm_device.h"

inline void TraceFailure(const char *Step, NTSTATUS Status) {
    UNREFERENCED_PARAMETER(Step);
    UNREFERENCED_PARAMETER(Status);
    KdPrint(("tallicom: %s failed with 0x%08lX\n", Step, (unsigned long)Status));
}
