// Writes, flushes and immediate characters: one write queue that the write thread sends in
// order, each write under its total time-out from the moment it is queued.
#include "kernel_api.h"

#include "vcompwr.h"
#include "vcomser.h"
#include "vcomser_node_pool.h"
#include "vcomser_node_timer.h"
#include "vcomusb_threads.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomser_queue.h"
#include "vcomser_timeouts.h"
#include "vcomser_write.h"

namespace {

constexpr USHORT kEventTxEmpty = 0x0004;

UCHAR MajorOf(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
}

BOOLEAN IsWriteRequest(PIRP Irp) {
    return MajorOf(Irp) == IRP_MJ_WRITE;
}

BOOLEAN WriteThreadExists(PVCOM_DEVICE_EXTENSION Ext) {
    return Ext->WriteThreadHandle != NULL || Ext->WriteThreadObject != NULL;
}

// The bulk-out slot, when the device has one.
PBULKOUT_SLOT Slot(PVCOM_DEVICE_EXTENSION Ext) {
    return Ext->BulkOutSlotTable;
}

VOID PostWriteDone(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    InsertTailList(&Ext->WriteDoneList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->WriteDoneEvent, IO_NO_INCREMENT, FALSE);
}

// Records a cancellation of the slot's transfer for the write thread, once (WriteLock held).
VOID RecordTransferCancel(PVCOM_DEVICE_EXTENSION Ext) {
    PBULKOUT_CANCEL_RECORD record = &Ext->BulkOutCancelRecords;
    if (record->SlotIndex != -1)
        return;
    record->SlotIndex = 0;
    InsertTailList(&Ext->BulkOutCancelRequests, &record->Link);
    KeSetEvent(&Ext->TransferCancelEvent, IO_NO_INCREMENT, FALSE);
}

BOOLEAN CancelRecorded(PVCOM_DEVICE_EXTENSION Ext) {
    return Ext->BulkOutCancelRecords.SlotIndex != -1;
}

// The remaining bytes R of the write total time-out.
ULONG TimedBytes(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        ULONG length = stack->Parameters.Write.Length;
        ULONG sent = static_cast<ULONG>(Irp->IoStatus.Information);
        return sent < length ? length - sent : 0;
    }
    return stack->Parameters.DeviceIoControl.OutputBufferLength;
}

BOOLEAN StartWriteTimer(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    PIRP irp = Node->Irp;
    ULONG remaining = TimedBytes(irp);
    if (!VCOMSER_TakeTimerReference(Ext, Node))
        return FALSE;
    Node->TimeoutMs = VCOMSER_WriteTimeoutMs(Ext->Timeouts, remaining);
    (void)IoSetCancelRoutine(irp, VCOMSER_CancelWrite);
    IoMarkIrpPending(irp);
    if (Node->TimeoutMs == 0) {
        VCOMSER_DropTimerReference(Ext, Node);
        return TRUE;
    }
    VCOMSER_ArmNodeTimer(Node, Node->TimeoutMs);
    return TRUE;
}

// A request whose cancel flag is already set (WriteLock held). Returns STATUS_CANCELLED when the
// caller completes it, STATUS_PENDING when the cancel routine did, or 0 when it is not cancelled.
NTSTATUS SettleEarlyCancel(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    PIRP irp = Node->Irp;
    if (!irp->Cancel)
        return STATUS_SUCCESS;
    VCOMSER_CancelNodeTimer(Node);
    if (IoSetCancelRoutine(irp, NULL) != NULL) {
        Node->Status = STATUS_CANCELLED;
        return STATUS_CANCELLED;
    }
    VCOMSER_FreeWriteNode(Ext, Node);
    return STATUS_PENDING;
}

