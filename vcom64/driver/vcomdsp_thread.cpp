// The dispatch thread of a device: serialises queued requests and carries out the service
// requests other parts post through the device's slot (pipe recovery, service start, resumption
// after power-up).
//
// The thread lives in a slot of the driver-wide slot table because it processes the removal of
// its own device: after the removal it touches nothing but its slot, and the reaper ends it.
#include "kernel_api.h"

#include "vcomdsp.h"
#include "vcomdev.h"
#include "vcom_driver.h"
#include "vcomlog.h"
#include "vcompwr.h"
#include "vcomusb_threads.h"
#include "vcompnp.h"
#include "vcomusb.h"

namespace {

constexpr KPRIORITY kDispatchPriority = 24;
constexpr LONGLONG kQueuePoll = 200 * VCOM_MS;
constexpr LONGLONG kPowerRetryPause = 1 * VCOM_MS;

enum WaitObject : ULONG {
    kPrivate = 0,
    kTerminate,
    kRequest,
    kReadRecovery,
    kWriteRecovery,
    kStartServices,
    kResume,
    kPowerRetry,
    kWaitObjects,
};

// Memory the thread owns for itself: it must outlive the device record, which the removal frees.
struct DispatchThreadBlock {
    KEVENT PrivateEvent;
    PVOID Objects[kWaitObjects];
    KWAIT_BLOCK WaitBlocks[kWaitObjects];
};

// Puts a request that must wait for power back under its cancel routine. A cancellation that
// came while the routine was cleared found nothing to call, so the request is cancelled here.
// Caller holds QueueLock; returns FALSE when the entry was given up.
BOOLEAN ParkEntry(PVCOM_DEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry) {
    PIRP irp = Entry->Irp;
    (void)IoSetCancelRoutine(irp, VCOMDSP_CancelQueued);
    if (!irp->Cancel || IoSetCancelRoutine(irp, NULL) == NULL)
        return TRUE;
    RemoveEntryList(&Entry->Link);
    Entry->Irp = NULL;
    VCOMDSP_RecycleEntry(Ext, Entry);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    InsertTailList(&Ext->GeneralDoneList, &irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->GeneralDoneEvent, IO_NO_INCREMENT, FALSE);
    return FALSE;
}

BOOLEAN IsRemovalRequest(PIO_STACK_LOCATION Stack) {
    return Stack->MajorFunction == IRP_MJ_PNP && (Stack->MinorFunction == IRP_MN_REMOVE_DEVICE ||
                                                  Stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE);
}

// Handles queued requests until the queue is empty or its head has to wait. Sets *Removed once
// a removal has been handled; the record is gone then.
VOID ProcessQueue(PVCOM_DEVICE_EXTENSION Ext, PDISPATCH_SLOT Slot, PUCHAR Removed) {
    for (;;) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
        if (IsListEmpty(&Ext->DispatchQueue)) {
            KeReleaseSpinLock(&Ext->QueueLock, irql);
            return;
        }
        PDISPATCH_ENTRY entry = CONTAINING_RECORD(Ext->DispatchQueue.Flink, DISPATCH_ENTRY, Link);
        PIRP irp = entry->Irp;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

        // A removal must not run while other requests are outstanding: it would wait for their
        // remove-lock references on the very thread that has to finish them.
        if (IsRemovalRequest(stack) && VCOMDEV_ReadCount(&Ext->OutstandingCount) > 1) {
            if (VCOMDEV_Suspended(Ext))
                KeSetEvent(&Slot->PowerRetryEvent, IO_NO_INCREMENT, FALSE);
            if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
                RemoveEntryList(&entry->Link);
                InsertTailList(&Ext->DispatchQueue, &entry->Link);
                KeReleaseSpinLock(&Ext->QueueLock, irql);
                return;
            }
        }

        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            // Being cancelled: this thread got to it first, so it finishes it.
            RemoveEntryList(&entry->Link);
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_CANCELLED;
            InsertTailList(&Ext->GeneralDoneList, &irp->Tail.Overlay.ListEntry);
            KeSetEvent(&Ext->GeneralDoneEvent, IO_NO_INCREMENT, FALSE);
            entry->Irp = NULL;
            VCOMDSP_RecycleEntry(Ext, entry);
            Ext->CurrentEntry = NULL;
            KeReleaseSpinLock(&Ext->QueueLock, irql);
            continue;
        }

        // A device that is gone or surprise-removed (its cable pulled while it slept) never powers up
        // again: a request that would wait for power goes on as on any removed device.
        if (entry->PowerWait && VCOMDEV_PowerState(Ext) > PowerDeviceD0 && !VCOMPWR_PowerUnreachable(Ext)) {
            BOOLEAN parked = ParkEntry(Ext, entry);
            KeReleaseSpinLock(&Ext->QueueLock, irql);
            if (parked)
                return;
            continue;
        }

        if (VCOMPWR_NeedsWake(Ext, irp)) {
            entry->PowerWait = 1;
            BOOLEAN parked = ParkEntry(Ext, entry);
            KeReleaseSpinLock(&Ext->QueueLock, irql);
            if (parked)
                return;
            continue;
        }

        RemoveEntryList(&entry->Link);
        Ext->CurrentEntry = entry;
        KeReleaseSpinLock(&Ext->QueueLock, irql);

        VCOMDSP_Dispatch(Ext->Self, irp, Removed);
        entry->Irp = NULL;
        if (*Removed) {
            // The record and its free lists are gone; a removal never has a power entry.
            if (!entry->Reserved)
                ExFreePoolWithTag(entry, VCOM_POOL_TAG);
            return;
        }
        irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
        VCOMDSP_RecycleEntry(Ext, entry);
        Ext->CurrentEntry = NULL;
        KeReleaseSpinLock(&Ext->QueueLock, irql);
    }
}

