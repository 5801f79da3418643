// The write thread: sends the write queue in order as bulk-out transfers through the device's
// single bulk-out slot, one at a time, with a zero-length packet after a run of transfers that
// were exact multiples of the packet size, and asks for a pipe recovery after a failed one.
#include "kernel_api.h"

#include "vcompwr.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomser_queue.h"
#include "vcomser_read.h"
#include "vcomser_write.h"
#include "vcomusb.h"
#include "vcomusb_threads.h"

namespace {

constexpr KPRIORITY kWritePriority = 25;
constexpr LONGLONG kIdleWait = 5000 * VCOM_MS;
constexpr LONGLONG kFailurePause = 500 * VCOM_MS;

enum WriteObject : ULONG {
    kPrivate = 0,
    kStop = 1,
    kNewWrite = 2,
    kTransferCancel = 5,
    kTimedOutWrites = 6,
    kPause = 7,
    kResume = 8,
    kTimedOutUnqueued = 11,
    kSlotDone = 12,
};

enum CancelMode { kModeNone, kModePause, kModeStop };

struct WriteFrame {
    PKWAIT_BLOCK WaitBlocks;
    KEVENT Spare[4]; // entries 3, 4, 9 and 10 are never signalled
    WRITE_CONTEXT Context;
    BOOLEAN ZeroLengthDue;
    ULONG Run; // bytes of consecutive transfers that were multiples of the packet size
    CancelMode Mode;
    BOOLEAN Leaving;
};

PBULKOUT_SLOT Slot(PVCOM_DEVICE_EXTENSION Ext) {
    return Ext->BulkOutSlotTable;
}

// The slot goes back to the free list (WriteLock held).
VOID FreeSlot(PVCOM_DEVICE_EXTENSION Ext, PBULKOUT_SLOT Slot) {
    RemoveEntryList(&Slot->Link);
    Slot->RequestedLength = 0;
    Slot->Node = NULL;
    Slot->State = VCOM_SLOT_IDLE;
    InsertTailList(&Ext->BulkOutFreeSlots, &Slot->Link);
}

BOOLEAN MultipleOfPacket(PVCOM_DEVICE_EXTENSION Ext, ULONG Bytes) {
    return Ext->BulkOutPacketSize != 0 && Bytes % Ext->BulkOutPacketSize == 0;
}

// A node the write thread finishes without sending it (WriteLock held): a flush, a write that
// timed out while queued, or one left when the thread stops or a purge aborted it.
VOID FinishUnsent(PVCOM_DEVICE_EXTENSION Ext, PBULKOUT_SLOT Slot, PTRANSFER_NODE Node, NTSTATUS Status) {
    if (VCOMSER_IsFlush(Node)) {
        Node->Count = 0;
        Node->Length = 0;
    }
    Node->Status = Status;
    Node->TransferStarted = 0;
    FreeSlot(Ext, Slot);
    Ext->BulkOutInFlightCount--;
    VCOMSER_WriteNodeDoneLocked(Node);
    VCOMSER_FreeWriteNode(Ext, Node);
}

VOID Send(PVCOM_DEVICE_EXTENSION Ext, PBULKOUT_SLOT Slot, PUCHAR Buffer, ULONG Length) {
    PUSBD_PIPE_INFORMATION pipe = VCOMUSB_DataPipe(Ext, Ext->BulkOutPipe);
    Slot->RequestedLength = Length;
    RtlZeroMemory(&Slot->Urb, sizeof(Slot->Urb));
    Slot->Urb.Hdr.Length = static_cast<USHORT>(sizeof(Slot->Urb));
    Slot->Urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    Slot->Urb.PipeHandle = pipe != NULL ? pipe->PipeHandle : NULL;
    Slot->Urb.TransferFlags = 0;
    Slot->Urb.TransferBufferLength = Length;
    Slot->Urb.TransferBuffer = Buffer;
    PIRP irp = Slot->Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &Slot->Urb;
    IoSetCompletionRoutine(irp, VCOMUSB_BulkOutComplete, Slot, TRUE, TRUE, TRUE);
    Ext->BulkOutOutstanding = 1;
    // Every outcome arrives through the completion routine.
    (void)IoCallDriver(Ext->LowerDeviceObject, irp);
}

VOID Submit(PVCOM_DEVICE_EXTENSION Ext, WriteFrame *Frame) {
    // The hold reasons are cleared by a status query on the dispatch thread while this runs.
    LONG held =
        InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(&Ext->CommStatus->HoldReasons), 0, 0);
    if ((held != 0 && !Frame->Leaving) || Ext->BulkOutPaused)
        return;
    for (;;) {
        KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
        BOOLEAN busy = !IsListEmpty(&Ext->BulkOutInFlight) || !IsListEmpty(&Ext->BulkOutCompleted);
        if (!busy && Ext->WriteQueue == NULL && Frame->Run != 0 && MultipleOfPacket(Ext, Frame->Run)) {
            Frame->ZeroLengthDue = TRUE;
            Frame->Run = 0;
        }
        BOOLEAN go = (Ext->WriteQueue != NULL || Frame->ZeroLengthDue) &&
                     !IsListEmpty(&Ext->BulkOutFreeSlots) && VCOMDEV_IsRunning(Ext);
        if (go && Frame->Leaving)
            go = Ext->WriteQueue != NULL;
        else if (go)
            go = !VCOMPWR_NeedsWake(Ext, NULL) && !Ext->BulkOutPaused;
        if (!go) {
            VCOMDEV_Unlock(&Ext->WriteLock, irql);
            return;
        }
        PBULKOUT_SLOT slot = CONTAINING_RECORD(RemoveHeadList(&Ext->BulkOutFreeSlots), BULKOUT_SLOT, Link);
        InsertTailList(&Ext->BulkOutInFlight, &slot->Link);
        slot->State = VCOM_SLOT_IN_FLIGHT;
        Ext->BulkOutInFlightCount++;

        PTRANSFER_NODE node = NULL;
        PUCHAR buffer = reinterpret_cast<PUCHAR>(slot); // any valid address for a zero-length packet
        ULONG length = 0;
        if (Frame->ZeroLengthDue && !Frame->Leaving) {
            Frame->ZeroLengthDue = FALSE;
            slot->Node = NULL;
        } else {
            node = VCOMSER_QueuePop(&Ext->WriteQueue);
            slot->Node = node;
            NTSTATUS unsent = STATUS_PENDING;
            if (VCOMSER_IsFlush(node))
                unsent = STATUS_SUCCESS;
            else if (node->TimedOut)
                unsent = STATUS_TIMEOUT;
            else if (Frame->Leaving || node->Aborted || node->CancelRequested)
                unsent = STATUS_CANCELLED;
            if (unsent != STATUS_PENDING) {
                FinishUnsent(Ext, slot, node, unsent);
                VCOMDEV_Unlock(&Ext->WriteLock, irql);
                VCOMSER_ReportTxEmpty(Ext);
                continue;
            }
            ULONG sent = static_cast<ULONG>(node->Irp->IoStatus.Information);
            length = node->Length - sent;
            buffer = node->Buffer + sent;
            node->Count = length;
            node->TransferStarted = 1;
        }
        PWRITE_CONTEXT context = &Frame->Context;
        RemoveEntryList(&context->Link);
        context->Node = node;
        context->Irp = node != NULL ? node->Irp : NULL;
        context->Total = node != NULL ? node->Length : length;
        context->Slot = slot;
        context->Done = 0;
        InsertTailList(&Ext->WriteContextActive, &context->Link);
        slot->RequestedLength = length;
        VCOMDEV_Unlock(&Ext->WriteLock, irql);
        Send(Ext, slot, buffer, length);
    }
}