VOID WriteTimedOut(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    VCOMSER_ReleaseExpiredTimer(Node);
    if (VCOMSER_QueueUnlink(&Ext->WriteQueue, Node)) {
        PIRP irp = Node->Irp;
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            Node->Irp = NULL;
            PostWriteDone(Ext, irp, STATUS_TIMEOUT, 0);
        }
        VCOMSER_FreeWriteNode(Ext, Node);
        return;
    }
    PBULKOUT_SLOT slot = Slot(Ext);
    if (slot != NULL && slot->Node == Node && slot->State == VCOM_SLOT_IN_FLIGHT) {
        RecordTransferCancel(Ext);
        return;
    }
    KeSetEvent(&Ext->TimedOutUnqueuedWritesEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS WriteNodeDoneTakingLock(PTRANSFER_NODE Node) {
    return VCOMSER_WriteNodeDone(Node, TRUE);
}

// Fills a fresh node for Irp: the bytes to send come from its memory descriptor list or its
// system buffer.
VOID FillNode(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node, PIRP Irp) {
    Node->DeviceObject = Ext->Self;
    Node->Irp = Irp;
    Node->OnDone = WriteNodeDoneTakingLock;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        if (Irp->MdlAddress != NULL) {
            Node->Buffer =
                static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority));
            Node->Length = MmGetMdlByteCount(Irp->MdlAddress);
        } else {
            Node->Buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
            Node->Length = stack->Parameters.Write.Length;
        }
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        // An immediate character is one byte, however large the caller's buffer.
        Node->Buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
        Node->Length = stack->Parameters.DeviceIoControl.InputBufferLength > 0 ? 1 : 0;
    }
}

// Completes a write that was never queued: its node goes back first.
NTSTATUS CompleteUnqueued(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PTRANSFER_NODE Node, NTSTATUS Status) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    VCOMSER_FreeWriteNode(Ext, Node);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    return VCOMDEV_ReleaseAndComplete(Ext, Irp, VCOM_KIND_WRITE, Status, 0);
}

} // namespace

NTSTATUS VCOMSER_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_AdmitTransfer(DeviceObject, Irp, VCOM_KIND_WRITE, &status);
    if (ext == NULL)
        return status;

    status = STATUS_SUCCESS;
    if (!VCOMDEV_IsRunning(ext))
        status = STATUS_DELETE_PENDING;
    else if (VCOMDEV_ReadCount(&ext->OpenCount) <= 0 && VCOMDEV_PortOpen(ext) == 1)
        status = STATUS_CANCELLED;
    else if (VCOMDEV_PortOpen(ext) == 0 || VCOMDEV_Gone(ext))
        status = STATUS_DELETE_PENDING;
    else if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        return VCOMDEV_ReleaseAndComplete(ext, Irp, VCOM_KIND_WRITE, status, 0);

    PTRANSFER_NODE node = VCOMSER_AllocWriteNode(ext);
    if (node == NULL)
        return VCOMDEV_ReleaseAndComplete(ext, Irp, VCOM_KIND_WRITE, STATUS_NO_MEMORY, 0);
    FillNode(ext, node, Irp);
    status = VCOMSER_QueueWrite(ext, node);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    return CompleteUnqueued(ext, Irp, node, NT_SUCCESS(status) ? STATUS_SUCCESS : status);
}

NTSTATUS VCOMSER_ImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (!VCOMDEV_IsRunning(ext) || VCOMDEV_PortOpen(ext) == 0 || VCOMDEV_Gone(ext)) {
        Irp->IoStatus.Information = 0;
        return STATUS_DELETE_PENDING;
    }
    PTRANSFER_NODE node = VCOMSER_AllocWriteNode(ext);
    if (node == NULL) {
        Irp->IoStatus.Information = 0;
        return STATUS_NO_MEMORY;
    }
    FillNode(ext, node, Irp);
    // The request is completed through WriteDoneList once queued, so it counts as a write from
    // before the write thread can see it.
    InterlockedIncrement(&ext->WriteCount);
    InterlockedDecrement(&ext->OutstandingCount);
    NTSTATUS status = VCOMSER_QueueWriteFirst(ext, node);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    InterlockedIncrement(&ext->OutstandingCount);
    InterlockedDecrement(&ext->WriteCount);
    if (status == STATUS_DELETE_PENDING || status == STATUS_CANCELLED || !NT_SUCCESS(status))
        Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    KIRQL irql = VCOMDEV_Lock(&ext->WriteLock);
    VCOMSER_FreeWriteNode(ext, node);
    VCOMDEV_Unlock(&ext->WriteLock, irql);
    return status;
}

