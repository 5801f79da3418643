// Read requests: satisfied from the ring in the caller's thread when they can be, otherwise
// queued as read nodes for the read thread, under the port's read time-outs.
#include "kernel_api.h"

#include "vcomser.h"
#include "vcomser_clock.h"
#include "vcomser_node_pool.h"
#include "vcomser_node_timer.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomser_queue.h"
#include "vcomser_read.h"
#include "vcomser_records.h"
#include "vcomser_timeouts.h"
#include "vcomusb_threads.h"

namespace {

PUCHAR ReadDestination(PIRP Irp, ULONG *Length) {
    if (Irp->MdlAddress != NULL) {
        *Length = MmGetMdlByteCount(Irp->MdlAddress);
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority));
    }
    *Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    return static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
}

ULONG ReadLength(PIRP Irp) {
    if (Irp->MdlAddress != NULL)
        return MmGetMdlByteCount(Irp->MdlAddress);
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
}

// The request waits under VCOMSER_CancelRead from now on.
VOID MakeCancelable(PIRP Irp) {
    (void)IoSetCancelRoutine(Irp, VCOMSER_CancelRead);
    IoMarkIrpPending(Irp);
}

// The interval, or what is left of the read's total time-out when that is shorter.
ULONGLONG IntervalDueMs(const TRANSFER_NODE *Node) {
    ULONGLONG ms = Node->IntervalMs;
    if (Node->TotalDueMs != 0) {
        ULONGLONG now = VCOMSER_NowMs();
        ULONGLONG left = Node->TotalDueMs > now ? Node->TotalDueMs - now : 0;
        if (left < ms)
            ms = left;
    }
    return ms;
}

// Arms (or re-arms) the interval timer. Install is FALSE when the request already waits under
// its cancel routine: reinstalling it then could hand a request that is being cancelled to a
// second owner. FALSE when no timer runs for the interval: the interval is not usable, the
// read's total time-out has passed, or the timer expired already and its routine ends the read
// (a timer is re-armed only once cancelled before expiring, so that an old expiry can never be
// taken for the new arming's).
BOOLEAN ArmIntervalTimer(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node, BOOLEAN Install) {
    if (!VCOMSER_IntervalUsable(Node->IntervalMs) || Node->ExpiryOwed)
        return FALSE;
    ULONGLONG ms = IntervalDueMs(Node);
    if (Node->TimerRefHeld) {
        if (!KeCancelTimer(&Node->Timer))
            return FALSE;
        if (ms == 0) {
            Node->TimerRefHeld = 0;
            VCOMSER_DropTimerReference(Ext, Node);
            return FALSE;
        }
        // The re-armed timer keeps the reference of the one it replaces.
    } else if (ms == 0 || !VCOMSER_TakeTimerReference(Ext, Node)) {
        return FALSE;
    }
    Node->TimeoutMs = ms;
    if (Install)
        MakeCancelable(Node->Irp);
    Node->IntervalArmed = 1;
    VCOMSER_ArmNodeTimer(Node, ms);
    return TRUE;
}

ULONGLONG DueFromNow(ULONGLONG Ms) {
    ULONGLONG now = VCOMSER_NowMs();
    return Ms > ~0ULL - now ? ~0ULL : now + Ms;
}

// Starts the node's time-outs; TRUE when the read waits, FALSE when it completes now.
BOOLEAN StartReadTimers(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    PIRP irp = Node->Irp;
    if (!VCOMSER_TakeTimerReference(Ext, Node))
        return FALSE;
    ULONG copied = static_cast<ULONG>(irp->IoStatus.Information);
    VCOM_READ_WAIT_PLAN plan =
        VCOMSER_PlanReadWait(Ext->ReadTimeoutMode, Ext->Timeouts, ReadLength(irp), copied);
    switch (plan.Kind) {
    case VcomReadCompleteNow:
        VCOMSER_DropTimerReference(Ext, Node);
        return FALSE;
    case VcomReadWaitTimer:
        Node->TimeoutMs = plan.TimeoutMs;
        Node->FirstByteWait = plan.FirstByteWait;
        // The total time-out runs from the read's start, which is now.
        if (plan.TotalMs != 0)
            Node->TotalDueMs = DueFromNow(plan.TotalMs);
        MakeCancelable(irp);
        if (plan.TimeoutMs == 0) {
            VCOMSER_DropTimerReference(Ext, Node);
        } else {
            VCOMSER_ArmNodeTimer(Node, plan.TimeoutMs);
        }
        if (plan.IntervalArmed) {
            Node->IntervalArmed = 1;
            Node->IntervalMs = plan.IntervalMs;
        }
        return TRUE;
    case VcomReadWaitInterval:
        Node->IntervalMs = plan.IntervalMs;
        Node->IntervalArmed = 0;
        VCOMSER_DropTimerReference(Ext, Node);
        if (copied > 0)
            return ArmIntervalTimer(Ext, Node, TRUE);
        MakeCancelable(irp);
        return TRUE;
    case VcomReadWaitUntilSatisfied:
    default:
        MakeCancelable(irp);
        VCOMSER_DropTimerReference(Ext, Node);
        return TRUE;
    }
}

