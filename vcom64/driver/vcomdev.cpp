#include "kernel_api.h"

#include "vcomdev.h"

VOID VCOMDEV_Sleep(PVCOM_DEVICE_EXTENSION Ext, LONGLONG Duration) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return;
    LARGE_INTEGER timeout;
    timeout.QuadPart = Duration > 0 ? -Duration : Duration;
    // Nothing ever signals SleepEvent, so every pause lasts its full duration and several
    // threads may pause on the same record at once.
    KeClearEvent(&Ext->SleepEvent);
    KeWaitForSingleObject(&Ext->SleepEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&Ext->SleepEvent);
}

namespace {

VOID InitEvents(KEVENT *const *Events, SIZE_T Count) {
    for (SIZE_T i = 0; i < Count; ++i)
        KeInitializeEvent(Events[i], NotificationEvent, FALSE);
}

} // namespace

VOID VCOMDEV_InitializeRecord(PVCOM_DEVICE_EXTENSION Ext) {
    KEVENT *const events[] = {
        &Ext->SleepEvent,
        &Ext->ServiceExitEvent,
        &Ext->ServiceStopEvent,
        &Ext->ServiceStopAckEvent,
        &Ext->ReadDoneEvent,
        &Ext->WriteDoneEvent,
        &Ext->GeneralDoneEvent,
        &Ext->EventDoneEvent,
        &Ext->ServiceStartedEvent,
        &Ext->ServiceExitedEvent,
        &Ext->DispatchStartEvent,
        &Ext->ReadPrivateEvent,
        &Ext->ReadThreadStartedEvent,
        &Ext->ReadThreadStopEvent,
        &Ext->ReadThreadStoppedEvent,
        &Ext->NewReadEvent,
        &Ext->BulkInCompletedEvent,
        &Ext->ReadPurgeEvent,
        &Ext->ReadPurgeAckEvent,
        &Ext->DataReadyEvent,
        &Ext->TimedOutReadsEvent,
        &Ext->ReadSpareEvent,
        &Ext->ReadsDrainedEvent,
        &Ext->BulkInPrivateEvent,
        &Ext->BulkInStartedEvent,
        &Ext->BulkInStopEvent,
        &Ext->BulkInStoppedEvent,
        &Ext->BulkInSubmitEvent,
        &Ext->BulkInPurgeCancelEvent,
        &Ext->BulkInPurgeAckEvent,
        &Ext->BulkInFailureEvent,
        &Ext->BulkInPauseAckEvent,
        &Ext->BulkInResumeEvent,
        &Ext->WritePrivateEvent,
        &Ext->WriteThreadStartedEvent,
        &Ext->WriteThreadStopEvent,
        &Ext->WriteThreadStoppedEvent,
        &Ext->NewWriteEvent,
        &Ext->TransferCancelEvent,
        &Ext->TimedOutWritesEvent,
        &Ext->WritePauseEvent,
        &Ext->WritePauseAckEvent,
        &Ext->WriteResumeEvent,
        &Ext->TimedOutUnqueuedWritesEvent,
    };
    InitEvents(events, sizeof(events) / sizeof(events[0]));

    LIST_ENTRY *const lists[] = {
        &Ext->ReadDoneList,     &Ext->WriteDoneList,         &Ext->GeneralDoneList,  &Ext->EventDoneList,
        &Ext->ReadNodeFreeList, &Ext->WriteNodeFreeList,     &Ext->EntryFreeList,    &Ext->DispatchQueue,
        &Ext->BulkInDoneList,   &Ext->PowerEntryFreeList,    &Ext->BulkOutFreeSlots, &Ext->BulkOutInFlight,
        &Ext->BulkOutCompleted, &Ext->BulkOutCancelRequests, &Ext->WriteContextFree, &Ext->WriteContextActive,
    };
    for (LIST_ENTRY *list : lists)
        InitializeListHead(list);
    for (DISPATCH_ENTRY &entry : Ext->PowerEntries) {
        entry.Reserved = 1;
        InsertTailList(&Ext->PowerEntryFreeList, &entry.Link);
    }

    KeInitializeSpinLock(&Ext->QueueLock);
    KeInitializeSpinLock(&Ext->ReadLock);
    KeInitializeSpinLock(&Ext->WriteLock);
    KeInitializeSpinLock(&Ext->EventLock);
    KeInitializeSpinLock(&Ext->BulkInDoneLock);

    // The interrupt service thread waits on these in this order; the first signalled in table
    // order is handled first.
    Ext->ServiceWaitTable[0] = &Ext->ServiceExitEvent;
    Ext->ServiceWaitTable[1] = &Ext->ServiceStopEvent;
    Ext->ServiceWaitTable[2] = &Ext->ReadDoneEvent;
    Ext->ServiceWaitTable[3] = &Ext->WriteDoneEvent;
    Ext->ServiceWaitTable[4] = &Ext->GeneralDoneEvent;
    Ext->ServiceWaitTable[5] = &Ext->EventDoneEvent;

    IoInitializeRemoveLock(&Ext->RemoveLock, 0, 0, 0);
    Ext->RemoveLockRef = &Ext->RemoveLock;
    Ext->SlotIndex = -1;
    Ext->BulkOutPipe = VCOM_NO_PIPE;
    Ext->BulkInPipe = VCOM_NO_PIPE;
    Ext->WaitMask = 0xFFFF;
    Ext->ReadBatchLimit = 3;
    Ext->RxEmpty = 1;
    Ext->DevicePowerState = PowerDeviceD0;
    Ext->BulkOutCancelRecords.SlotIndex = -1;
}

