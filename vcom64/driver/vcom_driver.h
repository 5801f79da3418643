// What brevicom holds once for all its devices: the slot table of dispatch threads, the reaper
// that stops a removed device's dispatch thread, and the defaults handed to each new device.
#pragma once

#include "vcom_device.h"

// Pool tag of every allocation of the driver: the bytes "eMxK" in memory order.
#define VCOM_POOL_TAG ((ULONG)'e' | ((ULONG)'M' << 8) | ((ULONG)'x' << 16) | ((ULONG)'K' << 24))

enum { VCOM_SLOT_COUNT = 2048 };

// One dispatch thread's registration; index = SlotIndex of the owning device.
typedef struct _DISPATCH_SLOT {
    UCHAR InUse;
    KEVENT RequestEvent;
    KEVENT ReadRecoveryEvent;
    KEVENT WriteRecoveryEvent;
    KEVENT StartServicesEvent;
    KEVENT ResumeEvent;
    KEVENT ResumeDoneEvent;
    KEVENT PowerRetryEvent;
    UCHAR ReapRequested;
    KEVENT TerminateEvent;
    KEVENT TerminatedEvent;
    HANDLE ThreadHandle;
    PVOID ThreadObject;
} DISPATCH_SLOT, *PDISPATCH_SLOT;

typedef struct _VCOM_DRIVER_STATE {
    UCHAR TraceEnabled;
    KSPIN_LOCK SlotTableLock; // InUse and ReapRequested of every slot
    PDISPATCH_SLOT SlotTable;
    PVOID ReaperWake[2]; // ReapEvent, UnloadEvent
    KEVENT ReapEvent;
    KEVENT ReaperStartedEvent;
    KEVENT UnloadEvent;
    KEVENT ReaperExitedEvent;
    UCHAR ReaperStartOk;
    HANDLE ReaperHandle;
    PVOID ReaperThread;
    volatile LONG DeviceCounter;
    VCOM_CREATION_DEFAULTS CreationDefaults;
} VCOM_DRIVER_STATE, *PVCOM_DRIVER_STATE;

extern VCOM_DRIVER_STATE VcomDriver;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID VCOMDRV_Unload(PDRIVER_OBJECT DriverObject);

NTSTATUS VCOMDRV_StartReaper();
VOID VCOMDRV_ReaperThread(PVOID Context);
NTSTATUS VCOMDRV_StopSlotThread(LONG SlotIndex);
LONG VCOMDRV_AllocSlot();
VOID VCOMDRV_ReleaseSlot(LONG SlotIndex);

// Fills CreationDefaults with the values every add-device call starts from.
VOID VCOMDRV_SetCreationDefaults();

// The slot of a device, or none when it has no slot.
PDISPATCH_SLOT VCOMDRV_Slot(LONG SlotIndex);
