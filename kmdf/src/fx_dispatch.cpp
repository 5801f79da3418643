// The IRP entry points: requests from applications become framework requests in queues; create,
// cleanup and close drive the file object callbacks.
#include "fx_internal.h"

// Each entry point maps the device object to its FxDevice and then either completes the IRP on the
// spot, passes it to the lower device or wraps it in an FxRequest. Reads, writes and controls go
// to a queue, while create calls the driver directly. An FxFileObject ties the handle paths
// together: create links it into the device's Files list under StateLock, cleanup looks it up for
// its callback, and close unlinks and deletes it. Once an IRP has been completed, forwarded or
// handed over, the code no longer touches it.
static NTSTATUS FxCompleteNow(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the parameter rather than rereading Irp->IoStatus, because the IRP may already be
    // freed once IoCompleteRequest has run.
    return Status;
}

// Maps the PnP state to a failure status for new work. Added, started and stopped devices all
// yield STATUS_SUCCESS, so a stopped device still accepts requests.
static NTSTATUS FxDeviceGoneStatus(FxDevice *Device) {
    LONG state = FxReadLong(&Device->PnpState);
    if (state == FxPnpSurpriseRemoved) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (state == FxPnpRemoved) {
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FxDispatchIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device == NULL) {
        return FxCompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    NTSTATUS gone = FxDeviceGoneStatus(device);
    if (!NT_SUCCESS(gone)) {
        return FxCompleteNow(Irp, gone, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // A queue registered for this major function wins over the default queue, so reads can have
    // their own queue while writes fall back to DefaultQueue.
    FxQueue *queue = device->Dispatch[stack->MajorFunction] != NULL ? device->Dispatch[stack->MajorFunction]
                                                                    : device->DefaultQueue;
    if (queue == NULL) {
        if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && device->Lower != NULL) {
            // The lower driver gets this same stack location with its parameters unchanged. Its
            // status is returned as is, since the IRP now belongs to it.
            IoSkipCurrentIrpStackLocation(Irp);
            return IoCallDriver(device->Lower, Irp);
        }
        return FxCompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // Unless the queue opts in, a read or write of length 0 succeeds here with Information 0 and
    // the driver never sees it. Other major functions skip this test.
    if (!queue->Config.AllowZeroLengthRequests &&
        ((stack->MajorFunction == IRP_MJ_READ && stack->Parameters.Read.Length == 0) ||
         (stack->MajorFunction == IRP_MJ_WRITE && stack->Parameters.Write.Length == 0))) {
        return FxCompleteNow(Irp, STATUS_SUCCESS, 0);
    }
    FxRequest *request = FxRequestCreateFromIrp(device, Irp);
    if (request == NULL) {
        return FxCompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // The IRP must be marked before the insert, since the queue may present the request and have
    // it completed before FxQueueInsert returns. A marked IRP also obliges this routine to return
    // STATUS_PENDING, whatever the outcome.
    IoMarkIrpPending(Irp);
    FxQueueInsert(queue, request, FALSE);
    return STATUS_PENDING;
}

NTSTATUS NTAPI FxDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device == NULL) {
        return FxCompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    NTSTATUS gone = FxDeviceGoneStatus(device);
    if (!NT_SUCCESS(gone)) {
        return FxCompleteNow(Irp, gone, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FxFileObject *file =
        (FxFileObject *)FxObjectAllocate(FxTypeFileObject, sizeof(FxFileObject), device->Obj.Driver);
    if (file == NULL) {
        return FxCompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    file->FileObject = stack->FileObject;
    file->Obj.FrameworkOwned = TRUE;
    // Links the entry to itself, so it is a valid list entry even if the commit below fails before
    // the file joins device->Files.
    InitializeListHead(&file->Link);
    NTSTATUS status = FxObjectCommit(&file->Obj, device->HasFileAttributes ? &device->FileAttributes : NULL,
                                     &device->Obj, TRUE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&file->Obj);
        return FxCompleteNow(Irp, status, 0);
    }
    if (device->HasFileAttributes &&
        device->FileAttributes.SynchronizationScope != WdfSynchronizationScopeInvalid) {
        // Set before the sync lock is looked up below, so that lookup sees the scope given in the
        // file attributes.
        file->Obj.SyncScope = device->FileAttributes.SynchronizationScope;
    }
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    // Linked before the create callback runs, so a lookup by FILE_OBJECT can already find the
    // record.
    InsertTailList(&device->Files, &file->Link);
    KeReleaseSpinLock(&device->StateLock, irql);
    // With no create callback the open succeeds at once, and the file record stays listed until
    // close.
    if (!device->HasFileConfig || device->FileConfig.EvtDeviceFileCreate == NULL) {
        return FxCompleteNow(Irp, STATUS_SUCCESS, 0);
    }
    FxRequest *request = FxRequestCreateFromIrp(device, Irp);
    if (request == NULL) {
        // Undoes the insertion under the same lock before deleting, otherwise device->Files would
        // keep a pointer to a deleted record.
        KeAcquireSpinLock(&device->StateLock, &irql);
        RemoveEntryList(&file->Link);
        KeReleaseSpinLock(&device->StateLock, irql);
        FxObjectDeleteInternal(&file->Obj);
        return FxCompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    request->File = file;
    // The request bypasses the queues and goes straight to the driver, so its owner is set here,
    // before the callback can try to complete it.
    FxWriteLong(&request->Owner, FxOwnerDriver);
    IoMarkIrpPending(Irp);
    FxSyncLock *lock = FxObjectGetSyncLock(&file->Obj);
    if (lock != NULL) {
        FxSyncLockAcquire(lock);
    }
    device->FileConfig.EvtDeviceFileCreate((WDFDEVICE)device, (WDFREQUEST)request, (WDFFILEOBJECT)file);
    if (lock != NULL) {
        FxSyncLockRelease(lock);
    }
    return STATUS_PENDING;
}

// Does not check the PnP state, so handles opened before a removal can still be cleaned up.
NTSTATUS NTAPI FxDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device == NULL) {
        return FxCompleteNow(Irp, STATUS_SUCCESS, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Requests of this handle still waiting in queues are cancelled.
    FxQueue *queues[32];
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    for (PLIST_ENTRY e = device->Queues.Flink; e != &device->Queues && n < 32; e = e->Flink) {
        FxQueue *queue = CONTAINING_RECORD(e, FxQueue, DeviceLink);
        // The reference keeps the queue valid after StateLock is dropped. Flushing happens outside
        // that lock because it completes requests and may run driver callbacks.
        FxObjectAddRef(&queue->Obj);
        queues[n++] = queue;
    }
    KeReleaseSpinLock(&device->StateLock, irql);
    for (ULONG i = 0; i < n; i++) {
        if (stack->FileObject != NULL) {
            FxQueueFlush(queues[i], stack->FileObject, STATUS_CANCELLED);
        }
        FxObjectRelease(&queues[i]->Obj);
    }
    FxFileObject *file = FxFileObjectFind(device, stack->FileObject);
    if (file != NULL && device->HasFileConfig && device->FileConfig.EvtFileCleanup != NULL) {
        FxSyncLock *lock = FxObjectGetSyncLock(&file->Obj);
        if (lock != NULL) {
            FxSyncLockAcquire(lock);
        }
        device->FileConfig.EvtFileCleanup((WDFFILEOBJECT)file);
        if (lock != NULL) {
            FxSyncLockRelease(lock);
        }
    }
    return FxCompleteNow(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI FxDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device == NULL) {
        return FxCompleteNow(Irp, STATUS_SUCCESS, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FxFileObject *file = FxFileObjectFind(device, stack->FileObject);
    if (file != NULL) {
        if (device->HasFileConfig && device->FileConfig.EvtFileClose != NULL) {
            FxSyncLock *lock = FxObjectGetSyncLock(&file->Obj);
            if (lock != NULL) {
                FxSyncLockAcquire(lock);
            }
            // Runs while the file is still in device->Files and not yet deleted, so the driver can
            // use the handle and its context during the callback.
            device->FileConfig.EvtFileClose((WDFFILEOBJECT)file);
            if (lock != NULL) {
                FxSyncLockRelease(lock);
            }
        }
        KIRQL irql;
        KeAcquireSpinLock(&device->StateLock, &irql);
        RemoveEntryList(&file->Link);
        // Leaves the entry pointing at itself, so a second removal of it would not disturb the
        // neighbours it used to have.
        InitializeListHead(&file->Link);
        KeReleaseSpinLock(&device->StateLock, irql);
        FxObjectDeleteInternal(&file->Obj);
    }
    return FxCompleteNow(Irp, STATUS_SUCCESS, 0);
}

// Handles the major functions that have no entry point of their own. They pass down unchanged when
// there is a lower device and fail otherwise.
NTSTATUS NTAPI FxDispatchOther(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device != NULL && device->Lower != NULL) {
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(device->Lower, Irp);
    }
    return FxCompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
