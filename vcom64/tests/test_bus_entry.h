// The entry of a bus driver a test or a fuzz target makes of its own: every major function goes
// to one dispatch routine, and unloading has nothing to give back unless the bus says otherwise.
#pragma once

#include "kernel_api.h"

namespace vcomtest {

inline VOID NothingToUnload(PDRIVER_OBJECT) {}

template <PDRIVER_DISPATCH Dispatch, PDRIVER_UNLOAD Unload = NothingToUnload>
NTSTATUS OneRoutineBusEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        DriverObject->MajorFunction[major] = Dispatch;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

} // namespace vcomtest
