// The interface of the wktest loopback driver: its device control codes and statistics record.
#pragma once

#include "kernel_api.h"

#define IOCTL_WKTEST_GET_STATS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _WKTEST_STATS {
    ULONG ReadsQueued;
    ULONG ReadsCompleted;
    ULONG ReadsCancelled;
    ULONG BytesWritten;
} WKTEST_STATS, *PWKTEST_STATS;

#ifndef FT_REAL_KERNEL
// On the stand-in the driver's DriverEntry carries this name, so that it can share a test
// program with other drivers.
extern "C" NTSTATUS WkTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// How the driver handles power requests, so that the stand-in's power checks can be shown firing:
// correctly; passing them down with IoCallDriver; never calling PoStartNextPowerIrp; or holding
// each device set-power request until WkTestReleaseHeldPower passes it on.
typedef enum _WKTEST_POWER_MODE {
    WkTestPowerCorrect,
    WkTestPowerWithIoCallDriver,
    WkTestPowerWithoutStartNext,
    WkTestPowerHoldDeviceSet,
} WKTEST_POWER_MODE;
extern "C" void WkTestSetPowerMode(WKTEST_POWER_MODE Mode);
// Power requests the driver's dispatch routine has seen since the mode was set.
extern "C" LONG WkTestPowerDispatches(void);
// Starts the next power request and passes the held one down; FALSE when none is held.
extern "C" BOOLEAN WkTestReleaseHeldPower(void);
#endif