BOOLEAN ReadThreadExists(PVCOM_DEVICE_EXTENSION Ext) {
    return Ext->ReadThreadHandle != NULL || Ext->ReadThreadObject != NULL;
}

// Hands the node to the read thread. STATUS_CANCELLED: the caller completes the request.
NTSTATUS SubmitRead(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    Node->Status = STATUS_PENDING;
    Node->PurgeSeen = static_cast<ULONG>(InterlockedCompareExchange(&Ext->PurgePending, 0, 0));
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    PIRP irp = Node->Irp;
    if (irp != NULL && irp->Cancel) {
        VCOMSER_CancelNodeTimer(Node);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            Node->Status = STATUS_CANCELLED;
            VCOMDEV_Unlock(&Ext->ReadLock, irql);
            return STATUS_CANCELLED;
        }
        // The cancel routine already ran and completed the request.
        Node->Irp = NULL;
        VCOMSER_FreeReadNode(Ext, Node);
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        return STATUS_PENDING;
    }
    if (irp != NULL && !ReadThreadExists(Ext)) {
        PDISPATCH_SLOT slot = VCOMDRV_Slot(Ext->SlotIndex);
        if (slot != NULL)
            KeSetEvent(&slot->StartServicesEvent, IO_NO_INCREMENT, FALSE);
    }
    BOOLEAN wasEmpty = VCOMSER_QueueAppend(&Ext->ReadQueue, Node);
    if (irp != NULL && !Ext->RxEmpty)
        KeSetEvent(&Ext->DataReadyEvent, IO_NO_INCREMENT, FALSE);
    else if (wasEmpty && Ext->CurrentRead == NULL && VCOMDEV_PortOpen(Ext) == 1 && VCOMDEV_IsRunning(Ext))
        KeSetEvent(&Ext->NewReadEvent, IO_NO_INCREMENT, FALSE);
    if (Node->TimedOut)
        KeSetEvent(&Ext->TimedOutReadsEvent, IO_NO_INCREMENT, FALSE);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    return STATUS_PENDING;
}

// Puts a finished read on ReadDoneList; Information already holds the bytes copied.
VOID PostReadDone(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    InsertTailList(&Ext->ReadDoneList, &Irp->Tail.Overlay.ListEntry);
    InterlockedIncrement(&Ext->ReadsAwaitingCompletion);
}

// A finished read held back for batching must not wait for a read that gets no more data:
// once the ring is empty or no read waits, whatever is on ReadDoneList goes out.
VOID ReleaseHeldCompletions(PVCOM_DEVICE_EXTENSION Ext) {
    if (VCOMDEV_ReadCount(&Ext->ReadsAwaitingCompletion) > 0 &&
        (Ext->RxEmpty || VCOMSER_FindReadWithRequest(Ext, NULL) == NULL))
        KeSetEvent(&Ext->ReadDoneEvent, IO_NO_INCREMENT, FALSE);
}

// The request's timer expired (ReadLock held).
VOID ReadTimedOut(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    PIRP irp = Node->Irp;
    if (IoSetCancelRoutine(irp, NULL) == NULL)
        return; // a cancellation owns the request
    VCOMSER_ReleaseExpiredTimer(Node);
    BOOLEAN queued = VCOMSER_QueueUnlink(&Ext->ReadQueue, Node);
    if (!queued && Ext->CurrentRead != Node) {
        // Not handed to the read thread yet: SubmitRead sees TimedOut and queues it for the
        // read thread's time-out handling.
        (void)IoSetCancelRoutine(irp, VCOMSER_CancelRead);
        return;
    }
    Node->Irp = NULL;
    PostReadDone(Ext, irp, STATUS_TIMEOUT);
    KeSetEvent(&Ext->ReadDoneEvent, IO_NO_INCREMENT, FALSE);
    if (queued)
        VCOMSER_FreeReadNode(Ext, Node);
}

} // namespace

