// The read thread: serves the read queue one node at a time, hands each completed bulk-in
// transfer to the node it serves, and keeps a buffer-fill node circulating while nobody reads,
// so that reception goes on into the ring.
#include "kernel_api.h"

#include "vcomser.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomser_queue.h"
#include "vcomser_node_timer.h"
#include "vcomser_read.h"
#include "vcomser_ring.h"
#include "vcomusb_threads.h"

namespace {

constexpr KPRIORITY kReadPriority = 25;
constexpr LONGLONG kFullPause = 1 * VCOM_MS;
constexpr LONGLONG kDrainWait = 500 * VCOM_MS;
constexpr LONGLONG kRecoveryPause = 2000 * VCOM_MS;
constexpr USHORT kLineStates = 0x0170; // DSR, RLSD, BREAK, RING
constexpr USHORT kLineOn = 0x0030;     // DSR and RLSD

enum ReadObject : ULONG {
    kPrivate = 0,
    kStop,
    kNewRead,
    kBulkInCompleted,
    kPurge,
    kDataReady,
    kTimedOut,
    kSpare,
};

struct ReadFrame {
    PKWAIT_BLOCK WaitBlocks;
    PTRANSFER_NODE Serving; // S: the node this thread serves, kept between passes
    BOOLEAN StopHandled;    // the stop event has been handled: leave at the next pass
    BOOLEAN RecoveryAsked;  // pipe recovery already asked for the slot's failed transfer
    BOOLEAN QueuedFill;     // this pass queued a buffer-fill node
    LONG Fill;              // F: ring fill plus a completed, unconsumed transfer
    PIRP CompleteNow;       // a request this thread completes itself (stop path)
};

VOID ResetSlot(PVCOM_DEVICE_EXTENSION Ext) {
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    slot->Status = STATUS_PENDING;
    slot->Count = 0;
    slot->HasResult = 0;
    slot->State = VCOM_SLOT_IDLE;
    slot->Deliver = 1;
    Ext->BulkInConsumeIndex = 0;
}

BOOLEAN BulkInExists(PVCOM_DEVICE_EXTENSION Ext) {
    return Ext->BulkInThreadHandle != NULL || Ext->BulkInThreadObject != NULL;
}

VOID StopBulkIn(PVCOM_DEVICE_EXTENSION Ext) {
    if (!BulkInExists(Ext))
        return;
    KeClearEvent(&Ext->BulkInStoppedEvent);
    KeSetEvent(&Ext->BulkInStopEvent, IO_NO_INCREMENT, FALSE);
    VCOMUSB_AwaitThreadEnd(&Ext->BulkInThreadHandle, &Ext->BulkInThreadObject, &Ext->BulkInStoppedEvent);
}

// After a node's turn (ReadLock held; r is what its OnDone returned). A request this thread has
// to complete itself is left in Frame->CompleteNow.
VOID AfterTurn(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame, NTSTATUS R) {
    PTRANSFER_NODE s = Frame->Serving;
    Frame->Serving = NULL;
    Ext->CurrentRead = NULL;
    if (R == STATUS_CANCELLED || Ext->ReadStopRequested) {
        PIRP irp = s->Irp;
        if (irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL) {
            VCOMSER_CancelNodeTimer(s);
            // The bytes already copied stay reported with the status.
            irp->IoStatus.Status = R;
            s->Irp = NULL;
            Frame->CompleteNow = irp;
        }
        VCOMSER_FreeReadNode(Ext, s);
        return;
    }
    s->Status = STATUS_PENDING;
    s->Aborted = 0;
    s->PurgeSeen = static_cast<ULONG>(InterlockedCompareExchange(&Ext->PurgePending, 0, 0));
    if (s->Irp == NULL) {
        // A buffer-fill node keeps reception going while nobody reads. A node whose read has
        // been completed becomes one; its time-out belonged to that read.
        s->TimedOut = 0;
        s->FirstByteWait = 0;
        s->IntervalMs = 0;
        if (Ext->ReadQueue == NULL && (Frame->Fill < Ext->RxAcceptLimit || Ext->Defaults.RxFullOption == 1))
            VCOMSER_QueuePush(&Ext->ReadQueue, s);
        else
            VCOMSER_FreeReadNode(Ext, s);
        return;
    }
    VCOMSER_QueuePush(&Ext->ReadQueue, s);
}

// Completes the stop path's request outside ReadLock.
VOID CompleteDirect(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    PIRP irp = Frame->CompleteNow;
    if (irp == NULL)
        return;
    Frame->CompleteNow = NULL;
    VCOMDEV_Release(Ext, irp, VCOM_KIND_READ);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Finishes the served node with Status when it waits for a transfer (stop and purge).
VOID FinishServing(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame, NTSTATUS Status) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    if (Ext->ReadInProgress && Frame->Serving != NULL) {
        VCOMSER_FinishCurrentRead(Ext, Frame->Serving, Status);
        Frame->Serving = NULL;
    }
    Ext->ReadInProgress = 0;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

// After a failed transfer: the dispatch thread resets the pipe, and the pause gives the recovery
// its time before the next transfer; a stop (a pulled cable is followed by one) need not wait it
// out. The stop event stays set for the wait that handles it.
VOID RecoveryPause(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    Frame->RecoveryAsked = TRUE;
    PDISPATCH_SLOT dispatch = VCOMDRV_Slot(Ext->SlotIndex);
    if (dispatch != NULL)
        KeSetEvent(&dispatch->ReadRecoveryEvent, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER pause;
    pause.QuadPart = -kRecoveryPause;
    KeWaitForSingleObject(&Ext->ReadThreadStopEvent, Executive, KernelMode, FALSE, &pause);
}

// Entry 3: a bulk-in transfer has ended. The read it served is finished before any recovery
// pause, so that no read (nor a purge aimed at it) waits out the pause; the slot stays taken
// through the pause, so that no transfer goes out before it ends.
VOID ConsumeSlot(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    KeClearEvent(&Ext->BulkInCompletedEvent);
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    if (slot->State == VCOM_SLOT_ENDED && !slot->Deliver) {
        // Cancelled while the read side was paused for a power-down. Bytes it had received
        // before the cancellation belong to the stream: they go to the ring for the next reader.
        if (slot->Count > 0)
            VCOMSER_StoreReceived(Ext, slot->Buffer, slot->Count);
        ResetSlot(Ext);
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        KeSetEvent(&Ext->BulkInSubmitEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (slot->State != VCOM_SLOT_ENDED) {
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        return;
    }
    NTSTATUS status = slot->Status;
    BOOLEAN recover =
        NT_ERROR(status) && status != STATUS_CANCELLED && VCOMDEV_IsRunning(Ext) && !Frame->RecoveryAsked;
    PTRANSFER_NODE s = Frame->Serving;
    if (s == NULL) {
        Ext->ReadInProgress = 0;
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        if (recover)
            RecoveryPause(Ext, Frame);
        return; // the result waits for the next node
    }

    BOOLEAN aborted = s->Aborted != 0;
    NTSTATUS r = STATUS_SUCCESS;
    if (aborted) {
        // Bytes of the transfer belong to the stream, not to the purged read: they go to the
        // ring for the next reader.
        if (slot->Status == STATUS_SUCCESS && slot->Count > 0)
            VCOMSER_StoreReceived(Ext, slot->Buffer, slot->Count);
        VCOMSER_FinishCurrentRead(Ext, s, STATUS_CANCELLED);
        Frame->Serving = NULL;
    } else {
        s->Status = slot->Status;
        // A transfer the driver cancelled itself (a pause for a pipe reset, a purge of another
        // read) is no cancellation of the read it happened to serve.
        if (s->Status == STATUS_CANCELLED && !Ext->ReadStopRequested)
            s->Status = STATUS_SUCCESS;
        s->Count = slot->Count;
        s->Data = slot->Buffer;
        r = s->OnDone(s);
    }
    // The transfer's bytes are in the read or the ring now: they count there only.
    slot->HasResult = 0;
    Ext->ReadInProgress = 0;
    if (VCOMDEV_Gone(Ext))
        Ext->ReadStopRequested = 1;
    if (!aborted) {
        Frame->Fill = VCOMUSB_FillLevelLocked(Ext);
        AfterTurn(Ext, Frame, r);
    }
    if (!recover)
        ResetSlot(Ext);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    if (aborted)
        KeSetEvent(&Ext->ReadPurgeAckEvent, IO_NO_INCREMENT, FALSE);
    CompleteDirect(Ext, Frame);
    if (recover) {
        RecoveryPause(Ext, Frame);
        irql = VCOMDEV_Lock(&Ext->ReadLock);
        ResetSlot(Ext);
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
    }
    Frame->RecoveryAsked = FALSE;
    KeSetEvent(&Ext->BulkInSubmitEvent, IO_NO_INCREMENT, FALSE);
}

// Entry 5: bytes wait in the ring and a read waits for them.
VOID DataReady(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    KeClearEvent(&Ext->DataReadyEvent);
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->ReadInProgress = 0;
    PTRANSFER_NODE s = Frame->Serving;
    BOOLEAN aborted = FALSE;
    if (s != NULL) {
        if (s->Aborted) {
            aborted = TRUE;
            VCOMSER_FinishCurrentRead(Ext, s, STATUS_CANCELLED);
            Frame->Serving = NULL;
        } else {
            s->Status = STATUS_SUCCESS;
            s->Count = 0;
            NTSTATUS r = s->OnDone(s);
            Frame->Fill = VCOMUSB_FillLevelLocked(Ext);
            AfterTurn(Ext, Frame, r);
        }
    }
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    if (aborted)
        KeSetEvent(&Ext->ReadPurgeAckEvent, IO_NO_INCREMENT, FALSE);
    CompleteDirect(Ext, Frame);
}

VOID TimedOutReads(PVCOM_DEVICE_EXTENSION Ext) {
    KeClearEvent(&Ext->TimedOutReadsEvent);
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    PTRANSFER_NODE node = Ext->ReadQueue;
    while (node != NULL) {
        PTRANSFER_NODE next = node->Next;
        if (node->TimedOut) {
            VCOMSER_QueueUnlink(&Ext->ReadQueue, node);
            PTRANSFER_NODE current = Ext->CurrentRead;
            node->Status = STATUS_TIMEOUT;
            node->OnDone(node);
            Ext->CurrentRead = current;
            VCOMSER_FreeReadNode(Ext, node);
        }
        node = next;
    }
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

// Entry 4: a purge wants the read in progress.
VOID Purge(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    KeClearEvent(&Ext->ReadPurgeEvent);
    if (BulkInExists(Ext)) {
        KeClearEvent(&Ext->BulkInPurgeAckEvent);
        KeSetEvent(&Ext->BulkInPurgeCancelEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&Ext->BulkInPurgeAckEvent, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&Ext->BulkInPurgeAckEvent);
    }
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    PTRANSFER_NODE s = Frame->Serving;
    if (Ext->ReadInProgress && s != NULL && s->Aborted) {
        VCOMSER_FinishCurrentRead(Ext, s, STATUS_CANCELLED);
        Frame->Serving = NULL;
        Ext->ReadInProgress = 0;
    }
    // A node queued after the purge keeps waiting; its transfer, cancelled for the purge, is
    // resubmitted when the slot has been consumed.
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    KeSetEvent(&Ext->ReadPurgeAckEvent, IO_NO_INCREMENT, FALSE);
}

VOID StopRequested(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->ReadStopping = 1;
    Ext->ReadStopRequested = 1;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    KeClearEvent(&Ext->ReadThreadStopEvent);
    StopBulkIn(Ext);
    FinishServing(Ext, Frame, STATUS_CANCELLED);
    Frame->StopHandled = TRUE;
}

VOID Leave(PVCOM_DEVICE_EXTENSION Ext, ReadFrame *Frame) {
    ExFreePoolWithTag(Frame->WaitBlocks, VCOM_POOL_TAG);
    StopBulkIn(Ext);
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    // A node this thread still holds goes back to the queue, where close or removal finds it.
    if (Ext->CurrentRead != NULL) {
        VCOMSER_QueuePush(&Ext->ReadQueue, Ext->CurrentRead);
        Ext->CurrentRead = NULL;
    }
    Ext->ReadInProgress = 0;
    Ext->ReadStopping = 0;
    Ext->ReadStopRequested = 0;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    KeSetPriorityThread(KeGetCurrentThread(), Ext->SavedPriority);
    KeSetEvent(&Ext->ReadThreadStoppedEvent, IO_NO_INCREMENT, FALSE);
}

// DSR and RLSD are on (and CTS with DSR) from now on. The word changes without completing a
// wait; DF_LINE_STATE_UNREPORTED stays, so that the first modem-status query or wait after the
// open still reports the line states as changes.
VOID ReportLineOn(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->LinkMode < VCOM_LINK_BULK_PAIR)
        return;
    VCOMSER_UpdateEventState(Ext, kLineOn, kLineStates, TRUE);
}

// Fails the start: the starter sees ReadThreadStarting cleared.
VOID FailStart(PVCOM_DEVICE_EXTENSION Ext, NTSTATUS Status) {
    Ext->ReadThreadStarting = 0;
    KeSetEvent(&Ext->ReadThreadStartedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

} // namespace

LONG VCOMUSB_FillLevelLocked(PVCOM_DEVICE_EXTENSION Ext) {
    LONG fill = static_cast<LONG>(VCOMSER_DeviceRingFill(Ext));
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    if (slot->State == VCOM_SLOT_ENDED && slot->HasResult)
        fill += static_cast<LONG>(slot->Count);
    return fill;
}

VOID VCOMUSB_ReadThread(PVOID Context) {
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    ReportLineOn(ext);
    ReadFrame frame = {};
    frame.WaitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * VCOM_READ_WAIT_OBJECTS, VCOM_POOL_TAG));
    if (frame.WaitBlocks == NULL) {
        FailStart(ext, STATUS_NO_MEMORY);
        return;
    }
    ext->SavedPriority = KeQueryPriorityThread(KeGetCurrentThread());
    KeSetPriorityThread(KeGetCurrentThread(), kReadPriority);

    PBULKIN_SLOT slot = ext->BulkInSlots;
    KIRQL irql = VCOMDEV_Lock(&ext->ReadLock);
    ResetSlot(ext);
    slot->Device = ext;
    ext->BulkInSubmitIndex = 0;
    ext->BulkInDoneIndex = 0;
    ext->ReadSideActive = 1;
    ext->ReadInProgress = 0;
    ext->CurrentRead = NULL;
    VCOMDEV_Unlock(&ext->ReadLock, irql);
    IoReuseIrp(slot->Irp, STATUS_SUCCESS);
    KeClearEvent(&ext->BulkInCompletedEvent);
    PVOID *table = ext->ReadWaitTable;
    table[kPrivate] = &ext->ReadPrivateEvent;
    table[kStop] = &ext->ReadThreadStopEvent;
    table[kNewRead] = &ext->NewReadEvent;
    table[kBulkInCompleted] = &ext->BulkInCompletedEvent;
    table[kPurge] = &ext->ReadPurgeEvent;
    table[kDataReady] = &ext->DataReadyEvent;
    table[kTimedOut] = &ext->TimedOutReadsEvent;
    table[kSpare] = &ext->ReadSpareEvent;

    BOOLEAN first = TRUE;
    for (;;) {
        if (frame.StopHandled) {
            Leave(ext, &frame);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }

        // Take the next node unless one is being served.
        BOOLEAN restart = FALSE;
        BOOLEAN stop = FALSE;
        BOOLEAN idle = FALSE;
        irql = VCOMDEV_Lock(&ext->ReadLock);
        if (ext->ReadQueue != NULL && !ext->ReadInProgress) {
            PTRANSFER_NODE node = VCOMSER_QueuePop(&ext->ReadQueue);
            ext->CurrentRead = node;
            if (node->TimedOut) {
                VCOMSER_FinishCurrentRead(ext, node, STATUS_TIMEOUT);
                restart = TRUE;
            } else if (ext->ReadStopRequested || node->Aborted) {
                VCOMSER_FinishCurrentRead(ext, node, STATUS_CANCELLED);
                restart = TRUE;
            } else {
                // In progress from the moment it is taken, in the same lock section: a purge
                // that finds it current also finds it in progress and waits for this thread.
                frame.Serving = node;
                ext->ReadInProgress = 1;
            }
        }
        stop = ext->ReadStopRequested != 0;
        idle = ext->CurrentRead == NULL && ext->ReadQueue == NULL;
        frame.Fill = VCOMUSB_FillLevelLocked(ext);
        VCOMDEV_Unlock(&ext->ReadLock, irql);
        if (restart)
            continue;

        frame.QueuedFill = FALSE;
        if (!stop && idle) {
            if (frame.Fill >= ext->RxAcceptLimit && ext->Defaults.RxFullOption == 0) {
                // Nobody reads and the ring is full: the handset is held back by not taking
                // further transfers.
                VCOMDEV_Sleep(ext, kFullPause);
                VCOMSER_RescanRing(ext);
            } else {
                NTSTATUS queued = VCOMSER_QueueRead(ext, NULL);
                if (queued == STATUS_PENDING) {
                    frame.QueuedFill = TRUE;
                } else if (!NT_SUCCESS(queued)) {
                    irql = VCOMDEV_Lock(&ext->ReadLock);
                    ext->ReadStopRequested = 1;
                    VCOMDEV_Unlock(&ext->ReadLock, irql);
                    stop = TRUE;
                }
            }
        }

        if (first) {
            first = FALSE;
            if (!BulkInExists(ext) &&
                !NT_SUCCESS(VCOMUSB_StartThread(ext, &ext->ReadLock, &ext->BulkInThreadHandle,
                                                &ext->BulkInThreadObject, &ext->BulkInThreadStarting,
                                                &ext->BulkInStartedEvent, VCOMUSB_BulkInThread))) {
                ExFreePoolWithTag(frame.WaitBlocks, VCOM_POOL_TAG);
                irql = VCOMDEV_Lock(&ext->ReadLock);
                if (ext->CurrentRead != NULL) {
                    VCOMSER_QueuePush(&ext->ReadQueue, ext->CurrentRead);
                    ext->CurrentRead = NULL;
                }
                VCOMDEV_Unlock(&ext->ReadLock, irql);
                FailStart(ext, STATUS_NO_MEMORY);
                return;
            }
            KeSetEvent(&ext->ReadThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        }

        if (!stop && frame.Serving == NULL && frame.QueuedFill && frame.Fill < ext->RxAcceptLimit)
            continue; // serve the buffer-fill node just queued

        // Wait.
        irql = VCOMDEV_Lock(&ext->ReadLock);
        LONG batchLimit = ext->ReadBatchLimit;
        VCOMDEV_Unlock(&ext->ReadLock, irql);
        if (VCOMDEV_ReadCount(&ext->ReadsAwaitingCompletion) >= batchLimit) {
            LARGE_INTEGER drain;
            drain.QuadPart = -kDrainWait;
            if (KeWaitForSingleObject(&ext->ReadsDrainedEvent, Executive, KernelMode, FALSE, &drain) ==
                STATUS_SUCCESS)
                KeClearEvent(&ext->ReadsDrainedEvent);
        }
        ULONG index;
        irql = VCOMDEV_Lock(&ext->ReadLock);
        BOOLEAN completed =
            slot->State == VCOM_SLOT_ENDED && !ext->ReadStopRequested && frame.Serving != NULL;
        BOOLEAN waiting =
            frame.Serving != NULL && !ext->RxEmpty && VCOMSER_FindReadWithRequest(ext, NULL) != NULL;
        VCOMDEV_Unlock(&ext->ReadLock, irql);
        if (completed) {
            index = kBulkInCompleted;
        } else if (waiting) {
            index = kDataReady;
        } else {
            NTSTATUS status = KeWaitForMultipleObjects(VCOM_READ_WAIT_OBJECTS, table, WaitAny, Executive,
                                                       KernelMode, FALSE, NULL, frame.WaitBlocks);
            index = static_cast<ULONG>(status - STATUS_WAIT_0);
        }

        switch (index) {
        case kPrivate:
            KeClearEvent(&ext->ReadPrivateEvent);
            break;
        case kStop:
            StopRequested(ext, &frame);
            break;
        case kNewRead:
            KeClearEvent(&ext->NewReadEvent);
            KeSetEvent(&ext->BulkInSubmitEvent, IO_NO_INCREMENT, FALSE);
            break;
        case kBulkInCompleted:
            ConsumeSlot(ext, &frame);
            break;
        case kPurge:
            Purge(ext, &frame);
            break;
        case kDataReady:
            DataReady(ext, &frame);
            break;
        case kTimedOut:
            TimedOutReads(ext);
            break;
        default:
            KeClearEvent(&ext->ReadSpareEvent);
            break;
        }
    }
}