NTSTATUS VCOMSER_QueueWrite(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    if (VCOMDEV_Gone(Ext)) {
        Node->Status = STATUS_DELETE_PENDING;
        return STATUS_DELETE_PENDING;
    }
    PIRP irp = Node->Irp;
    BOOLEAN write = IsWriteRequest(irp);
    if (write && Node->Length == 0) {
        Node->Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    if (write && Node->Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    Node->Status = STATUS_PENDING;
    Node->PurgeSeen = static_cast<ULONG>(InterlockedCompareExchange(&Ext->PurgePending, 0, 0));
    irp->IoStatus.Information = 0;

    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    if (write) {
        if (!StartWriteTimer(Ext, Node)) {
            Node->Status = STATUS_UNSUCCESSFUL;
            VCOMDEV_Unlock(&Ext->WriteLock, irql);
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        (void)IoSetCancelRoutine(irp, VCOMSER_CancelWrite);
        IoMarkIrpPending(irp);
    }
    NTSTATUS early = SettleEarlyCancel(Ext, Node);
    if (early != STATUS_SUCCESS) {
        VCOMDEV_Unlock(&Ext->WriteLock, irql);
        return early;
    }
    if (!WriteThreadExists(Ext)) {
        PDISPATCH_SLOT slot = VCOMDRV_Slot(Ext->SlotIndex);
        if (slot != NULL)
            KeSetEvent(&slot->StartServicesEvent, IO_NO_INCREMENT, FALSE);
    }
    if (VCOMSER_QueueAppend(&Ext->WriteQueue, Node))
        KeSetEvent(&Ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
    if (Node->TimedOut)
        KeSetEvent(&Ext->TimedOutWritesEvent, IO_NO_INCREMENT, FALSE);
    else
        (void)VCOMPWR_NeedsWake(Ext, NULL);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    return STATUS_PENDING;
}

NTSTATUS VCOMSER_QueueWriteFirst(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    if (!WriteThreadExists(Ext) && VCOMDEV_IsRunning(Ext))
        return VCOMSER_QueueWrite(Ext, Node);
    if (Node->Length == 0) {
        Node->Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    Node->Status = STATUS_PENDING;
    Node->PurgeSeen = static_cast<ULONG>(InterlockedCompareExchange(&Ext->PurgePending, 0, 0));
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    if (!StartWriteTimer(Ext, Node)) {
        Node->Status = STATUS_UNSUCCESSFUL;
        VCOMDEV_Unlock(&Ext->WriteLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS early = SettleEarlyCancel(Ext, Node);
    if (early != STATUS_SUCCESS) {
        VCOMDEV_Unlock(&Ext->WriteLock, irql);
        return early;
    }
    VCOMSER_QueuePush(&Ext->WriteQueue, Node);
    KeSetEvent(&Ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
    if (Node->TimedOut)
        KeSetEvent(&Ext->TimedOutWritesEvent, IO_NO_INCREMENT, FALSE);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    return STATUS_PENDING;
}

NTSTATUS VCOMSER_WriteNodeDone(PTRANSFER_NODE Node, BOOLEAN TakeLock) {
    PVCOM_DEVICE_EXTENSION ext = VCOMSER_NodeRecord(Node);
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeLock)
        irql = VCOMDEV_Lock(&ext->WriteLock);
    NTSTATUS s = VCOMSER_WriteNodeDoneLocked(Node);
    if (TakeLock) {
        VCOMDEV_Unlock(&ext->WriteLock, irql);
        VCOMSER_ReportTxEmpty(ext);
    }
    return s;
}

NTSTATUS VCOMSER_WriteNodeDoneLocked(PTRANSFER_NODE Node) {
    PVCOM_DEVICE_EXTENSION ext = VCOMSER_NodeRecord(Node);
    NTSTATUS s = Node->Status;
    if (s == STATUS_SUCCESS) {
        ext->WriteErrorCount = 0;
    } else if (NT_ERROR(s) && s != STATUS_CANCELLED) {
        ext->WriteErrorCount++;
        if (ext->WriteErrorCount > static_cast<LONG>(ext->Defaults.ErrorLimit) &&
            ext->Defaults.ErrorStopOption == 0) {
            VCOMDEV_SetGone(ext, 1);
            ext->WriteErrorCount = static_cast<LONG>(ext->Defaults.ErrorLimit);
        }
    }
    PIRP irp = Node->Irp;
    if (irp == NULL)
        return s;
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        // The cancel routine owns the request.
        VCOMSER_CancelNodeTimer(Node);
        Node->TimedOut = 1;
        return s;
    }
    ULONG_PTR sent = Node->TransferStarted ? Node->Length - Node->Count : 0;
    // A device-control request's Information is the length of its reply: an immediate
    // character has none, whatever it sent.
    if (MajorOf(irp) != IRP_MJ_WRITE)
        sent = 0;
    VCOMSER_CancelNodeTimer(Node);
    Node->Irp = NULL;
    PostWriteDone(ext, irp, s, sent);
    return s;
}

VOID VCOMSER_ReportTxEmpty(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    PBULKOUT_SLOT slot = Slot(Ext);
    BOOLEAN empty =
        Ext->WriteQueue == NULL && (slot == NULL || slot->State == VCOM_SLOT_IDLE || slot->Node == NULL);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    if (empty)
        VCOMSER_UpdateEventState(Ext, kEventTxEmpty, kEventTxEmpty, FALSE);
}

VOID VCOMSER_CancelWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    KIRQL cancelIrql = Irp->CancelIrql;
    KIRQL irql = VCOMDEV_Lock(&ext->WriteLock);
    PTRANSFER_NODE node = NULL;
    for (node = ext->WriteQueue; node != NULL && node->Irp != Irp; node = node->Next) {
    }
    PBULKOUT_SLOT slot = Slot(ext);
    if (node != NULL) {
        VCOMSER_QueueUnlink(&ext->WriteQueue, node);
        VCOMSER_CancelNodeTimer(node);
        node->Irp = NULL;
        PostWriteDone(ext, Irp, STATUS_CANCELLED, 0);
        VCOMSER_FreeWriteNode(ext, node);
    } else if (slot != NULL && slot->Node != NULL && slot->Node->Irp == Irp &&
               slot->State == VCOM_SLOT_IN_FLIGHT) {
        node = slot->Node;
        if (!CancelRecorded(ext)) {
            VCOMSER_CancelNodeTimer(node);
            RecordTransferCancel(ext);
        }
        // Completed when the transfer ends, as cancelled (not timed out: a time-out is a success
        // code to the caller) with the bytes it moved.
        node->CancelRequested = 1;
        (void)IoSetCancelRoutine(Irp, VCOMSER_CancelWrite);
    } else if (slot != NULL && slot->Node != NULL && slot->Node->Irp == Irp &&
               slot->State == VCOM_SLOT_ENDED) {
        // The transfer has ended and waits for the write thread: the bytes it moved count.
        node = slot->Node;
        VCOMSER_CancelNodeTimer(node);
        node->Irp = NULL;
        ULONG_PTR sent = (node->Length - node->Count) + slot->Urb.TransferBufferLength;
        if (MajorOf(Irp) != IRP_MJ_WRITE)
            sent = 0;
        PostWriteDone(ext, Irp, slot->Irp->IoStatus.Status, sent);
    } else {
        PostWriteDone(ext, Irp, STATUS_CANCELLED, 0);
    }
    VCOMDEV_Unlock(&ext->WriteLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
}

VOID NTAPI VCOMSER_WriteTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    (void)Dpc;
    (void)Argument1;
    (void)Argument2;
    VCOMSER_NodeTimerExpired(Context, VCOM_KIND_WRITE, WriteTimedOut);
}

PTRANSFER_NODE VCOMSER_AllocWriteNode(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    PTRANSFER_NODE node = VCOMSER_TakeNode(Ext, VCOM_KIND_WRITE, VCOMSER_WriteTimerDpc);
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    if (node != NULL)
        VCOMSER_ResetNode(node);
    return node;
}

VOID VCOMSER_FreeWriteNode(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    VCOMSER_ReturnNode(Ext, VCOM_KIND_WRITE, Node);
}

VOID VCOMSER_FlushWriteQueue(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    BOOLEAN any = FALSE;
    while (PTRANSFER_NODE node = VCOMSER_QueuePop(&Ext->WriteQueue)) {
        node->Status = STATUS_DELETE_PENDING;
        node->TransferStarted = 0; // never reached the handset
        VCOMSER_WriteNodeDoneLocked(node);
        VCOMSER_FreeWriteNode(Ext, node);
        any = TRUE;
    }
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    if (any)
        VCOMSER_ReportTxEmpty(Ext);
}

ULONG VCOMSER_PendingWriteBytes(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    ULONG bytes = VCOMSER_QueuedWriteBytes(Ext->WriteQueue);
    PBULKOUT_SLOT slot = Slot(Ext);
    if (slot != NULL && slot->State == VCOM_SLOT_IN_FLIGHT)
        bytes += slot->RequestedLength;
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    return bytes;
}

VOID VCOMSER_AbortWrites(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    PTRANSFER_NODE node = Ext->WriteQueue;
    while (node != NULL) {
        PTRANSFER_NODE next = node->Next;
        if (node->Irp != NULL && !VCOMSER_IsFlush(node) && node->PurgeSeen == 0) {
            VCOMSER_QueueUnlink(&Ext->WriteQueue, node);
            // A write put back after a power-down keeps the bytes it had sent.
            node->Count = node->Length - static_cast<ULONG>(node->Irp->IoStatus.Information);
            node->TransferStarted = 1;
            node->Status = STATUS_CANCELLED;
            VCOMSER_WriteNodeDoneLocked(node);
            VCOMSER_FreeWriteNode(Ext, node);
        }
        node = next;
    }
    // The write on the bus ends when its transfer does, as cancelled with the bytes it moved.
    PBULKOUT_SLOT slot = Slot(Ext);
    if (slot != NULL && slot->State == VCOM_SLOT_IN_FLIGHT && slot->Node != NULL && slot->Node->Irp != NULL &&
        slot->Node->PurgeSeen == 0) {
        slot->Node->CancelRequested = 1;
        VCOMSER_CancelNodeTimer(slot->Node);
        RecordTransferCancel(Ext);
    }
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    VCOMSER_ReportTxEmpty(Ext);
}

BOOLEAN VCOMSER_ImmediateWaiting(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->WriteLock);
    BOOLEAN waiting = FALSE;
    for (PTRANSFER_NODE node = Ext->WriteQueue; node != NULL && !waiting; node = node->Next)
        waiting = node->Irp != NULL && MajorOf(node->Irp) == IRP_MJ_DEVICE_CONTROL;
    VCOMDEV_Unlock(&Ext->WriteLock, irql);
    return waiting;
}

BOOLEAN VCOMSER_IsFlush(PTRANSFER_NODE Node) {
    return Node->Irp != NULL && MajorOf(Node->Irp) == IRP_MJ_FLUSH_BUFFERS;
}