NTSTATUS VCOMSER_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_AdmitTransfer(DeviceObject, Irp, VCOM_KIND_READ, &status);
    if (ext == NULL)
        return status;
    Irp->IoStatus.Information = 0;

    KIRQL irql = VCOMDEV_Lock(&ext->ReadLock);
    status = STATUS_SUCCESS;
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        status = STATUS_UNSUCCESSFUL;
    else if (!VCOMDEV_IsRunning(ext) || VCOMDEV_Gone(ext) ||
             (VCOMDEV_ReadCount(&ext->OpenCount) <= 0 && VCOMDEV_PortOpen(ext) == 1))
        status = STATUS_DELETE_PENDING;
    else if (ext->ReadStopping)
        status = STATUS_CANCELLED;
    if (!NT_SUCCESS(status)) {
        VCOMDEV_Unlock(&ext->ReadLock, irql);
        return VCOMDEV_ReleaseAndComplete(ext, Irp, VCOM_KIND_READ, status, 0);
    }

    ext->RxEventsReported = 0;
    if (VCOMSER_FindReadWithRequest(ext, NULL) == NULL && VCOMSER_CopyToRead(ext, Irp, NULL)) {
        VCOMDEV_Unlock(&ext->ReadLock, irql);
        VCOMSER_ScanRingForEvents(ext, TRUE);
        return VCOMDEV_ReleaseAndComplete(ext, Irp, VCOM_KIND_READ, STATUS_SUCCESS,
                                          Irp->IoStatus.Information);
    }
    VCOMDEV_Unlock(&ext->ReadLock, irql);

    status = VCOMSER_QueueRead(ext, Irp);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    if (NT_SUCCESS(status))
        status = STATUS_SUCCESS;
    // Information keeps the bytes already copied.
    return VCOMDEV_ReleaseAndComplete(ext, Irp, VCOM_KIND_READ, status, Irp->IoStatus.Information);
}

BOOLEAN VCOMSER_CopyToRead(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PTRANSFER_NODE Node) {
    ULONG length = 0;
    PUCHAR destination = ReadDestination(Irp, &length);
    if (destination == NULL && length > 0)
        return Node != NULL && Node->TimedOut;
    ULONG copied = static_cast<ULONG>(Irp->IoStatus.Information);
    ULONG need = copied < length ? length - copied : 0;
    BOOLEAN satisfied = TRUE;
    BOOLEAN moved = TRUE;
    ULONG n = 0;
    if (need > 0) {
        VCOM_RX_RING ring = VCOMSER_RxRingOf(Ext);
        n = VCOMSER_RingTake(&ring, destination + copied, need);
        VCOMSER_KeepRxRing(Ext, &ring);
        Irp->IoStatus.Information = copied + n;
        moved = n > 0;
        satisfied = n == need;
    }
    if (Node == NULL)
        return Ext->ReadFirstByteWait ? moved : satisfied;
    if (Node->TimedOut)
        return TRUE;
    copied = static_cast<ULONG>(Irp->IoStatus.Information);
    // Only bytes restart the interval: a zero-length packet is no sign of life of the stream.
    if (n > 0 && copied > 0 && copied < length && Node->IntervalMs > 0)
        return ArmIntervalTimer(Ext, Node, FALSE) ? satisfied : moved;
    return Node->FirstByteWait ? moved : satisfied;
}

VOID VCOMSER_StoreReceived(PVCOM_DEVICE_EXTENSION Ext, const UCHAR *Bytes, ULONG Count) {
    VCOM_RX_RING ring = VCOMSER_RxRingOf(Ext);
    VCOM_RING_STORE store = VCOMSER_RingStore(&ring, Bytes, Count);
    if (store.Refused) {
        Ext->CommStatus->Errors |= SERIAL_ERROR_QUEUEOVERRUN;
        return;
    }
    if (store.Overrun) {
        Ext->CommStatus->Errors |= SERIAL_ERROR_QUEUEOVERRUN;
        Ext->PerfStats->BufferOverrunErrorCount += store.NotFitting;
        if (Ext->HandFlow->FlowReplace & SERIAL_ERROR_CHAR)
            VCOMSER_RingMarkOverrun(&ring, Ext->SpecialChars->ErrorChar);
    }
    Ext->PerfStats->ReceivedCount += Count;
    VCOMSER_KeepRxRing(Ext, &ring);
    USHORT events =
        VCOMSER_ReceiveEvents(&ring, &store, Bytes, Count, Ext->WaitMask, VCOMSER_EventCharOf(Ext));
    if (events != 0) {
        VCOMSER_UpdateEventState(Ext, events, events, FALSE);
        // Raised for the bytes now in the ring, to the wait pending or to the next one: the ring
        // scan of a later wait does not raise them a second time in this read cycle.
        if (events & (SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG))
            Ext->RxEventsReported = 1;
    }
}