// A transfer has ended: its write completes with the bytes the bus moved.
VOID TransferEnded(PVCOM_DEVICE_EXTENSION Ext, WriteFrame *Frame) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    if (IsListEmpty(&Ext->BulkOutCompleted)) {
        VCOMDEV_Unlock(&Ext->WriteLock, irql);
        return;
    }
    PBULKOUT_SLOT slot = CONTAINING_RECORD(Ext->BulkOutCompleted.Flink, BULKOUT_SLOT, Link);
    KeClearEvent(&slot->DoneEvent);
    Ext->BulkOutOutstanding = Ext->BulkOutInFlightCount > 0;
    PBULKOUT_CANCEL_RECORD record = &Ext->BulkOutCancelRecords;
    if (record->SlotIndex != -1) {
        RemoveEntryList(&record->Link);
        record->SlotIndex = -1;
    }
    PTRANSFER_NODE node = slot->Node;
    VCOMDEV_Unlock(&Ext->WriteLock, irql);

    ULONG moved = slot->Urb.TransferBufferLength;
    if (MultipleOfPacket(Ext, moved))
        Frame->Run += moved;
    else
        Frame->Run = 0;
    NTSTATUS status = slot->Irp->IoStatus.Status;
    if (NT_ERROR(status) && status != STATUS_CANCELLED && VCOMDEV_IsRunning(Ext) &&
        Frame->Mode == kModeNone) {
        PDISPATCH_SLOT dispatch = VCOMDRV_Slot(Ext->SlotIndex);
        if (dispatch != NULL)
            KeSetEvent(&dispatch->WriteRecoveryEvent, IO_NO_INCREMENT, FALSE);
        // As the read thread's pause: a stop ends it early and is handled at the next wait.
        LARGE_INTEGER pause;
        pause.QuadPart = -kFailurePause;
        KeWaitForSingleObject(&Ext->WriteThreadStopEvent, Executive, KernelMode, FALSE, &pause);
    }

    irql = VCOMDEV_Lock(&Ext->WriteLock);
    // A power-down paused the thread and cancelled the transfer: the write is not failed for
    // it, it goes on with what is left once the device is powered again.
    BOOLEAN resumeAfterWake = node != NULL && node->Irp != NULL && status == STATUS_CANCELLED &&
                              Frame->Mode == kModePause && VCOMDEV_Suspended(Ext) && !VCOMDEV_Gone(Ext) &&
                              !node->TimedOut && !node->Aborted && !node->CancelRequested &&
                              moved < node->Count;
    if (node == NULL) {
        if (NT_ERROR(status))
            Frame->ZeroLengthDue = TRUE; // sent again at the next idle moment
    } else if (resumeAfterWake) {
        node->Irp->IoStatus.Information += moved;
        Ext->PerfStats->TransmittedCount += moved;
        VCOMSER_QueuePush(&Ext->WriteQueue, node);
        node = NULL;
    } else {
        node->Count = moved <= node->Count ? node->Count - moved : 0;
        Ext->PerfStats->TransmittedCount += moved;
        if (status == STATUS_CANCELLED || VCOMDEV_Gone(Ext))
            status = node->TimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
    }
    PWRITE_CONTEXT context = &Frame->Context;
    context->Done = 1;
    RemoveEntryList(&context->Link);
    context->Node = NULL;
    context->Irp = NULL;
    context->Slot = NULL;
    InsertTailList(&Ext->WriteContextFree, &context->Link);
    if (node != NULL) {
        node->Status = status;
        VCOMSER_WriteNodeDoneLocked(node);
        VCOMSER_FreeWriteNode(Ext, node);
    }
    FreeSlot(Ext, slot);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    if (node != NULL)
        VCOMSER_ReportTxEmpty(Ext);

    if (Frame->Mode == kModePause)
        KeSetEvent(&Ext->WritePauseAckEvent, IO_NO_INCREMENT, FALSE);
    else if (Frame->Mode == kModeStop)
        Frame->Leaving = TRUE;
    Frame->Mode = kModeNone;
}

