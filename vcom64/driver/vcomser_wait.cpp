// The event word and the single pending wait-on-mask request.
//
// Events accumulate in EventState while no wait is pending; a wait is completed at once by those
// its mask names, else by the next update whose events meet the wait mask. A mask change forgets
// them. Whoever clears the wait's cancel routine by atomic
// exchange (delivery, mask change, abort, cancellation) finishes it, never under EventLock: it
// goes to EventDoneList for the interrupt service thread, except for a mask change at passive
// level, which completes the old wait itself after releasing the lock.
#include "kernel_api.h"

#include "vcomdev.h"
#include "vcomser.h"
#include "vcomser_event_rules.h"
#include "vcomser_records.h"

namespace {

// Hands a finished wait to the interrupt service thread. Caller holds EventLock.
VOID QueueWaitDone(PVCOM_DEVICE_EXTENSION Ext, PIRP Wait) {
    InsertTailList(&Ext->EventDoneList, &Wait->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->EventDoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID SetWaitResult(PIRP Wait, ULONG Events) {
    RtlCopyMemory(Wait->AssociatedIrp.SystemBuffer, &Events, sizeof(Events));
    Wait->IoStatus.Information = sizeof(ULONG);
    Wait->IoStatus.Status = STATUS_SUCCESS;
}

// The update itself; the caller holds EventLock. The receive path, the write completion, the
// caller's context of a wait and the interrupt service thread all update the word, so its
// read-modify-write is made under the lock: an update done outside it could undo another's event.
USHORT UpdateLocked(PVCOM_DEVICE_EXTENSION Ext, USHORT Value, USHORT Mask, BOOLEAN ReportOnly) {
    VCOMSER_EVENT_STEP step = VCOMSER_NextEventState(Ext->EventState, Value, Mask);
    Ext->EventState = step.State;
    if (ReportOnly)
        return step.Events; // pending events stay for a later update to deliver
    PIRP wait = Ext->PendingWait;
    if (wait != NULL && VCOMSER_WaitMayComplete(Mask, Ext->WaitMask, step.Events)) {
        Ext->EventState = VCOMSER_StateAfterDelivery(Ext->EventState);
        if (IoSetCancelRoutine(wait, NULL) != NULL) {
            Ext->PendingWait = NULL;
            SetWaitResult(wait, Ext->WaitMask & step.Events);
            QueueWaitDone(Ext, wait);
        }
    }
    return 0;
}

} // namespace

USHORT VCOMSER_UpdateEventState(PVCOM_DEVICE_EXTENSION Ext, USHORT Value, USHORT Mask, BOOLEAN ReportOnly) {
    KIRQL irql = VCOMDEV_Lock(&Ext->EventLock);
    USHORT events = UpdateLocked(Ext, Value, Mask, ReportOnly);
    VCOMDEV_Unlock(&Ext->EventLock, irql);
    return events;
}

NTSTATUS VCOMSER_WaitOnMask(PDEVICE_OBJECT DeviceObject, PVOID Buffer, PIRP Irp) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    Irp->IoStatus.Information = 0;
    ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status =
        VCOMSER_WaitRequestStatus(ext->SurpriseStopped != 0, VCOMDEV_IsRunning(ext), Buffer != NULL, out);
    if (!NT_SUCCESS(status))
        return status;
    if (VCOMDEV_Flags(ext) & DF_LINE_STATE_UNREPORTED) {
        VCOMSER_ReportLineState(DeviceObject, TRUE);
        // The report above completes nothing (the wait is not parked yet): leave the line states
        // unreported, so that the first modem-status query after the open still reports them
        // as changes to the wait parked now.
        VCOMDEV_SetFlags(ext, DF_LINE_STATE_UNREPORTED);
    }

    KIRQL irql = VCOMDEV_Lock(&ext->EventLock);
    if (ext->WaitMask == 0 || ext->PendingWait != NULL || !VCOMDEV_IsRunning(ext)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (Irp->Cancel) {
        status = STATUS_CANCELLED;
    } else {
        IoMarkIrpPending(Irp);
        ext->PendingWait = Irp;
        (void)IoSetCancelRoutine(Irp, VCOMSER_CancelWait);
        // Cancelled between the check and installing the routine: the I/O manager found no
        // routine to call, so the request is still ours to finish.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
            ext->PendingWait = NULL;
            Irp->IoStatus.Status = STATUS_CANCELLED;
            QueueWaitDone(ext, Irp);
        }
        status = STATUS_PENDING;
    }
    VCOMDEV_Unlock(&ext->EventLock, irql);
    return status;
}

VOID VCOMSER_WaitMaskChanged(PVCOM_DEVICE_EXTENSION Ext) {
    BOOLEAN atPassive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    KIRQL irql = VCOMDEV_Lock(&Ext->EventLock);
    // Events raised under the old mask are not reported under the new one; the line states stay.
    Ext->EventState = VCOMSER_StateAfterDelivery(Ext->EventState);
    PIRP wait = Ext->PendingWait;
    if (wait == NULL || IoSetCancelRoutine(wait, NULL) == NULL) {
        VCOMDEV_Unlock(&Ext->EventLock, irql);
        return;
    }
    Ext->PendingWait = NULL;
    SetWaitResult(wait, 0);
    if (!atPassive) {
        QueueWaitDone(Ext, wait);
        VCOMDEV_Unlock(&Ext->EventLock, irql);
        return;
    }
    VCOMDEV_Unlock(&Ext->EventLock, irql);
    VCOMDEV_Release(Ext, wait, VCOM_KIND_GENERAL);
    IoCompleteRequest(wait, IO_NO_INCREMENT);
}

VOID VCOMSER_DeliverPendingEvents(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->EventLock);
    PIRP wait = Ext->PendingWait;
    ULONG events = Ext->WaitMask & Ext->EventState & VCOM_EV_PENDING_EVENTS;
    if (wait != NULL && events != 0 && IoSetCancelRoutine(wait, NULL) != NULL) {
        Ext->EventState = VCOMSER_StateAfterDelivery(Ext->EventState);
        Ext->PendingWait = NULL;
        SetWaitResult(wait, events);
        QueueWaitDone(Ext, wait);
    }
    VCOMDEV_Unlock(&Ext->EventLock, irql);
}

