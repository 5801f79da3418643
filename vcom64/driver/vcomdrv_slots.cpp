// The slot table of dispatch threads and the reaper.
//
// A device's dispatch thread processes the removal of its own device and so cannot wait for its
// own end. The removal only marks the slot; the reaper, the only thread that waits for dispatch
// threads to end, stops the thread afterwards and frees the slot.
#include "kernel_api.h"

#include "vcom_driver.h"
#include "vcomdev.h"

namespace {

enum ReaperObject : ULONG { kReap = 0, kUnload = 1, kReaperObjects = 2 };

VOID FreeSlotTable() {
    if (VcomDriver.SlotTable != NULL)
        ExFreePoolWithTag(VcomDriver.SlotTable, VCOM_POOL_TAG);
    VcomDriver.SlotTable = NULL;
}

VOID InitializeSlots() {
    KeInitializeSpinLock(&VcomDriver.SlotTableLock);
    for (LONG i = 0; i < VCOM_SLOT_COUNT; ++i) {
        DISPATCH_SLOT &slot = VcomDriver.SlotTable[i];
        slot.InUse = 0;
        slot.ReapRequested = 0;
        KEVENT *const events[] = {&slot.RequestEvent,       &slot.ReadRecoveryEvent, &slot.WriteRecoveryEvent,
                                  &slot.StartServicesEvent, &slot.ResumeEvent,       &slot.ResumeDoneEvent,
                                  &slot.PowerRetryEvent,    &slot.TerminateEvent,    &slot.TerminatedEvent};
        for (KEVENT *event : events)
            KeInitializeEvent(event, NotificationEvent, FALSE);
        slot.ThreadHandle = NULL;
        slot.ThreadObject = NULL;
    }
}

// Stops the dispatch thread of every slot marked for reaping, in index order.
VOID Sweep() {
    for (LONG i = 0; i < VCOM_SLOT_COUNT; ++i) {
        KIRQL irql = VCOMDEV_Lock(&VcomDriver.SlotTableLock);
        UCHAR reap = VcomDriver.SlotTable[i].ReapRequested;
        VCOMDEV_Unlock(&VcomDriver.SlotTableLock, irql);
        if (reap == 1)
            VCOMDRV_StopSlotThread(i);
    }
}

} // namespace

PDISPATCH_SLOT VCOMDRV_Slot(LONG SlotIndex) {
    if (VcomDriver.SlotTable == NULL || SlotIndex < 0 || SlotIndex >= VCOM_SLOT_COUNT)
        return NULL;
    return &VcomDriver.SlotTable[SlotIndex];
}

NTSTATUS VCOMDRV_StartReaper() {
    if (VcomDriver.SlotTable == NULL) {
        VcomDriver.SlotTable = static_cast<PDISPATCH_SLOT>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(DISPATCH_SLOT) * VCOM_SLOT_COUNT, VCOM_POOL_TAG));
        if (VcomDriver.SlotTable == NULL)
            return STATUS_UNSUCCESSFUL;
    }
    if (VcomDriver.ReaperHandle != NULL || VcomDriver.ReaperThread != NULL)
        return STATUS_SUCCESS;

    InitializeSlots();
    KeInitializeEvent(&VcomDriver.ReapEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&VcomDriver.ReaperStartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&VcomDriver.UnloadEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&VcomDriver.ReaperExitedEvent, NotificationEvent, FALSE);
    VcomDriver.ReaperWake[kReap] = &VcomDriver.ReapEvent;
    VcomDriver.ReaperWake[kUnload] = &VcomDriver.UnloadEvent;

    // Without the object the handle stays, so unload can still stop the reaper.
    NTSTATUS status =
        VCOMDEV_StartThread(VCOMDRV_ReaperThread, NULL, &VcomDriver.ReaperStartedEvent,
                            &VcomDriver.ReaperStartOk, &VcomDriver.ReaperHandle, &VcomDriver.ReaperThread);
    if (!NT_SUCCESS(status)) {
        FreeSlotTable();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

VOID VCOMDRV_ReaperThread(PVOID Context) {
    (void)Context;
    auto *waitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * kReaperObjects, VCOM_POOL_TAG));
    if (waitBlocks == NULL) {
        VCOMDEV_FailThreadStart(&VcomDriver.ReaperStartOk, &VcomDriver.ReaperStartedEvent, STATUS_NO_MEMORY);
        return;
    }
    KeSetEvent(&VcomDriver.ReaperStartedEvent, IO_NO_INCREMENT, FALSE);
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(kReaperObjects, VcomDriver.ReaperWake, WaitAny, Executive,
                                                   KernelMode, FALSE, NULL, waitBlocks);
        if (status == STATUS_WAIT_0 + kReap) {
            KeClearEvent(&VcomDriver.ReapEvent);
            Sweep();
        } else if (status == STATUS_WAIT_0 + kUnload) {
            KeClearEvent(&VcomDriver.UnloadEvent);
            Sweep();
            ExFreePoolWithTag(waitBlocks, VCOM_POOL_TAG);
            KeSetEvent(&VcomDriver.ReaperExitedEvent, IO_NO_INCREMENT, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
    }
}

NTSTATUS VCOMDRV_StopSlotThread(LONG SlotIndex) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    PDISPATCH_SLOT slot = VCOMDRV_Slot(SlotIndex);
    if (slot == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (slot->ThreadHandle != NULL || slot->ThreadObject != NULL) {
        KeClearEvent(&slot->TerminatedEvent);
        KeSetEvent(&slot->TerminateEvent, IO_NO_INCREMENT, FALSE);
        if (slot->ThreadObject != NULL) {
            status = KeWaitForSingleObject(slot->ThreadObject, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(slot->ThreadObject);
            slot->ThreadObject = NULL;
        } else {
            status = KeWaitForSingleObject(&slot->TerminatedEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&slot->TerminateEvent);
        KeClearEvent(&slot->TerminatedEvent);
        if (slot->ThreadHandle != NULL) {
            ZwClose(slot->ThreadHandle);
            slot->ThreadHandle = NULL;
        }
    }
    KIRQL irql = VCOMDEV_Lock(&VcomDriver.SlotTableLock);
    slot->InUse = 0;
    slot->ReapRequested = 0;
    VCOMDEV_Unlock(&VcomDriver.SlotTableLock, irql);
    return status;
}

LONG VCOMDRV_AllocSlot() {
    if (VcomDriver.SlotTable == NULL)
        return -1;
    LONG found = -1;
    KIRQL irql = VCOMDEV_Lock(&VcomDriver.SlotTableLock);
    for (LONG i = 0; i < VCOM_SLOT_COUNT; ++i) {
        if (VcomDriver.SlotTable[i].InUse == 0) {
            VcomDriver.SlotTable[i].InUse = 1;
            found = i;
            break;
        }
    }
    VCOMDEV_Unlock(&VcomDriver.SlotTableLock, irql);
    return found;
}

VOID VCOMDRV_ReleaseSlot(LONG SlotIndex) {
    if (VCOMDRV_Slot(SlotIndex) == NULL)
        return;
    KIRQL irql = VCOMDEV_Lock(&VcomDriver.SlotTableLock);
    VcomDriver.SlotTable[SlotIndex].ReapRequested = 1;
    VCOMDEV_Unlock(&VcomDriver.SlotTableLock, irql);
    KeSetEvent(&VcomDriver.ReapEvent, IO_NO_INCREMENT, FALSE);
}