NTSTATUS VCOMSER_QueueRead(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    if ((Irp == NULL && Ext->ReadQueue != NULL) || Ext->BulkInPipe == VCOM_NO_PIPE) {
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    PTRANSFER_NODE node = VCOMSER_TakeNode(Ext, VCOM_KIND_READ, VCOMSER_ReadTimerDpc);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    if (node == NULL)
        return STATUS_NO_MEMORY;

    VCOMSER_ResetNode(node);
    node->DeviceObject = Ext->Self;
    node->TransferSize = Ext->Defaults.BulkInTransferSize;
    node->OnDone = VCOMSER_ReadNodeDone;
    if (Irp != NULL) {
        node->Irp = Irp;
        if (!StartReadTimers(Ext, node)) {
            node->Irp = NULL;
            irql = VCOMDEV_Lock(&Ext->ReadLock);
            VCOMSER_FreeReadNode(Ext, node);
            VCOMDEV_Unlock(&Ext->ReadLock, irql);
            return STATUS_SUCCESS;
        }
    }
    NTSTATUS status = SubmitRead(Ext, node);
    if (status != STATUS_PENDING) {
        node->Irp = NULL;
        irql = VCOMDEV_Lock(&Ext->ReadLock);
        VCOMSER_FreeReadNode(Ext, node);
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
    }
    return status;
}

NTSTATUS VCOMSER_ReadNodeDone(PTRANSFER_NODE Node) {
    PVCOM_DEVICE_EXTENSION ext = VCOMSER_NodeRecord(Node);
    NTSTATUS s = Node->Status;
    if (s == STATUS_SUCCESS && Node->Count > 0) {
        ext->ReadErrorCount = 0;
        VCOMSER_StoreReceived(ext, Node->Data, Node->Count);
    } else if (NT_ERROR(s) && s != STATUS_CANCELLED) {
        ext->ReadErrorCount++;
        if (ext->ReadErrorCount > static_cast<LONG>(ext->Defaults.ErrorLimit) &&
            ext->Defaults.ErrorStopOption == 0) {
            VCOMDEV_SetGone(ext, 1);
            ext->ReadErrorCount = static_cast<LONG>(ext->Defaults.ErrorLimit);
        }
    }

    // A buffer-fill node passes its data, or the failure of its transfer, to the oldest waiting
    // read; its own cancellation or time-out is no news for that read.
    PTRANSFER_NODE target = Node;
    if (Node->Irp == NULL)
        target =
            (s == STATUS_CANCELLED || s == STATUS_TIMEOUT) ? NULL : VCOMSER_FindReadWithRequest(ext, NULL);
    ext->CurrentRead = NULL;
    Node->Count = 0;
    if (target == NULL) {
        ReleaseHeldCompletions(ext);
        return s;
    }

    PIRP irp = target->Irp;
    BOOLEAN done = TRUE;
    if (s == STATUS_SUCCESS || (s == STATUS_TIMEOUT && target == Node))
        done = VCOMSER_CopyToRead(ext, irp, target);
    if (irp->Cancel)
        done = TRUE;
    if (!done) {
        ReleaseHeldCompletions(ext);
        return s;
    }

    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        // The cancel routine owns the request and completes it with the bytes copied.
        VCOMSER_CancelNodeTimer(target);
        target->TimedOut = 1;
        if (ext->ReadQueue == NULL)
            VCOMSER_ScanRingForEvents(ext, FALSE);
        ReleaseHeldCompletions(ext);
        return s;
    }
    VCOMSER_CancelNodeTimer(target);
    target->Irp = NULL;
    // Information keeps the bytes copied, whatever the status: bytes that reached the caller's
    // buffer are never reported as not received.
    PostReadDone(ext, irp, s);

    ext->ReadBatchLimit = VCOMSER_ReadBatchLimit(VCOMDEV_ReadCount(&ext->ReadCount));
    if (VCOMSER_FindReadWithRequest(ext, NULL) == NULL || ext->RxEmpty ||
        VCOMDEV_ReadCount(&ext->ReadsAwaitingCompletion) >= ext->ReadBatchLimit)
        KeSetEvent(&ext->ReadDoneEvent, IO_NO_INCREMENT, FALSE);
    if (ext->ReadQueue == NULL)
        VCOMSER_ScanRingForEvents(ext, FALSE);
    return s;
}