// Cancels the transfer in flight, outside WriteLock; FALSE when none is.
BOOLEAN CancelInFlight(PVCOM_DEVICE_EXTENSION Ext, WriteFrame *Frame, CancelMode Mode) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    PBULKOUT_SLOT slot = Slot(Ext);
    BOOLEAN inFlight = slot != NULL && slot->State == VCOM_SLOT_IN_FLIGHT;
    if (inFlight)
        Frame->Mode = Mode;
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    if (inFlight)
        IoCancelIrp(slot->Irp);
    return inFlight;
}

VOID TransferCancelRequests(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    while (!IsListEmpty(&Ext->BulkOutCancelRequests)) {
        auto *record =
            CONTAINING_RECORD(RemoveHeadList(&Ext->BulkOutCancelRequests), BULKOUT_CANCEL_RECORD, Link);
        PBULKOUT_SLOT slot = Slot(Ext);
        if (slot != NULL && slot->State == VCOM_SLOT_IN_FLIGHT) {
            // The record stays set until the transfer's end is processed, so no second
            // cancellation is recorded for it. Its links point at themselves meanwhile.
            InitializeListHead(&record->Link);
            VCOMDEV_Unlock(&Ext->WriteLock, irql);
            IoCancelIrp(slot->Irp);
            irql = VCOMDEV_Lock(&Ext->WriteLock);
        } else {
            record->SlotIndex = -1;
        }
    }
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
}

