// Admission and queueing of requests for the dispatch thread.
//
// Requests are not handled in the caller's context: apart from the two wait-mask codes they go
// on the device's dispatch queue, power requests ahead of all others. A queued request carries
// VCOMDSP_CancelQueued as cancel routine; whoever clears a non-empty cancel routine by atomic
// exchange owns the request.
#include "kernel_api.h"

#include "vcomdsp.h"
#include "vcomdev.h"
#include "vcom_driver.h"

namespace {

// Device control codes whose transfer method is neither, or which have bit 10 set, are refused.
BOOLEAN IsRefusedControlCode(ULONG Code) {
    return (Code & 3) == METHOD_NEITHER || (Code & 0x400) != 0;
}

BOOLEAN IsPowerEntry(PLIST_ENTRY Link) {
    PDISPATCH_ENTRY entry = CONTAINING_RECORD(Link, DISPATCH_ENTRY, Link);
    return IoGetCurrentIrpStackLocation(entry->Irp)->MajorFunction == IRP_MJ_POWER;
}

// Set and query power requests take the record's own entries, so that a wake never fails for
// want of memory; the power manager sends them one at a time per kind.
BOOLEAN UsesPowerEntry(PIO_STACK_LOCATION Stack) {
    return Stack->MajorFunction == IRP_MJ_POWER &&
           (Stack->MinorFunction == IRP_MN_SET_POWER || Stack->MinorFunction == IRP_MN_QUERY_POWER);
}

KIRQL LockAtEntryLevel(PKSPIN_LOCK Lock, KIRQL EntryIrql) {
    if (EntryIrql < DISPATCH_LEVEL)
        return KeAcquireSpinLockRaiseToDpc(Lock);
    KeAcquireSpinLockAtDpcLevel(Lock);
    return DISPATCH_LEVEL;
}

} // namespace

NTSTATUS VCOMDSP_Entry(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KIRQL entryIrql = KeGetCurrentIrql();
    if (DeviceObject == NULL)
        return VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);

    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR major = stack->MajorFunction;

    if (major == IRP_MJ_DEVICE_CONTROL &&
        IsRefusedControlCode(stack->Parameters.DeviceIoControl.IoControlCode))
        return VCOMDEV_Complete(Irp, STATUS_UNSUCCESSFUL, 0);

    if (major == IRP_MJ_POWER) {
        if (ext->SurpriseStopped || VCOMDEV_Gone(ext)) {
            PoStartNextPowerIrp(Irp);
            return VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);
        }
        if (!VCOMDEV_IsRunning(ext)) {
            PoStartNextPowerIrp(Irp);
            IoSkipCurrentIrpStackLocation(Irp);
            return PoCallDriver(ext->LowerDeviceObject, Irp);
        }
    }

    if (major != IRP_MJ_CLOSE) {
        NTSTATUS admitted = VCOMDEV_Admit(ext, Irp);
        if (!NT_SUCCESS(admitted)) {
            if (major == IRP_MJ_POWER)
                PoStartNextPowerIrp(Irp);
            return VCOMDEV_Complete(Irp, admitted, 0);
        }
    }

    if (major != IRP_MJ_DEVICE_CONTROL)
        return VCOMDSP_QueueRequest(DeviceObject, Irp, entryIrql);

    if (!VCOMDEV_IsRunning(ext)) {
        VCOMDEV_Release(ext, Irp, VCOM_KIND_GENERAL);
        return VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);
    }

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_SET_WAIT_MASK:
    case IOCTL_SERIAL_WAIT_ON_MASK: {
        // Handled at once in the caller's context, even while the dispatch thread is busy.
        UCHAR removed = 0;
        return VCOMDSP_Dispatch(DeviceObject, Irp, &removed);
    }
    case IOCTL_SERIAL_PURGE:
        // Set before queueing, so that a read running meanwhile already sees it.
        InterlockedExchange(&ext->PurgePending, 1);
        return VCOMDSP_QueueRequest(DeviceObject, Irp, entryIrql);
    default:
        return VCOMDSP_QueueRequest(DeviceObject, Irp, entryIrql);
    }
}