VOID VCOMSER_CancelRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    KIRQL irql = VCOMDEV_Lock(&ext->ReadLock);
    (void)IoSetCancelRoutine(Irp, NULL);
    PTRANSFER_NODE node = VCOMSER_FindReadWithRequest(ext, Irp);
    if (node != NULL) {
        BOOLEAN queued = VCOMSER_QueueUnlink(&ext->ReadQueue, node);
        VCOMSER_CancelNodeTimer(node);
        node->Irp = NULL;
        if (queued)
            VCOMSER_FreeReadNode(ext, node);
    }
    // The bytes already copied stay reported: the application sees them through the byte count
    // of its cancelled read.
    PostReadDone(ext, Irp, STATUS_CANCELLED);
    KeSetEvent(&ext->ReadDoneEvent, IO_NO_INCREMENT, FALSE);
    VCOMDEV_Unlock(&ext->ReadLock, irql);
}

VOID NTAPI VCOMSER_ReadTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    (void)Dpc;
    (void)Argument1;
    (void)Argument2;
    VCOMSER_NodeTimerExpired(Context, VCOM_KIND_READ, ReadTimedOut);
}

PTRANSFER_NODE VCOMSER_FindReadWithRequest(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    PTRANSFER_NODE current = Ext->CurrentRead;
    if (current != NULL && current->Irp != NULL && (Irp == NULL ? !current->Aborted : current->Irp == Irp))
        return current;
    return VCOMSER_QueueFindRequest(Ext->ReadQueue, Irp);
}

VOID VCOMSER_FinishCurrentRead(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node, NTSTATUS Status) {
    Node->Status = Status;
    Node->OnDone(Node);
    Ext->CurrentRead = NULL;
    VCOMSER_FreeReadNode(Ext, Node);
}

VOID VCOMSER_FreeReadNode(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    VCOMSER_ReturnNode(Ext, VCOM_KIND_READ, Node);
}

ULONG VCOMSER_MarkReadsForPurge(PVCOM_DEVICE_EXTENSION Ext) {
    ULONG flags = 0;
    PTRANSFER_NODE current = Ext->CurrentRead;
    if (current != NULL) {
        if (current->PurgeSeen == 0 && current->Irp != NULL) {
            current->Aborted = 1;
            flags |= VCOM_PURGE_CURRENT_MARKED;
        } else if (current->PurgeSeen != 0) {
            flags |= VCOM_PURGE_CURRENT_LEFT;
        }
    }
    for (PTRANSFER_NODE node = Ext->ReadQueue; node != NULL; node = node->Next) {
        if (node->PurgeSeen == 0 && node->Irp != NULL) {
            node->Aborted = 1;
            flags |= VCOM_PURGE_QUEUED_MARKED;
        } else {
            flags |= VCOM_PURGE_QUEUED_LEFT;
        }
    }
    return flags;
}

VOID VCOMSER_RemovePurgedReads(PVCOM_DEVICE_EXTENSION Ext) {
    PTRANSFER_NODE node = Ext->ReadQueue;
    while (node != NULL) {
        PTRANSFER_NODE next = node->Next;
        if (node->Aborted) {
            VCOMSER_QueueUnlink(&Ext->ReadQueue, node);
            PTRANSFER_NODE current = Ext->CurrentRead;
            node->Status = STATUS_CANCELLED;
            node->OnDone(node);
            Ext->CurrentRead = current; // the node's completion step is not the read thread's
            VCOMSER_FreeReadNode(Ext, node);
        }
        node = next;
    }
}

VOID VCOMSER_FlushReadQueue(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    while (PTRANSFER_NODE node = VCOMSER_QueuePop(&Ext->ReadQueue)) {
        PTRANSFER_NODE current = Ext->CurrentRead;
        node->Status = STATUS_DELETE_PENDING;
        node->OnDone(node);
        Ext->CurrentRead = current;
        VCOMSER_FreeReadNode(Ext, node);
    }
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    VCOM_RX_RING ring = VCOMSER_RxRingOf(Ext);
    VCOMSER_RingReset(&ring);
    VCOMSER_KeepRxRing(Ext, &ring);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

VOID VCOMSER_RescanRing(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->RxEventsReported = 0;
    VCOMSER_ScanRingForEvents(Ext, FALSE);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}