VOID TimedOutWrites(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    PTRANSFER_NODE node = Ext->WriteQueue;
    while (node != NULL) {
        PTRANSFER_NODE next = node->Next;
        if (node->TimedOut) {
            VCOMSER_QueueUnlink(&Ext->WriteQueue, node);
            node->Status = STATUS_TIMEOUT;
            node->TransferStarted = 0;
            VCOMSER_WriteNodeDoneLocked(node);
            VCOMSER_FreeWriteNode(Ext, node);
        }
        node = next;
    }
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    VCOMSER_ReportTxEmpty(Ext);
}

VOID TimedOutUnqueued(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    PLIST_ENTRY head = &Ext->WriteContextActive;
    for (PLIST_ENTRY link = head->Flink; link != head;) {
        PWRITE_CONTEXT context = CONTAINING_RECORD(link, WRITE_CONTEXT, Link);
        link = link->Flink;
        PTRANSFER_NODE node = context->Node;
        if (node == NULL || !node->TimedOut || !context->Done)
            continue;
        RemoveEntryList(&context->Link);
        context->Node = NULL;
        InsertTailList(&Ext->WriteContextFree, &context->Link);
        VCOMSER_WriteNodeDoneLocked(node);
        VCOMSER_FreeWriteNode(Ext, node);
    }
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
}

VOID Leave(PVCOM_DEVICE_EXTENSION Ext, WriteFrame *Frame) {
    ExFreePoolWithTag(Frame->WaitBlocks, VCOM_POOL_TAG);
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    InitializeListHead(&Ext->WriteContextFree);
    InitializeListHead(&Ext->WriteContextActive);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    KeSetEvent(&Ext->WriteThreadStoppedEvent, IO_NO_INCREMENT, FALSE);
}

BOOLEAN SlotBusy(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    BOOLEAN busy = !IsListEmpty(&Ext->BulkOutInFlight) || !IsListEmpty(&Ext->BulkOutCompleted);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    return busy;
}

} // namespace

NTSTATUS VCOMUSB_AllocBulkOutSlot(PVCOM_DEVICE_EXTENSION Ext) {
    InitializeListHead(&Ext->BulkOutFreeSlots);
    InitializeListHead(&Ext->BulkOutInFlight);
    InitializeListHead(&Ext->BulkOutCompleted);
    InitializeListHead(&Ext->BulkOutCancelRequests);
    auto *slot =
        static_cast<PBULKOUT_SLOT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BULKOUT_SLOT), VCOM_POOL_TAG));
    if (slot == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(slot, sizeof(*slot));
    slot->Irp = IoAllocateIrp(Ext->Self->StackSize, FALSE);
    if (slot->Irp == NULL) {
        ExFreePoolWithTag(slot, VCOM_POOL_TAG);
        return STATUS_NO_MEMORY;
    }
    slot->Device = Ext;
    slot->Index = 0;
    slot->State = VCOM_SLOT_IDLE;
    KeInitializeEvent(&slot->DoneEvent, NotificationEvent, FALSE);
    InsertTailList(&Ext->BulkOutFreeSlots, &slot->Link);
    Ext->BulkOutSlotTable = slot;
    Ext->WriteWaitTable[VCOM_WRITE_WAIT_OBJECTS - 1] = &slot->DoneEvent;
    Ext->BulkOutCancelRecords.SlotIndex = -1;
    return STATUS_SUCCESS;
}

