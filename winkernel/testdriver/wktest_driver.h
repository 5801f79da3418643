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
#endif