NTSTATUS VCOMDSP_QueueRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL EntryIrql) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    // Plug and Play requests the driver has no business with go down unqueued.
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction > IRP_MN_CANCEL_STOP_DEVICE &&
        stack->MinorFunction != IRP_MN_QUERY_CAPABILITIES && stack->MinorFunction != IRP_MN_SURPRISE_REMOVAL)
        return VCOMDEV_PassDown(ext, Irp);

    NTSTATUS status = STATUS_PENDING;
    PDISPATCH_ENTRY entry = NULL;
    KIRQL irql = LockAtEntryLevel(&ext->QueueLock, EntryIrql);
    if (Irp->Cancel || ext->SlotIndex < 0) {
        status = STATUS_CANCELLED;
    } else if (VCOMDEV_Flags(ext) & DF_REMOVED) {
        // The removal drains the queue once; nothing may join it afterwards.
        status = STATUS_DELETE_PENDING;
    } else if (UsesPowerEntry(stack) && !IsListEmpty(&ext->PowerEntryFreeList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&ext->PowerEntryFreeList), DISPATCH_ENTRY, Link);
    } else if (!IsListEmpty(&ext->EntryFreeList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&ext->EntryFreeList), DISPATCH_ENTRY, Link);
    } else {
        entry = static_cast<PDISPATCH_ENTRY>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(DISPATCH_ENTRY), VCOM_POOL_TAG));
        if (entry == NULL)
            status = STATUS_NO_MEMORY;
        else
            entry->Reserved = 0;
    }
    VCOMDEV_Unlock(&ext->QueueLock, irql);

    if (status == STATUS_PENDING) {
        entry->Irp = Irp;
        entry->DeviceObject = DeviceObject;
        entry->PowerWait = 0;
        IoMarkIrpPending(Irp);
        (void)IoSetCancelRoutine(Irp, VCOMDSP_CancelQueued);
        BOOLEAN power = stack->MajorFunction == IRP_MJ_POWER;
        irql = LockAtEntryLevel(&ext->QueueLock, EntryIrql);
        if (power)
            VCOMDSP_InsertPower(ext, entry);
        else
            InsertTailList(&ext->DispatchQueue, &entry->Link);
        VCOMDEV_Unlock(&ext->QueueLock, irql);
        // A request cancelled between installing the routine and queueing is found by the
        // dispatch thread, which sees the routine already cleared.
        KeSetEvent(&VCOMDRV_Slot(ext->SlotIndex)->RequestEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }

    // A close that fails here gives back the reference its handle's create kept.
    (void)IoSetCancelRoutine(Irp, NULL);
    if (stack->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(Irp);
    VCOMDEV_Release(ext, Irp, VCOM_KIND_GENERAL);
    return VCOMDEV_Complete(Irp, status, 0);
}

VOID VCOMDSP_InsertPower(PVCOM_DEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry) {
    PLIST_ENTRY head = &Ext->DispatchQueue;
    PLIST_ENTRY before = head->Flink;
    while (before != head && IsPowerEntry(before))
        before = before->Flink;
    // Link Entry in ahead of `before` (the first request of another kind, or the head itself).
    Entry->Link.Flink = before;
    Entry->Link.Blink = before->Blink;
    before->Blink->Flink = &Entry->Link;
    before->Blink = &Entry->Link;
}

VOID VCOMDSP_RecycleEntry(PVCOM_DEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry) {
    InsertTailList(Entry->Reserved ? &Ext->PowerEntryFreeList : &Ext->EntryFreeList, &Entry->Link);
}

VOID VCOMDSP_CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);

    KIRQL irql = VCOMDEV_Lock(&ext->QueueLock);
    PLIST_ENTRY head = &ext->DispatchQueue;
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
        PDISPATCH_ENTRY entry = CONTAINING_RECORD(link, DISPATCH_ENTRY, Link);
        if (entry->Irp != Irp)
            continue;
        RemoveEntryList(&entry->Link);
        entry->Irp = NULL;
        VCOMDSP_RecycleEntry(ext, entry);
        // Completed at passive level by the interrupt service thread, never under this lock.
        (void)IoSetCancelRoutine(Irp, NULL);
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_CANCELLED;
        InsertTailList(&ext->GeneralDoneList, &Irp->Tail.Overlay.ListEntry);
        KeSetEvent(&ext->GeneralDoneEvent, IO_NO_INCREMENT, FALSE);
        break;
    }
    // A request that is no longer queued belongs to the dispatch thread.
    VCOMDEV_Unlock(&ext->QueueLock, irql);
}