VOID VCOMUSB_WriteThread(PVOID Context) {
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    WriteFrame frame = {};
    frame.WaitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * VCOM_WRITE_WAIT_OBJECTS, VCOM_POOL_TAG));
    if (frame.WaitBlocks == NULL || Slot(ext) == NULL) {
        if (frame.WaitBlocks != NULL)
            ExFreePoolWithTag(frame.WaitBlocks, VCOM_POOL_TAG);
        ext->WriteThreadStarting = 0;
        KeSetEvent(&ext->WriteThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
        return;
    }
    InterlockedExchange(reinterpret_cast<LONG volatile *>(&ext->CommStatus->HoldReasons), 0);
    KeSetPriorityThread(KeGetCurrentThread(), kWritePriority);
    for (KEVENT &spare : frame.Spare)
        KeInitializeEvent(&spare, NotificationEvent, FALSE);
    PVOID *table = ext->WriteWaitTable;
    table[kPrivate] = &ext->WritePrivateEvent;
    table[kStop] = &ext->WriteThreadStopEvent;
    table[kNewWrite] = &ext->NewWriteEvent;
    table[3] = &frame.Spare[0];
    table[4] = &frame.Spare[1];
    table[kTransferCancel] = &ext->TransferCancelEvent;
    table[kTimedOutWrites] = &ext->TimedOutWritesEvent;
    table[kPause] = &ext->WritePauseEvent;
    table[kResume] = &ext->WriteResumeEvent;
    table[9] = &frame.Spare[2];
    table[10] = &frame.Spare[3];
    table[kTimedOutUnqueued] = &ext->TimedOutUnqueuedWritesEvent;
    table[kSlotDone] = &Slot(ext)->DoneEvent;
    ext->BulkOutOutstanding = 0;
    ext->BulkOutPaused = VCOMDEV_Suspended(ext);
    KIRQL irql = VCOMDEV_Lock(&ext->WriteLock);
    InitializeListHead(&frame.Context.Link);
    InsertTailList(&ext->WriteContextFree, &frame.Context.Link);
    VCOMDEV_Unlock(&ext->WriteLock, irql);

    BOOLEAN first = TRUE;
    for (;;) {
        Submit(ext, &frame);
        if (frame.Leaving && !SlotBusy(ext)) {
            Leave(ext, &frame);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
        if (first) {
            first = FALSE;
            KeSetEvent(&ext->WriteThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kIdleWait;
        NTSTATUS status = KeWaitForMultipleObjects(VCOM_WRITE_WAIT_OBJECTS, table, WaitAny, Executive,
                                                   KernelMode, FALSE, &timeout, frame.WaitBlocks);
        if (status == STATUS_TIMEOUT)
            continue;
        switch (static_cast<ULONG>(status - STATUS_WAIT_0)) {
        case kPrivate:
            KeClearEvent(&ext->WritePrivateEvent);
            break;
        case kStop:
            KeClearEvent(&ext->WriteThreadStopEvent);
            if (!CancelInFlight(ext, &frame, kModeStop))
                frame.Leaving = TRUE;
            break;
        case kNewWrite:
            KeClearEvent(&ext->NewWriteEvent);
            break;
        case kTransferCancel:
            KeClearEvent(&ext->TransferCancelEvent);
            TransferCancelRequests(ext);
            break;
        case kTimedOutWrites:
            KeClearEvent(&ext->TimedOutWritesEvent);
            TimedOutWrites(ext);
            break;
        case kPause:
            KeClearEvent(&ext->WritePauseEvent);
            ext->BulkOutPaused = 1;
            if (!CancelInFlight(ext, &frame, kModePause))
                KeSetEvent(&ext->WritePauseAckEvent, IO_NO_INCREMENT, FALSE);
            break;
        case kResume:
            KeClearEvent(&ext->WriteResumeEvent);
            ext->BulkOutPaused = VCOMDEV_Suspended(ext);
            if (!ext->BulkOutPaused)
                KeSetEvent(&ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
            break;
        case kTimedOutUnqueued:
            KeClearEvent(&ext->TimedOutUnqueuedWritesEvent);
            TimedOutUnqueued(ext);
            break;
        default:
            break;
        }
        // A completed transfer is processed after any wake-up.
        TransferEnded(ext, &frame);
    }
}

NTSTATUS VCOMUSB_BulkOutComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    auto *slot = static_cast<PBULKOUT_SLOT>(Context);
    PVCOM_DEVICE_EXTENSION ext = slot->Device;
    KIRQL irql = VCOMDEV_Lock(&ext->WriteLock);
    RemoveEntryList(&slot->Link);
    slot->State = VCOM_SLOT_ENDED;
    ext->BulkOutInFlightCount--;
    InsertTailList(&ext->BulkOutCompleted, &slot->Link);
    VCOMDEV_Unlock(&ext->WriteLock, irql);
    KeSetEvent(&slot->DoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