VOID VCOMSER_CancelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    KIRQL irql = VCOMDEV_Lock(&ext->EventLock);
    if (ext->PendingWait == Irp)
        ext->PendingWait = NULL;
    (void)IoSetCancelRoutine(Irp, NULL);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    QueueWaitDone(ext, Irp);
    VCOMDEV_Unlock(&ext->EventLock, irql);
}

VOID VCOMSER_AbortWait(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    KIRQL irql = VCOMDEV_Lock(&ext->EventLock);
    PIRP wait = ext->PendingWait;
    if (wait != NULL && IoSetCancelRoutine(wait, NULL) != NULL) {
        ext->PendingWait = NULL;
        wait->IoStatus.Information = 0;
        wait->IoStatus.Status = STATUS_CANCELLED;
        QueueWaitDone(ext, wait);
    }
    VCOMDEV_Unlock(&ext->EventLock, irql);
}

USHORT VCOMSER_ReportLineState(PDEVICE_OBJECT DeviceObject, BOOLEAN ReportOnly) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->LinkMode == VCOM_LINK_UNUSABLE)
        return 0;
    VCOMDEV_ClearFlags(ext, DF_LINE_STATE_UNREPORTED);
    // From an empty word every line state that is on reads as a change.
    KIRQL irql = VCOMDEV_Lock(&ext->EventLock);
    USHORT saved = ext->EventState;
    ext->EventState = 0;
    USHORT events =
        UpdateLocked(ext, static_cast<USHORT>(saved & VCOM_EV_REPORTED_STATES), 0xFFFF, ReportOnly);
    VCOMDEV_Unlock(&ext->EventLock, irql);
    return events;
}

VOID VCOMSER_ScanRingForEvents(PVCOM_DEVICE_EXTENSION Ext, BOOLEAN TakeLock) {
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeLock)
        irql = VCOMDEV_Lock(&Ext->ReadLock);
    VCOM_RX_RING ring = VCOMSER_RxRingOf(Ext);
    USHORT events = VCOMSER_RingEvents(&ring, Ext->WaitMask, VCOMSER_EventCharOf(Ext));
    if (events != 0 && Ext->RxEventsReported == 0) {
        VCOMSER_UpdateEventState(Ext, events, events, FALSE);
        Ext->RxEventsReported = 1;
    }
    if (TakeLock)
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
}
