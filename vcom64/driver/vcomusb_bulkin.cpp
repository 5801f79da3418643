// The bulk-in thread: keeps one bulk-in transfer pending whenever the read thread has taken the
// previous one's result, smaller and slower once the ring is 80 % full.
#include "kernel_api.h"

#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomser_read.h"
#include "vcomser_ring.h"
#include "vcomusb.h"
#include "vcomusb_threads.h"

namespace {

constexpr KPRIORITY kBulkInPriority = 26;
constexpr LONGLONG kNearFullPause = 100 * VCOM_MS;
constexpr LONGLONG kEmptyDonePause = 100 * VCOM_MS;
constexpr ULONG kDirectionInShortOk = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

enum BulkInObject : ULONG {
    kPrivate = 0,
    kStop,
    kSubmit,
    kSpare,
    kPurgeCancel,
    kFailure,
    kResume,
    kDone,
};

enum CancelMode { kModeNone, kModePause, kModePurge, kModeStop };

struct BulkInFrame {
    PKWAIT_BLOCK WaitBlocks;
    KEVENT Spare;
    CancelMode Mode;
    ULONG FailedSubmits;
    ULONG FailedTransfers;
    BOOLEAN Leaving;
};

// VCOMUSB_FillLevelLocked for a caller that does not hold ReadLock.
LONG FillLevelTakingReadLock(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    LONG fill = VCOMUSB_FillLevelLocked(Ext);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    return fill;
}

// Reserves the idle slot for a new transfer; the read thread resets it under the same lock.
BOOLEAN ReserveSlot(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    BOOLEAN idle = slot->State == VCOM_SLOT_IDLE;
    if (idle)
        slot->State = VCOM_SLOT_IN_FLIGHT;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    return idle;
}

VOID SetSlotState(PVCOM_DEVICE_EXTENSION Ext, LONG State, NTSTATUS Status) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->BulkInSlots->State = State;
    Ext->BulkInSlots->Status = Status;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

LONG SlotState(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    LONG state = Ext->BulkInSlots->State;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    return state;
}

VOID Submit(PVCOM_DEVICE_EXTENSION Ext, BulkInFrame *Frame) {
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    PUSBD_PIPE_INFORMATION pipe = VCOMUSB_DataPipe(Ext, Ext->BulkInPipe);
    if (pipe == NULL || !VCOMDEV_IsRunning(Ext) || Ext->BulkInPaused)
        return;
    ULONG length = Ext->Defaults.BulkInTransferSize;
    // A wake-up while the slot still holds a transfer, or a result the read thread has not taken,
    // submits nothing: it must not cost a near-full pause either.
    if (SlotState(Ext) != VCOM_SLOT_IDLE)
        return;
    if (FillLevelTakingReadLock(Ext) >= Ext->RxHighWater) {
        // Nearly full: one packet at a time, and slowly, so a reader can catch up.
        if (Ext->MaxPacketSize < length)
            length = Ext->MaxPacketSize;
        VCOMDEV_Sleep(Ext, kNearFullPause);
        VCOMSER_RescanRing(Ext);
    }
    if (!ReserveSlot(Ext))
        return;
    PIRP irp = slot->Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &slot->Urb;
    IoSetCompletionRoutine(irp, VCOMUSB_BulkInComplete, slot, TRUE, TRUE, TRUE);

    RtlZeroMemory(slot->Buffer, length);
    RtlZeroMemory(&slot->Urb, sizeof(slot->Urb));
    slot->Urb.Hdr.Length = static_cast<USHORT>(sizeof(slot->Urb));
    slot->Urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    slot->Urb.PipeHandle = pipe->PipeHandle;
    slot->Urb.TransferFlags = kDirectionInShortOk;
    slot->Urb.TransferBufferLength = length;
    slot->Urb.TransferBuffer = slot->Buffer;

    Ext->BulkInOutstanding = 1;
    NTSTATUS status = IoCallDriver(Ext->LowerDeviceObject, irp);
    Ext->BulkInSubmitIndex = 0;
    if (status == STATUS_PENDING) {
        Frame->FailedSubmits = 0;
        return;
    }
    // Completed at once or refused; the completion routine has run either way.
    SetSlotState(Ext, VCOM_SLOT_ENDED, status);
    if (!NT_ERROR(status)) {
        Frame->FailedSubmits = 0;
    } else if (++Frame->FailedSubmits >= 2) {
        Ext->BulkInPaused = 1;
        Frame->Mode = kModePause;
        KeSetEvent(&Ext->BulkInFailureEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID Cancel(PVCOM_DEVICE_EXTENSION Ext, BulkInFrame *Frame, CancelMode Mode, PKEVENT AckWhenIdle) {
    if (SlotState(Ext) == VCOM_SLOT_IN_FLIGHT) {
        Frame->Mode = Mode;
        IoCancelIrp(Ext->BulkInSlots->Irp);
    } else if (AckWhenIdle != NULL) {
        KeSetEvent(AckWhenIdle, IO_NO_INCREMENT, FALSE);
    } else {
        Frame->Leaving = TRUE;
    }
}

// A transfer has ended: its result goes to the read thread.
VOID TransferEnded(PVCOM_DEVICE_EXTENSION Ext, BulkInFrame *Frame) {
    KIRQL irql = VCOMDEV_Lock(&Ext->BulkInDoneLock);
    if (IsListEmpty(&Ext->BulkInDoneList)) {
        VCOMDEV_Unlock(&Ext->BulkInDoneLock, irql);
        VCOMDEV_Sleep(Ext, kEmptyDonePause);
        return;
    }
    PBULKIN_SLOT slot = CONTAINING_RECORD(RemoveHeadList(&Ext->BulkInDoneList), BULKIN_SLOT, Link);
    KeClearEvent(&slot->DoneEvent);
    VCOMDEV_Unlock(&Ext->BulkInDoneLock, irql);

    NTSTATUS status = slot->Irp->IoStatus.Status;
    irql = VCOMDEV_Lock(&Ext->ReadLock);
    slot->Deliver = (status == STATUS_CANCELLED && !Ext->ReadSideActive) ? 0 : 1;
    slot->Status = status;
    slot->Count = slot->Urb.TransferBufferLength;
    slot->HasResult = (slot->Count > 0 || status != STATUS_SUCCESS) ? 1 : 0;
    slot->State = VCOM_SLOT_ENDED;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    Ext->BulkInDoneIndex = 0;
    Ext->BulkInOutstanding = 0;

    if (NT_ERROR(status) && status != STATUS_CANCELLED) {
        if (++Frame->FailedTransfers >= Ext->Defaults.ErrorLimit + 2 && Frame->Mode == kModeNone) {
            Frame->FailedTransfers = 0;
            Ext->BulkInPaused = 1;
            KeSetEvent(&Ext->BulkInFailureEvent, IO_NO_INCREMENT, FALSE);
            KeSetEvent(&Ext->BulkInCompletedEvent, IO_NO_INCREMENT, FALSE);
            return;
        }
    }
    KeSetEvent(&Ext->BulkInCompletedEvent, IO_NO_INCREMENT, FALSE);
    switch (Frame->Mode) {
    case kModePause:
        KeSetEvent(&Ext->BulkInPauseAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case kModePurge:
        KeSetEvent(&Ext->BulkInPurgeAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case kModeStop:
        Frame->Leaving = TRUE;
        break;
    case kModeNone:
        break;
    }
    Frame->Mode = kModeNone;
    if (VCOMDEV_Gone(Ext)) {
        KeSetEvent(&Ext->BulkInFailureEvent, IO_NO_INCREMENT, FALSE);
        Ext->BulkInPaused = 1;
    }
}

VOID Leave(PVCOM_DEVICE_EXTENSION Ext, BulkInFrame *Frame) {
    ExFreePoolWithTag(Frame->WaitBlocks, VCOM_POOL_TAG);
    Ext->BulkInPaused = 0;
    KIRQL irql = VCOMDEV_Lock(&Ext->BulkInDoneLock);
    InitializeListHead(&Ext->BulkInDoneList);
    VCOMDEV_Unlock(&Ext->BulkInDoneLock, irql);
    KeSetEvent(&Ext->BulkInStoppedEvent, IO_NO_INCREMENT, FALSE);
}

} // namespace

NTSTATUS VCOMUSB_AllocBulkInSlot(PVCOM_DEVICE_EXTENSION Ext) {
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    if (slot == NULL)
        return STATUS_NO_MEMORY;
    Ext->BulkInSubmitIndex = 0;
    Ext->BulkInConsumeIndex = 0;
    Ext->BulkInDoneIndex = 0;
    InitializeListHead(&Ext->BulkInDoneList);
    slot->HasResult = 0;
    slot->Count = 0;
    slot->Status = STATUS_PENDING;
    if (slot->Buffer != NULL)
        return STATUS_SUCCESS;
    slot->Buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, Ext->Defaults.BulkInTransferSize, VCOM_POOL_TAG));
    slot->Irp = slot->Buffer != NULL ? IoAllocateIrp(Ext->Self->StackSize, FALSE) : NULL;
    if (slot->Irp == NULL) {
        if (slot->Buffer != NULL)
            ExFreePoolWithTag(slot->Buffer, VCOM_POOL_TAG);
        slot->Buffer = NULL;
        return STATUS_NO_MEMORY;
    }
    slot->Device = Ext;
    slot->Index = 0;
    slot->State = VCOM_SLOT_IDLE;
    KeInitializeEvent(&slot->DoneEvent, NotificationEvent, FALSE);
    return STATUS_SUCCESS;
}

VOID VCOMUSB_BulkInThread(PVOID Context) {
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    BulkInFrame frame = {};
    frame.WaitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * VCOM_BULKIN_WAIT_OBJECTS, VCOM_POOL_TAG));
    if (frame.WaitBlocks == NULL) {
        ext->BulkInThreadStarting = 0;
        KeSetEvent(&ext->BulkInStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
        return;
    }
    KeSetPriorityThread(KeGetCurrentThread(), kBulkInPriority);
    KeInitializeEvent(&frame.Spare, NotificationEvent, FALSE);
    PBULKIN_SLOT slot = ext->BulkInSlots;
    PVOID *table = ext->BulkInWaitTable;
    table[kPrivate] = &ext->BulkInPrivateEvent;
    table[kStop] = &ext->BulkInStopEvent;
    table[kSubmit] = &ext->BulkInSubmitEvent;
    table[kSpare] = &frame.Spare;
    table[kPurgeCancel] = &ext->BulkInPurgeCancelEvent;
    table[kFailure] = &ext->BulkInFailureEvent;
    table[kResume] = &ext->BulkInResumeEvent;
    table[kDone] = &slot->DoneEvent;
    ext->BulkInOutstanding = 0;
    ext->BulkInSubmitIndex = 0;
    ext->BulkInDoneIndex = 0;
    ext->BulkInPaused = VCOMDEV_Suspended(ext);
    frame.Mode = kModeNone;

    BOOLEAN first = TRUE;
    for (;;) {
        if (frame.Leaving) {
            Leave(ext, &frame);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
        Submit(ext, &frame);
        if (first) {
            KeSetEvent(&ext->BulkInStartedEvent, IO_NO_INCREMENT, FALSE);
            first = FALSE;
        }
        NTSTATUS status = KeWaitForMultipleObjects(VCOM_BULKIN_WAIT_OBJECTS, table, WaitAny, Executive,
                                                   KernelMode, FALSE, NULL, frame.WaitBlocks);
        switch (static_cast<ULONG>(status - STATUS_WAIT_0)) {
        case kPrivate:
            KeClearEvent(&ext->BulkInPrivateEvent);
            break;
        case kStop:
            KeClearEvent(&ext->BulkInStopEvent);
            ext->BulkInPaused = 1;
            Cancel(ext, &frame, kModeStop, NULL);
            break;
        case kSubmit:
            KeClearEvent(&ext->BulkInSubmitEvent);
            break;
        case kPurgeCancel:
            KeClearEvent(&ext->BulkInPurgeCancelEvent);
            Cancel(ext, &frame, kModePurge, &ext->BulkInPurgeAckEvent);
            break;
        case kFailure:
            KeClearEvent(&ext->BulkInFailureEvent);
            if (frame.Mode != kModeStop) {
                ext->BulkInPaused = 1;
                Cancel(ext, &frame, kModePause, &ext->BulkInPauseAckEvent);
            }
            break;
        case kResume:
            KeClearEvent(&ext->BulkInResumeEvent);
            if (VCOMDEV_IsRunning(ext)) {
                ext->BulkInPaused = VCOMDEV_Suspended(ext);
                if (!ext->BulkInPaused)
                    KeSetEvent(&ext->BulkInSubmitEvent, IO_NO_INCREMENT, FALSE);
            }
            break;
        case kDone:
            TransferEnded(ext, &frame);
            break;
        default:
            KeClearEvent(&frame.Spare);
            break;
        }
    }
}

NTSTATUS VCOMUSB_BulkInComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    auto *slot = static_cast<PBULKIN_SLOT>(Context);
    PVCOM_DEVICE_EXTENSION ext = slot->Device;
    KIRQL irql = VCOMDEV_Lock(&ext->BulkInDoneLock);
    InsertTailList(&ext->BulkInDoneList, &slot->Link);
    KeSetEvent(&slot->DoneEvent, IO_NO_INCREMENT, FALSE);
    VCOMDEV_Unlock(&ext->BulkInDoneLock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
