// I/O queues: holding requests, presenting them to the driver, cancellation while queued, and
// stopping and resuming around low power.
#include "fx_internal.h"

#define FX_IRP_REQUEST_SLOT 3
#define FX_COLLECT_MAX 256

FxQueue *FxQueueFromHandle(WDFQUEUE Handle, const char *Api) {
    return (FxQueue *)FxObjectFromHandle(Handle, FxTypeQueue, Api);
}

static VOID FxQueueDispose(FxObject *Object) {
    FxQueue *queue = (FxQueue *)Object;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    queue->Accepting = FALSE;
    KeReleaseSpinLock(&queue->Lock, irql);
    FxQueueFlush(queue, NULL, STATUS_CANCELLED);
    FxDevice *device = queue->Obj.Device;
    KeAcquireSpinLock(&device->StateLock, &irql);
    RemoveEntryList(&queue->DeviceLink);
    InitializeListHead(&queue->DeviceLink);
    if (device->DefaultQueue == queue) {
        device->DefaultQueue = NULL;
    }
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        if (device->Dispatch[i] == queue) {
            device->Dispatch[i] = NULL;
        }
    }
    KeReleaseSpinLock(&device->StateLock, irql);
}

extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                     PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE *Queue) {
    if (Queue != NULL) {
        *Queue = NULL;
    }
    FxDevice *device = (FxDevice *)FxObjectFromHandle(Device, FxTypeDevice, "WdfIoQueueCreate");
    if (device == NULL || Config == NULL || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfIoQueueCreate: bad device or config");
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->DefaultQueue && device->DefaultQueue != NULL) {
        return STATUS_WDF_BUSY;
    }
    if (Config->DispatchType != WdfIoQueueDispatchManual && Config->EvtIoDefault == NULL &&
        Config->EvtIoRead == NULL && Config->EvtIoWrite == NULL && Config->EvtIoDeviceControl == NULL &&
        Config->EvtIoInternalDeviceControl == NULL) {
        FxVerifierReport(FxRuleInvalidParameter,
                         "WdfIoQueueCreate: a dispatching queue needs a request callback");
        return STATUS_INVALID_PARAMETER;
    }
    if (QueueAttributes != NULL && QueueAttributes->ParentObject != NULL &&
        QueueAttributes->ParentObject != Device) {
        return STATUS_INVALID_PARAMETER; // a queue's parent is its device
    }
    FxQueue *queue = (FxQueue *)FxObjectAllocate(FxTypeQueue, sizeof(FxQueue), device->Obj.Driver);
    if (queue == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    queue->Config = *Config;
    queue->PowerManaged = Config->PowerManaged == WdfUseDefault ? device->PowerPolicyOwner
                                                                : (BOOLEAN)(Config->PowerManaged == WdfTrue);
    KeInitializeSpinLock(&queue->Lock);
    InitializeListHead(&queue->Pending);
    InitializeListHead(&queue->DeviceLink);
    queue->Accepting = TRUE;
    queue->PowerStopped = queue->PowerManaged && !device->InD0;
    FxSyncLockInit(&queue->OwnLock, device);
    queue->Obj.Device = device;
    queue->Obj.Dispose = FxQueueDispose;
    NTSTATUS status = FxObjectCommit(&queue->Obj, QueueAttributes, &device->Obj, TRUE);
    if (!NT_SUCCESS(status)) {
        queue->Obj.Dispose = NULL;
        FxObjectDeleteInternal(&queue->Obj);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    InsertTailList(&device->Queues, &queue->DeviceLink);
    if (Config->DefaultQueue) {
        device->DefaultQueue = queue;
    }
    KeReleaseSpinLock(&device->StateLock, irql);
    if (Queue != NULL) {
        *Queue = (WDFQUEUE)queue;
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfIoQueueGetDevice");
    return queue != NULL ? (WDFDEVICE)queue->Obj.Device : NULL;
}

// Takes the first waiting request whose IRP can be taken back from cancellation. Queue lock held.
static FxRequest *FxQueueTakeLocked(FxQueue *Queue, PFILE_OBJECT OnlyFile) {
    for (PLIST_ENTRY e = Queue->Pending.Flink; e != &Queue->Pending; e = e->Flink) {
        FxRequest *request = CONTAINING_RECORD(e, FxRequest, QueueLink);
        if (OnlyFile != NULL && IoGetCurrentIrpStackLocation(request->Irp)->FileObject != OnlyFile) {
            continue;
        }
        if (request->Irp != NULL && IoSetCancelRoutine(request->Irp, NULL) == NULL) {
            continue; // its cancellation is under way; the cancel routine takes it out
        }
        RemoveEntryList(&request->QueueLink);
        InitializeListHead(&request->QueueLink);
        request->InQueue = FALSE;
        Queue->PendingCount--;
        return request;
    }
    return NULL;
}

// A request cancelled while it waits in a queue. The driver hears of it through
// EvtIoCanceledOnQueue only when the request had been delivered to it before (it forwarded or
// requeued it); one the driver never saw is completed by the framework with Status. A driver that
// is called owns the request, whose status the framework leaves as it was (the framework's
// FxIoQueue cancel path sets none before the callback; the documentation has the driver complete
// it with STATUS_CANCELLED).
static VOID FxQueueCanceled(FxQueue *Queue, FxRequest *Request, NTSTATUS Status) {
    FxWritePointer((PVOID volatile *)&Request->Queue, Queue);
    if (Queue->Config.EvtIoCanceledOnQueue == NULL || !Request->Delivered) {
        FxRequestCompleteByFramework(Request, Status, 0);
        return;
    }
    InterlockedIncrement(&Queue->DriverOwned);
    FxWriteLong(&Request->Owner, FxOwnerDriver);
    FxSyncLock *lock = FxObjectGetSyncLock(&Queue->Obj);
    if (lock != NULL) {
        FxSyncLockAcquire(lock);
    }
    Queue->Config.EvtIoCanceledOnQueue((WDFQUEUE)Queue, (WDFREQUEST)Request);
    if (lock != NULL) {
        FxSyncLockRelease(lock);
    }
}

VOID NTAPI FxQueueCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FxRequest *request = (FxRequest *)Irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT];
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (request == NULL) {
        return;
    }
    FxQueue *queue = request->Queue;
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (request->InQueue) {
        RemoveEntryList(&request->QueueLink);
        InitializeListHead(&request->QueueLink);
        request->InQueue = FALSE;
        queue->PendingCount--;
        found = TRUE;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    if (found) {
        FxQueueCanceled(queue, request, STATUS_CANCELLED);
    }
}

VOID FxQueueInsert(FxQueue *Queue, FxRequest *Request, BOOLEAN AtHead) {
    // A power-up looks through the device's requests for this queue's while requests come in.
    FxWritePointer((PVOID volatile *)&Request->Queue, Queue);
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    if (!Queue->Accepting) {
        KeReleaseSpinLock(&Queue->Lock, irql);
        FxRequestCompleteByFramework(Request, STATUS_CANCELLED, 0);
        return;
    }
    if (AtHead) {
        InsertHeadList(&Queue->Pending, &Request->QueueLink);
    } else {
        InsertTailList(&Queue->Pending, &Request->QueueLink);
    }
    Request->InQueue = TRUE;
    Queue->PendingCount++;
    BOOLEAN cancelNow = FALSE;
    if (Request->Irp != NULL) {
        (void)IoSetCancelRoutine(Request->Irp, FxQueueCancelRoutine);
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        BOOLEAN cancelled = Request->Irp->Cancel;
        IoReleaseCancelSpinLock(cancelIrql);
        if (cancelled && IoSetCancelRoutine(Request->Irp, NULL) != NULL) {
            RemoveEntryList(&Request->QueueLink);
            InitializeListHead(&Request->QueueLink);
            Request->InQueue = FALSE;
            Queue->PendingCount--;
            cancelNow = TRUE;
        }
    }
    KeReleaseSpinLock(&Queue->Lock, irql);
    if (cancelNow) {
        FxQueueCanceled(Queue, Request, STATUS_CANCELLED);
        return;
    }
    FxQueueKick(Queue);
}

VOID FxRequestPresent(FxQueue *Queue, FxRequest *Request) {
    const WDF_IO_QUEUE_CONFIG *config = &Queue->Config;
    FxSyncLock *lock = FxObjectGetSyncLock(&Queue->Obj);
    if (lock != NULL) {
        FxSyncLockAcquire(lock);
    }
    WDFQUEUE queue = (WDFQUEUE)Queue;
    WDFREQUEST request = (WDFREQUEST)Request;
    const WDF_REQUEST_PARAMETERS *p = &Request->Params;
    BOOLEAN handled = TRUE;
    switch (p->Type) {
    case WdfRequestTypeRead:
        if (config->EvtIoRead != NULL) {
            config->EvtIoRead(queue, request, p->Parameters.Read.Length);
        } else {
            handled = FALSE;
        }
        break;
    case WdfRequestTypeWrite:
        if (config->EvtIoWrite != NULL) {
            config->EvtIoWrite(queue, request, p->Parameters.Write.Length);
        } else {
            handled = FALSE;
        }
        break;
    case WdfRequestTypeDeviceControl:
        if (config->EvtIoDeviceControl != NULL) {
            config->EvtIoDeviceControl(queue, request, p->Parameters.DeviceIoControl.OutputBufferLength,
                                       p->Parameters.DeviceIoControl.InputBufferLength,
                                       p->Parameters.DeviceIoControl.IoControlCode);
        } else {
            handled = FALSE;
        }
        break;
    case WdfRequestTypeDeviceControlInternal:
        if (config->EvtIoInternalDeviceControl != NULL) {
            config->EvtIoInternalDeviceControl(
                queue, request, p->Parameters.DeviceIoControl.OutputBufferLength,
                p->Parameters.DeviceIoControl.InputBufferLength, p->Parameters.DeviceIoControl.IoControlCode);
        } else {
            handled = FALSE;
        }
        break;
    default:
        handled = FALSE;
        break;
    }
    if (!handled) {
        if (config->EvtIoDefault != NULL) {
            config->EvtIoDefault(queue, request);
        } else {
            FxRequestCompleteByFramework(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }
    if (lock != NULL) {
        FxSyncLockRelease(lock);
    }
}

VOID FxQueueDispatch(FxQueue *Queue) {
    if (Queue->Config.DispatchType == WdfIoQueueDispatchManual) {
        return;
    }
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Queue->Lock, &irql);
        if (Queue->PowerStopped || Queue->DriverStopped || Queue->PendingCount == 0 ||
            FxReadLong(&Queue->Obj.State) != FxObjectAlive) {
            KeReleaseSpinLock(&Queue->Lock, irql);
            return;
        }
        LONG owned = FxReadLong(&Queue->DriverOwned);
        if (Queue->Config.DispatchType == WdfIoQueueDispatchSequential && owned > 0) {
            KeReleaseSpinLock(&Queue->Lock, irql);
            return;
        }
        ULONG limit = Queue->Config.Settings.Parallel.NumberOfPresentedRequests;
        if (Queue->Config.DispatchType == WdfIoQueueDispatchParallel && limit != 0 && limit != (ULONG)-1 &&
            (ULONG)owned >= limit) {
            KeReleaseSpinLock(&Queue->Lock, irql);
            return;
        }
        FxRequest *request = FxQueueTakeLocked(Queue, NULL);
        if (request != NULL) {
            InterlockedIncrement(&Queue->DriverOwned);
            FxWriteLong(&request->Owner, FxOwnerDriver);
            request->Delivered = TRUE;
        }
        KeReleaseSpinLock(&Queue->Lock, irql);
        if (request == NULL) {
            return;
        }
        FxRequestPresent(Queue, request);
    }
}

VOID FxQueueKick(FxQueue *Queue) {
    if (Queue->Config.DispatchType == WdfIoQueueDispatchManual) {
        return;
    }
    FxDevice *device = Queue->Obj.Device;
    FxSyncLock *lock = FxObjectGetSyncLock(&Queue->Obj);
    FxSyncLock *held = NULL;
    if (FxSyncLockHeldByMe(&device->Lock)) {
        held = &device->Lock;
    } else if (lock != NULL && FxSyncLockHeldByMe(lock)) {
        held = lock;
    }
    if (held != NULL) {
        // Presenting now would enter a callback under the caller's lock: do it on release.
        FxWriteLong(&Queue->DispatchPending, 1);
        FxWriteLong(&held->DispatchPending, 1);
        return;
    }
    FxQueueDispatch(Queue);
}

VOID FxDeviceRunPendingDispatch(FxDevice *Device) {
    FxQueue *queues[32];
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    for (PLIST_ENTRY e = Device->Queues.Flink; e != &Device->Queues && n < 32; e = e->Flink) {
        FxQueue *queue = CONTAINING_RECORD(e, FxQueue, DeviceLink);
        if (InterlockedExchange(&queue->DispatchPending, 0) != 0) {
            FxObjectAddRef(&queue->Obj);
            queues[n++] = queue;
        }
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    for (ULONG i = 0; i < n; i++) {
        FxQueueKick(queues[i]);
        FxObjectRelease(&queues[i]->Obj);
    }
}

extern "C" NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST *OutRequest) {
    *OutRequest = NULL;
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfIoQueueRetrieveNextRequest");
    if (queue == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (queue->Config.DispatchType == WdfIoQueueDispatchParallel) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (queue->PowerStopped || queue->DriverStopped) {
        KeReleaseSpinLock(&queue->Lock, irql);
        return STATUS_WDF_PAUSED;
    }
    FxRequest *request = FxQueueTakeLocked(queue, NULL);
    if (request != NULL) {
        InterlockedIncrement(&queue->DriverOwned);
        FxWriteLong(&request->Owner, FxOwnerDriver);
        request->Delivered = TRUE;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    if (request == NULL) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *OutRequest = (WDFREQUEST)request;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE Queue, WDFFILEOBJECT FileObject,
                                                          WDFREQUEST *OutRequest) {
    *OutRequest = NULL;
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfIoQueueRetrieveRequestByFileObject");
    FxFileObject *file = (FxFileObject *)FxObjectFromHandle(FileObject, FxTypeFileObject,
                                                            "WdfIoQueueRetrieveRequestByFileObject");
    if (queue == NULL || file == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (queue->PowerStopped || queue->DriverStopped) {
        KeReleaseSpinLock(&queue->Lock, irql);
        return STATUS_WDF_PAUSED;
    }
    FxRequest *request = FxQueueTakeLocked(queue, file->FileObject);
    if (request != NULL) {
        InterlockedIncrement(&queue->DriverOwned);
        FxWriteLong(&request->Owner, FxOwnerDriver);
        request->Delivered = TRUE;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    if (request == NULL) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *OutRequest = (WDFREQUEST)request;
    return STATUS_SUCCESS;
}

VOID FxQueueFlush(FxQueue *Queue, PFILE_OBJECT OnlyFile, NTSTATUS Status) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Queue->Lock, &irql);
        FxRequest *request = FxQueueTakeLocked(Queue, OnlyFile);
        KeReleaseSpinLock(&Queue->Lock, irql);
        if (request == NULL) {
            return;
        }
        FxQueueCanceled(Queue, request, Status);
    }
}

// Calls EvtIoStop for every request of the queue the driver holds.
static VOID FxQueueStopOwned(FxQueue *Queue, ULONG Action) {
    FxDevice *device = Queue->Obj.Device;
    FxRequest **requests = (FxRequest **)FxAllocate(sizeof(FxRequest *) * FX_COLLECT_MAX);
    if (requests == NULL) {
        return;
    }
    ULONG n = FxDeviceCollectRequests(device, Queue, requests, FX_COLLECT_MAX);
    for (ULONG i = 0; i < n; i++) {
        FxRequest *request = requests[i];
        FxSyncLock *lock = FxObjectGetSyncLock(&Queue->Obj);
        if (lock != NULL) {
            FxSyncLockAcquire(lock);
        }
        BOOLEAN stop = FALSE;
        KIRQL irql;
        KeAcquireSpinLock(&device->StateLock, &irql);
        if (FxReadLong(&request->Owner) == FxOwnerDriver && !request->InQueue && !request->StopPending &&
            !(request->Suspended && (Action & WdfRequestStopActionSuspend))) {
            request->StopPending = TRUE;
            request->StopAcked = FALSE;
            if (InterlockedIncrement(&device->StopAckPending) == 1) {
                KeClearEvent(&device->StopAckEvent);
            }
            stop = TRUE;
        }
        KeReleaseSpinLock(&device->StateLock, irql);
        if (stop && Queue->Config.EvtIoStop != NULL) {
            ULONG flags = Action;
            if (FxReadLong(&request->Cancelable) != 0) {
                flags |= WdfRequestStopRequestCancelable;
            }
            Queue->Config.EvtIoStop((WDFQUEUE)Queue, (WDFREQUEST)request, flags);
        }
        if (lock != NULL) {
            FxSyncLockRelease(lock);
        }
        FxObjectRelease(&request->Obj);
    }
    FxFree(requests);
}

VOID FxQueuePowerStop(FxQueue *Queue, BOOLEAN Purge) {
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    Queue->PowerStopped = TRUE;
    KeReleaseSpinLock(&Queue->Lock, irql);
    FxQueueStopOwned(Queue, Purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend);
}

VOID FxQueuePowerStart(FxQueue *Queue) {
    FxDevice *device = Queue->Obj.Device;
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    Queue->PowerStopped = FALSE;
    KeReleaseSpinLock(&Queue->Lock, irql);
    FxRequest **requests = (FxRequest **)FxAllocate(sizeof(FxRequest *) * FX_COLLECT_MAX);
    if (requests != NULL) {
        ULONG n = FxDeviceCollectRequests(device, Queue, requests, FX_COLLECT_MAX);
        for (ULONG i = 0; i < n; i++) {
            FxRequest *request = requests[i];
            FxSyncLock *lock = FxObjectGetSyncLock(&Queue->Obj);
            if (lock != NULL) {
                FxSyncLockAcquire(lock);
            }
            BOOLEAN resume = request->Suspended && FxReadLong(&request->Owner) == FxOwnerDriver;
            request->Suspended = FALSE;
            request->StopAcked = FALSE;
            if (resume && Queue->Config.EvtIoResume != NULL) {
                Queue->Config.EvtIoResume((WDFQUEUE)Queue, (WDFREQUEST)request);
            }
            if (lock != NULL) {
                FxSyncLockRelease(lock);
            }
            FxObjectRelease(&request->Obj);
        }
        FxFree(requests);
    }
    FxQueueKick(Queue);
}

extern "C" VOID WdfIoQueueStart(WDFQUEUE Queue) {
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfIoQueueStart");
    if (queue == NULL) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    queue->DriverStopped = FALSE;
    queue->Accepting = TRUE;
    KeReleaseSpinLock(&queue->Lock, irql);
    FxQueueKick(queue);
}

extern "C" VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue) {
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfIoQueueStopSynchronously");
    if (queue == NULL || !FxVerifierCheckPassive("WdfIoQueueStopSynchronously")) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    queue->DriverStopped = TRUE;
    KeReleaseSpinLock(&queue->Lock, irql);
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    while (FxReadLong(&queue->DriverOwned) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

extern "C" VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) {
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfIoQueuePurgeSynchronously");
    if (queue == NULL || !FxVerifierCheckPassive("WdfIoQueuePurgeSynchronously")) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    queue->Accepting = FALSE;
    KeReleaseSpinLock(&queue->Lock, irql);
    FxQueueFlush(queue, NULL, STATUS_CANCELLED);
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    while (FxReadLong(&queue->DriverOwned) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}