KIRQL VCOMDEV_Lock(PKSPIN_LOCK Lock) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        return KeAcquireSpinLockRaiseToDpc(Lock);
    KeAcquireSpinLockAtDpcLevel(Lock);
    return DISPATCH_LEVEL;
}

VOID VCOMDEV_Unlock(PKSPIN_LOCK Lock, KIRQL Previous) {
    if (Previous < DISPATCH_LEVEL)
        KeReleaseSpinLock(Lock, Previous);
    else
        KeReleaseSpinLockFromDpcLevel(Lock);
}

volatile LONG *VCOMDEV_KindCounter(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind) {
    switch (Kind) {
    case VCOM_KIND_READ:
        return &Ext->ReadCount;
    case VCOM_KIND_WRITE:
        return &Ext->WriteCount;
    default:
        return &Ext->OutstandingCount;
    }
}

BOOLEAN VCOMDEV_IsOpenOrClose(PIRP Irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    return major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE;
}

PVOID VCOMDEV_LockTag(PIRP Irp) {
    if (VCOMDEV_IsOpenOrClose(Irp)) {
        PVOID file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
        if (file != NULL)
            return file;
    }
    return Irp;
}

NTSTATUS VCOMDEV_Admit(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    NTSTATUS status = IoAcquireRemoveLock(Ext->RemoveLockRef, VCOMDEV_LockTag(Irp));
    if (!NT_SUCCESS(status))
        return status;
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE)
        InterlockedIncrement(&Ext->OpenCount);
    else
        InterlockedIncrement(&Ext->OutstandingCount);
    return status;
}

VOID VCOMDEV_Release(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, ULONG Kind) {
    if (VCOMDEV_IsOpenOrClose(Irp))
        InterlockedDecrement(&Ext->OpenCount);
    else
        InterlockedDecrement(VCOMDEV_KindCounter(Ext, Kind));
    IoReleaseRemoveLock(Ext->RemoveLockRef, VCOMDEV_LockTag(Irp));
}

NTSTATUS VCOMDEV_StartThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PUCHAR StartOk,
                             HANDLE *Handle, PVOID *Object) {
    KeClearEvent(Started);
    *StartOk = 1;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Routine, Context);
    if (!NT_SUCCESS(status) || handle == NULL) {
        *Handle = NULL;
        *Object = NULL;
        *StartOk = 0;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    *Handle = handle;
    KeWaitForSingleObject(Started, Executive, KernelMode, FALSE, NULL);
    if (!*StartOk) {
        ZwClose(handle);
        *Handle = NULL;
        *Object = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    PVOID object = NULL;
    // Without the object the handle stays, so the thread can still be ended and waited for.
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL))) {
        *Object = object;
        ZwClose(handle);
        *Handle = NULL;
    }
    *StartOk = 0;
    return status;
}

VOID VCOMDEV_FailThreadStart(PUCHAR StartOk, PKEVENT Started, NTSTATUS Status) {
    *StartOk = 0;
    KeSetEvent(Started, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

NTSTATUS VCOMDEV_SignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VCOMDEV_Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

PVCOM_DEVICE_EXTENSION VCOMDEV_AdmitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Kind,
                                             NTSTATUS *Refused) {
    if (DeviceObject == NULL) {
        *Refused = VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);
        return NULL;
    }
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (VCOMDEV_PortOpen(ext) == 0) {
        *Refused = VCOMDEV_Complete(Irp, STATUS_UNSUCCESSFUL, 0);
        return NULL;
    }
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockRef, Irp);
    if (!NT_SUCCESS(status)) {
        *Refused = VCOMDEV_Complete(Irp, status, 0);
        return NULL;
    }
    InterlockedIncrement(VCOMDEV_KindCounter(ext, Kind));
    return ext;
}

NTSTATUS VCOMDEV_ReleaseAndComplete(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, ULONG Kind, NTSTATUS Status,
                                    ULONG_PTR Information) {
    BOOLEAN markedPending = (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0;
    VCOMDEV_Release(Ext, Irp, Kind);
    VCOMDEV_Complete(Irp, Status, Information);
    return markedPending ? STATUS_PENDING : Status;
}

NTSTATUS VCOMDEV_PassDown(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    PVOID tag = Irp; // the request may be gone once the lower driver returns
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Ext->LowerDeviceObject, Irp);
    InterlockedDecrement(&Ext->OutstandingCount);
    IoReleaseRemoveLock(Ext->RemoveLockRef, tag);
    return status;
}

NTSTATUS VCOMDEV_PassDownPower(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    PVOID tag = Irp;
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(Ext->LowerDeviceObject, Irp);
    InterlockedDecrement(&Ext->OutstandingCount);
    IoReleaseRemoveLock(Ext->RemoveLockRef, tag);
    return status;
}