BOOLEAN ThreadExists(HANDLE Handle, PVOID Object) {
    return Handle != NULL || Object != NULL;
}

VOID RecoverBulkIn(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->SurpriseStopped || (VCOMDEV_Flags(Ext) & DF_REMOVED))
        return;
    VCOMUSB_PauseBulkIn(Ext);
    VCOMUSB_ResetBulkInPipe(Ext->Self);
    if (ThreadExists(Ext->BulkInThreadHandle, Ext->BulkInThreadObject))
        KeSetEvent(&Ext->BulkInResumeEvent, IO_NO_INCREMENT, FALSE);
}

VOID RecoverBulkOut(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->SurpriseStopped || (VCOMDEV_Flags(Ext) & DF_REMOVED))
        return;
    VCOMUSB_PauseBulkOut(Ext);
    VCOMUSB_ResetBulkOutPipe(Ext->Self);
    if (ThreadExists(Ext->WriteThreadHandle, Ext->WriteThreadObject))
        KeSetEvent(&Ext->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
}

VOID ResumeServices(PVCOM_DEVICE_EXTENSION Ext) {
    if (!VCOMDEV_IsRunning(Ext))
        return;
    if (ThreadExists(Ext->BulkInThreadHandle, Ext->BulkInThreadObject))
        KeSetEvent(&Ext->BulkInResumeEvent, IO_NO_INCREMENT, FALSE);
    if (ThreadExists(Ext->WriteThreadHandle, Ext->WriteThreadObject))
        KeSetEvent(&Ext->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
}

} // namespace

VOID VCOMDSP_Thread(PVOID Context) {
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    KeSetPriorityThread(KeGetCurrentThread(), kDispatchPriority);
    PDISPATCH_SLOT slot = VCOMDRV_Slot(ext->SlotIndex);

    auto *block = static_cast<DispatchThreadBlock *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DispatchThreadBlock), VCOM_POOL_TAG));
    if (block == NULL || slot == NULL) {
        if (block != NULL)
            ExFreePoolWithTag(block, VCOM_POOL_TAG);
        // The starter sees the failure, closes the slot's handle and fails the device creation.
        VCOMDEV_FailThreadStart(&ext->DispatchStartOk, &ext->DispatchStartEvent, STATUS_NO_MEMORY);
        return;
    }
    KeInitializeEvent(&block->PrivateEvent, NotificationEvent, FALSE);
    block->Objects[kPrivate] = &block->PrivateEvent;
    block->Objects[kTerminate] = &slot->TerminateEvent;
    block->Objects[kRequest] = &slot->RequestEvent;
    block->Objects[kReadRecovery] = &slot->ReadRecoveryEvent;
    block->Objects[kWriteRecovery] = &slot->WriteRecoveryEvent;
    block->Objects[kStartServices] = &slot->StartServicesEvent;
    block->Objects[kResume] = &slot->ResumeEvent;
    block->Objects[kPowerRetry] = &slot->PowerRetryEvent;

    KeSetEvent(&ext->DispatchStartEvent, IO_NO_INCREMENT, FALSE);

    UCHAR removed = 0;
    BOOLEAN process = TRUE;
    for (;;) {
        if (process && !removed)
            ProcessQueue(ext, slot, &removed);
        process = TRUE;

        LARGE_INTEGER timeout;
        timeout.QuadPart = -kQueuePoll;
        NTSTATUS status = KeWaitForMultipleObjects(kWaitObjects, block->Objects, WaitAny, Executive,
                                                   KernelMode, FALSE, &timeout, block->WaitBlocks);
        if (status == STATUS_TIMEOUT)
            continue;
        ULONG index = static_cast<ULONG>(status - STATUS_WAIT_0);
        if (index < kWaitObjects)
            KeClearEvent(static_cast<PKEVENT>(block->Objects[index]));

        // After the removal the record is gone: service requests are only cleared, except that
        // a late power-up still gets its answer.
        switch (index) {
        case kPrivate:
            process = FALSE;
            break;
        case kTerminate:
            ExFreePoolWithTag(block, VCOM_POOL_TAG);
            KeSetEvent(&slot->TerminatedEvent, IO_NO_INCREMENT, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        case kRequest:
            break;
        case kReadRecovery:
            if (!removed)
                RecoverBulkIn(ext);
            break;
        case kWriteRecovery:
            if (!removed)
                RecoverBulkOut(ext);
            break;
        case kStartServices:
            if (!removed && VCOMDEV_IsRunning(ext) && VCOMDEV_PortOpen(ext))
                StartServices(ext);
            break;
        case kResume:
            if (!removed)
                ResumeServices(ext);
            KeSetEvent(&slot->ResumeDoneEvent, IO_NO_INCREMENT, FALSE);
            break;
        case kPowerRetry:
            if (!removed)
                VCOMDEV_Sleep(ext, kPowerRetryPause);
            break;
        default:
            break;
        }
    }
}

NTSTATUS VCOMDSP_StartThread(PDEVICE_OBJECT DeviceObject) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    PDISPATCH_SLOT slot = VCOMDRV_Slot(ext->SlotIndex);
    if (slot == NULL)
        return STATUS_UNSUCCESSFUL;
    if (slot->ThreadHandle != NULL || slot->ThreadObject != NULL)
        return STATUS_SUCCESS;

    // Without the object the handle stays, so the reaper can still end the thread.
    return VCOMDEV_StartThread(VCOMDSP_Thread, ext, &ext->DispatchStartEvent, &ext->DispatchStartOk,
                               &slot->ThreadHandle, &slot->ThreadObject);
}
