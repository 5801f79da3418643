// Requests: made from received IRPs or by the driver; completion with its rules, cancelation,
// buffers and memory, forwarding and stop acknowledgement.
#include "fx_internal.h"

// The slot is the link back from an IRP to its request. It is filled when the request is made or
// reused, and FxRequestFinish clears it, so FxRequestFromIrp gives NULL for an IRP whose request
// has been finished.
#define FX_IRP_REQUEST_SLOT 3 /* Tail.Overlay.DriverContext slot holding the request */

FxRequest *FxRequestFromHandle(WDFREQUEST Handle, const char *Api) {
    return (FxRequest *)FxObjectFromHandle(Handle, FxTypeRequest, Api);
}

static FxRequest *FxRequestFromIrp(PIRP Irp) {
    return (FxRequest *)Irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT];
}

// Takes the lock from the queue the request currently refers to, so the answer can change when the
// request moves to another queue. A request without a queue has no lock, and callers must accept
// NULL.
FxSyncLock *FxRequestSyncLock(FxRequest *Request) {
    return Request->Queue != NULL ? FxObjectGetSyncLock(&Request->Queue->Obj) : NULL;
}

// Picks the kernel address that matches the transfer method. Buffered transfers use SystemBuffer
// for both directions, so there input and output are the same memory and writing output overwrites
// input. The two direct methods use SystemBuffer for input and the mapped MDL for output. NULL
// comes back for METHOD_NEITHER, for a missing MDL and when the mapping fails.
static PVOID FxIrpBuffer(FxDevice *Device, PIRP Irp, BOOLEAN Output, ULONG Method) {
    if (Method == METHOD_BUFFERED ||
        (!Output && (Method == METHOD_IN_DIRECT || Method == METHOD_OUT_DIRECT))) {
        return Irp->AssociatedIrp.SystemBuffer;
    }
    if (Method == METHOD_NEITHER) {
        return NULL;
    }
    UNREFERENCED_PARAMETER(Device);
    return Irp->MdlAddress != NULL ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority) : NULL;
}

// Builds the request for an arriving IRP in a fixed order: allocate, commit, link to the IRP, copy
// the parameters, describe the buffers, and last join the device's list. A NULL return means that
// the IRP was neither linked nor completed, so the caller still has to deal with it.
FxRequest *FxRequestCreateFromIrp(FxDevice *Device, PIRP Irp) {
    FxDriver *driver = Device->Obj.Driver;
    FxRequest *request = (FxRequest *)FxObjectAllocate(FxTypeRequest, sizeof(FxRequest), driver);
    if (request == NULL) {
        return NULL;
    }
    request->Obj.Tombstone = TRUE;
    request->Obj.Dispose = FxRequestDisposeReceived;
    request->Obj.Device = Device;
    request->Irp = Irp;
    request->Device = Device;
    // A new request belongs to the framework. Until the owner becomes FxOwnerDriver,
    // FxRequestDriverOwned turns away driver calls that need ownership.
    request->Owner = FxOwnerFramework;
    InitializeListHead(&request->QueueLink);
    InitializeListHead(&request->TargetLink);
    KeInitializeEvent(&request->SyncEvent, NotificationEvent, FALSE);
    NTSTATUS status = FxObjectCommit(
        &request->Obj, Device->HasRequestAttributes ? &Device->RequestAttributes : NULL, NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&request->Obj);
        return NULL;
    }
    // The link is made after the commit has succeeded, so the failure path above leaves no pointer
    // to a deleted request in the IRP.
    Irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT] = request;

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    WDF_REQUEST_PARAMETERS_INIT(&request->Params);
    // The cast works because WDF_REQUEST_TYPE uses the same numbers as the IRP major function
    // codes: IRP_MJ_READ is 3 and so is WdfRequestTypeRead. Later comparisons of Params.Type
    // depend on this.
    request->Params.Type = (WDF_REQUEST_TYPE)stack->MajorFunction;
    request->Params.MinorFunction = stack->MinorFunction;
    PVOID in = NULL, out = NULL;
    SIZE_T inLength = 0, outLength = 0;
    // For reads and writes the transfer method comes from the device object's flags, not from the
    // IRP, unlike device controls, which carry it in their control code.
    BOOLEAN direct = (Device->DeviceObject->Flags & DO_DIRECT_IO) != 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        request->Params.Parameters.Read.Length = stack->Parameters.Read.Length;
        request->Params.Parameters.Read.Key = stack->Parameters.Read.Key;
        request->Params.Parameters.Read.DeviceOffset = stack->Parameters.Read.ByteOffset.QuadPart;
        out = FxIrpBuffer(Device, Irp, TRUE, direct ? METHOD_OUT_DIRECT : METHOD_BUFFERED);
        outLength = stack->Parameters.Read.Length;
        break;
    // A write's data is input, yet on a direct device it lies behind the MDL. FxIrpBuffer would
    // return SystemBuffer for direct input, so the address is worked out here, falling back to
    // SystemBuffer when there is no MDL.
    case IRP_MJ_WRITE:
        request->Params.Parameters.Write.Length = stack->Parameters.Write.Length;
        request->Params.Parameters.Write.Key = stack->Parameters.Write.Key;
        request->Params.Parameters.Write.DeviceOffset = stack->Parameters.Write.ByteOffset.QuadPart;
        in = direct && Irp->MdlAddress != NULL
                 ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority)
                 : Irp->AssociatedIrp.SystemBuffer;
        inLength = stack->Parameters.Write.Length;
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        // The low two bits of a control code hold its transfer method. A code ending in hex E has
        // the low bits 10, which gives 2, METHOD_OUT_DIRECT: input from SystemBuffer, output
        // through the MDL.
        ULONG method = code & 3;
        request->Params.Parameters.DeviceIoControl.IoControlCode = code;
        request->Params.Parameters.DeviceIoControl.InputBufferLength =
            stack->Parameters.DeviceIoControl.InputBufferLength;
        request->Params.Parameters.DeviceIoControl.OutputBufferLength =
            stack->Parameters.DeviceIoControl.OutputBufferLength;
        request->Params.Parameters.DeviceIoControl.Type3InputBuffer =
            stack->Parameters.DeviceIoControl.Type3InputBuffer;
        in = FxIrpBuffer(Device, Irp, FALSE, method);
        out = FxIrpBuffer(Device, Irp, TRUE, method);
        inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        break;
    }
    default:
        request->Params.Parameters.Others.Arg1 = stack->Parameters.Others.Argument1;
        request->Params.Parameters.Others.Arg2 = stack->Parameters.Others.Argument2;
        request->Params.Parameters.Others.Arg4 = stack->Parameters.Others.Argument4;
        break;
    }
    // A missing buffer is recorded with length 0, whatever the sender stated. For METHOD_NEITHER
    // with an input length of 64, Params still reports 64 but InputMemory has size 0, so
    // FxRetrieve answers STATUS_BUFFER_TOO_SMALL.
    FxMemoryInitEmbedded(&request->InputMemory, driver, in, in != NULL ? inLength : 0);
    FxMemoryInitEmbedded(&request->OutputMemory, driver, out, out != NULL ? outLength : 0);

    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    InsertTailList(&Device->LiveRequests, &request->DeviceLink);
    request->OnDeviceList = TRUE;
    // RequestsDoneEvent is set while the device has no live requests. The count and the event
    // change together under StateLock: going from 0 to 1 clears the event here, and going from 1
    // to 0 in FxRequestFinish sets it. With two live requests, finishing the first leaves the
    // event clear.
    if (Device->LiveRequestCount++ == 0) {
        KeClearEvent(&Device->RequestsDoneEvent);
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    return request;
}

ULONG FxDeviceCollectRequests(FxDevice *Device, FxQueue *Queue, FxRequest **Out, ULONG Max) {
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    for (PLIST_ENTRY e = Device->LiveRequests.Flink; e != &Device->LiveRequests && n < Max; e = e->Flink) {
        FxRequest *request = CONTAINING_RECORD(e, FxRequest, DeviceLink);
        if (Queue == NULL || FxReadPointer((PVOID volatile *)&request->Queue) == (PVOID)Queue) {
            FxObjectAddRef(&request->Obj);
            Out[n++] = request;
        }
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    return n;
}

// Finishes a request: the IRP goes back to its sender at once, as the framework completes it
// (FxRequest's completion calls IoCompleteRequest directly), whatever lock the driver holds.
static VOID FxRequestFinish(FxRequest *Request, NTSTATUS Status, ULONG_PTR Information) {
    FxDevice *device = Request->Device;
    PIRP irp = Request->Irp;
    FxQueue *queue = Request->Queue;
    LONG previousOwner = InterlockedExchange(&Request->Owner, FxOwnerCompleted);
    if (previousOwner == FxOwnerDriver && queue != NULL) {
        InterlockedDecrement(&queue->DriverOwned);
    }
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    if (Request->StopPending) {
        Request->StopPending = FALSE;
        if (InterlockedDecrement(&device->StopAckPending) == 0) {
            KeSetEvent(&device->StopAckEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    if (Request->OnDeviceList) {
        RemoveEntryList(&Request->DeviceLink);
        Request->OnDeviceList = FALSE;
        if (--device->LiveRequestCount == 0) {
            KeSetEvent(&device->RequestsDoneEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&device->StateLock, irql);

    // A failed create leaves no file object behind.
    if (Request->Params.Type == WdfRequestTypeCreate && !NT_SUCCESS(Status) && Request->File != NULL) {
        FxFileObject *file = Request->File;
        KeAcquireSpinLock(&device->StateLock, &irql);
        RemoveEntryList(&file->Link);
        InitializeListHead(&file->Link);
        KeReleaseSpinLock(&device->StateLock, irql);
        FxObjectDeleteInternal(&file->Obj);
    }
    Request->Status = Status;
    Request->Information = Information;
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = Information;
    irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT] = NULL;
    FxObjectDeleteInternal(&Request->Obj);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (queue != NULL) {
        FxQueueKick(queue); // a sequential queue presents its next request
    }
}

// Completion on behalf of the driver. It checks the rules in turn and reports a breach through the
// verifier; nearly every breach leaves the request uncompleted. The exception is a request still
// marked cancelable whose cancel routine can be withdrawn: that one is reported and then finished
// normally.
VOID FxRequestComplete(FxRequest *Request, NTSTATUS Status, ULONG_PTR Information) {
    if (FxReadLong(&Request->Owner) == FxOwnerCompleted) {
        FxVerifierReport(FxRuleDoubleCompletion, "request %p completed a second time (status 0x%08lx)",
                         (PVOID)Request, (unsigned long)Status);
        return;
    }
    if (Request->DriverCreated) {
        FxVerifierReport(FxRuleRequestNotOwned,
                         "request %p was created by the driver: delete it, do not complete it",
                         (PVOID)Request);
        return;
    }
    if (Request->InQueue) {
        FxVerifierReport(FxRuleRequestNotOwned, "request %p is in a queue and does not belong to the driver",
                         (PVOID)Request);
        return;
    }
    if (FxReadLong(&Request->Cancelable) != 0) {
        FxVerifierReport(FxRuleCompleteWhileCancelable, "request %p completed while still marked cancelable",
                         (PVOID)Request);
        FxWriteLong(&Request->Cancelable, 0);
        // IoSetCancelRoutine returns the routine it replaced. A non-NULL result means cancelation
        // had not claimed it, so completion may go on. NULL means cancelation took the routine
        // first, and completing here as well would finish the IRP twice.
        if (IoSetCancelRoutine(Request->Irp, NULL) == NULL) {
            FxWriteLong(&Request->CancelOwned, 1);
            return; // its cancel callback is on its way and completes it
        }
    }
    // While CancelOwned is set, completion is accepted only from the thread running the cancel
    // callback. This lets the callback complete its own request directly, while other threads are
    // refused until FxRequestCancelReturned clears the flag.
    if (FxReadLong(&Request->CancelOwned) != 0 &&
        FxReadPointer(&Request->CancelThread) != (PVOID)KeGetCurrentThread()) {
        FxVerifierReport(
            FxRuleCompleteOwnedByCancel,
            "request %p completed although its cancel callback is due or running (unmarking reported "
            "cancellation)",
            (PVOID)Request);
        return;
    }
    FxRequestFinish(Request, Status, Information);
}

// Completion by the framework itself. It skips the checks on queue membership, cancelable marks
// and cancel ownership, so callers must have settled those. A request that is already completed is
// ignored without a report.
VOID FxRequestCompleteByFramework(FxRequest *Request, NTSTATUS Status, ULONG_PTR Information) {
    if (FxReadLong(&Request->Owner) == FxOwnerCompleted) {
        return;
    }
    FxRequestFinish(Request, Status, Information);
}

// The cancel callback has returned. Had it not completed the request, it handed it on (to a list,
// a work item, a later completion): the driver owns it again as an ordinary, unmarked request, and
// completing it once from anywhere is correct.
static VOID FxRequestCancelReturned(FxRequest *Request) {
    // The thread is forgotten even if the callback completed the request. CancelOwned is dropped
    // only for an uncompleted one, which reopens the normal completion path.
    FxWritePointer(&Request->CancelThread, NULL);
    if (FxReadLong(&Request->Owner) != FxOwnerCompleted) {
        FxWriteLong(&Request->CancelOwned, 0);
    }
}

// The IRP cancel routine of a request the driver marked cancelable.
static VOID NTAPI FxRequestCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FxRequest *request = FxRequestFromIrp(Irp);
    // The I/O manager calls a cancel routine with the global cancel spin lock held, and the
    // routine must release it using the IRQL saved in the IRP. It is released before the queue's
    // lock is taken and the driver is called.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (request == NULL) {
        return;
    }
    // The callback may complete the request, which deletes the object. This reference keeps it
    // usable for the steps after the callback.
    FxObjectAddRef(&request->Obj);
    // Owned first, unmarked second: an unmarking that finds the mark gone then sees the owner.
    FxWriteLong(&request->CancelOwned, 1);
    FxWriteLong(&request->Cancelable, 0);
    // The lock is looked up once and kept in a local. The callback may forward the request, so a
    // second lookup could yield a different lock from the one that was acquired.
    FxSyncLock *lock = FxRequestSyncLock(request);
    if (lock != NULL) {
        FxSyncLockAcquire(lock);
    }
    // Recorded before the callback runs, since FxRequestComplete compares it with the current
    // thread to recognise a completion made inside the callback.
    FxWritePointer(&request->CancelThread, (PVOID)KeGetCurrentThread());
    request->EvtCancel((WDFREQUEST)request);
    FxRequestCancelReturned(request);
    if (lock != NULL) {
        FxSyncLockRelease(lock);
    }
    FxObjectRelease(&request->Obj);
}

// Reads the Cancel flag under the cancel spin lock, the lock under which IoCancelIrp sets it. The
// answer is a snapshot: cancelation can still arrive right after the release.
static BOOLEAN FxIrpCancelled(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    BOOLEAN cancelled = Irp->Cancel;
    IoReleaseCancelSpinLock(irql);
    return cancelled;
}

// Common gate for calls that need the driver to own the request. Requests from WdfRequestCreate
// start out owned by the driver and pass too, so operations meant for received requests test
// DriverCreated separately.
static BOOLEAN FxRequestDriverOwned(FxRequest *Request, const char *Api) {
    LONG owner = FxReadLong(&Request->Owner);
    if (owner == FxOwnerCompleted) {
        FxVerifierReport(FxRuleRequestNotOwned, "%s: request %p is already completed", Api, (PVOID)Request);
        return FALSE;
    }
    if (owner != FxOwnerDriver || Request->InQueue) {
        FxVerifierReport(FxRuleRequestNotOwned, "%s: request %p does not belong to the driver", Api,
                         (PVOID)Request);
        return FALSE;
    }
    return TRUE;
}

// ---- Public operations --------------------------------------------------------------------------

extern "C" VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestComplete");
    if (request != NULL) {
        FxRequestComplete(request, Status, request->Information);
    } else if (Request != NULL && ((FxObject *)Request)->Magic == FX_MAGIC_DEAD) {
        FxVerifierReport(FxRuleDoubleCompletion, "WdfRequestComplete on a request already completed");
    }
}

extern "C" VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status,
                                                  ULONG_PTR Information) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestCompleteWithInformation");
    if (request != NULL) {
        FxRequestComplete(request, Status, Information);
    } else if (Request != NULL && ((FxObject *)Request)->Magic == FX_MAGIC_DEAD) {
        FxVerifierReport(FxRuleDoubleCompletion,
                         "WdfRequestCompleteWithInformation on a request already completed");
    }
}

// Stores the count for a later WdfRequestComplete. WdfRequestCompleteWithInformation ignores this
// value and uses its own argument.
extern "C" VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestSetInformation");
    if (request != NULL) {
        request->Information = Information;
    }
}

extern "C" ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetInformation");
    return request != NULL ? request->Information : 0;
}

// Before completion the status comes from the live IRP. Afterwards, or when there is no IRP, the
// copy in the request is used, because a completed IRP has gone back to its sender.
extern "C" NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetStatus");
    if (request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request->Irp != NULL && FxReadLong(&request->Owner) != FxOwnerCompleted) {
        return request->Irp->IoStatus.Status;
    }
    return request->Status;
}

extern "C" VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetParameters");
    if (request != NULL && Parameters != NULL) {
        *Parameters = request->Params;
    }
}

extern "C" VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetCompletionParams");
    if (request != NULL && Params != NULL) {
        *Params = request->CompletionParams;
    }
}

extern "C" WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetIoQueue");
    return request != NULL ? (WDFQUEUE)request->Queue : NULL;
}

extern "C" WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetFileObject");
    if (request == NULL) {
        return NULL;
    }
    // The file object is looked up on first use and cached in the request. Driver-created requests
    // are left out because their IRP did not arrive from a sender through this device. If nothing
    // is found, the next call searches again.
    if (request->File == NULL && request->Irp != NULL && !request->DriverCreated) {
        PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(request->Irp)->FileObject;
        if (fileObject != NULL) {
            request->File = FxFileObjectFind(request->Device, fileObject);
        }
    }
    return (WDFFILEOBJECT)request->File;
}

extern "C" PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestWdmGetIrp");
    return request != NULL ? request->Irp : NULL;
}

// Reports KernelMode when the handle is bad or the request has no IRP.
extern "C" KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestGetRequestorMode");
    return request != NULL && request->Irp != NULL ? request->Irp->RequestorMode
                                                   : (KPROCESSOR_MODE)KernelMode;
}

// Arms cancelation for a received request that the driver owns. STATUS_SUCCESS means the callback
// may run from now on, possibly before this call returns. On any other status the callback will
// not run for this call, and the request stays as it was for the caller to handle.
extern "C" NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestMarkCancelableEx");
    if (request == NULL || EvtRequestCancel == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxRequestDriverOwned(request, "WdfRequestMarkCancelableEx") || request->Irp == NULL ||
        request->DriverCreated) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (FxReadLong(&request->Cancelable) != 0) {
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestMarkCancelableEx: request %p is already marked",
                         (PVOID)request);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The callback and both flags must be in place before the cancel routine is installed, because
    // the routine can run on another processor at once. Writing them later could overwrite what it
    // has set.
    request->EvtCancel = EvtRequestCancel;
    FxWriteLong(&request->CancelOwned, 0);
    FxWriteLong(&request->Cancelable, 1);
    (void)IoSetCancelRoutine(request->Irp, FxRequestCancelRoutine);
    // Covers an IRP that was cancelled before the routine was installed, when nobody would call
    // it. If the IRP is cancelled and the routine can be taken back, the mark is undone. If taking
    // it back yields NULL, the cancel routine is already running or about to run, so the call
    // reports success.
    if (FxIrpCancelled(request->Irp) && IoSetCancelRoutine(request->Irp, NULL) != NULL) {
        // Cancelled before it was marked: not marked, the caller completes it.
        FxWriteLong(&request->Cancelable, 0);
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

extern "C" VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    // Only STATUS_CANCELLED is acted on. This form returns nothing, so after other failures the
    // request is simply not marked and the callback is not called.
    NTSTATUS status = WdfRequestMarkCancelableEx(Request, EvtRequestCancel);
    if (status == STATUS_CANCELLED) {
        // Already cancelled: the cancel callback runs now, as the platform's older form promises.
        FxRequest *request = (FxRequest *)Request;
        // Prepares the same state as FxRequestCancelRoutine: a reference that outlasts a
        // completion in the callback, and CancelOwned with the current thread so that
        // FxRequestComplete accepts that completion.
        FxObjectAddRef(&request->Obj);
        FxWriteLong(&request->CancelOwned, 1);
        FxWritePointer(&request->CancelThread, (PVOID)KeGetCurrentThread());
        EvtRequestCancel(Request);
        FxRequestCancelReturned(request);
        FxObjectRelease(&request->Obj);
    }
}

// Takes the cancelable mark back before the driver completes the request. After STATUS_SUCCESS the
// driver may complete it. After STATUS_CANCELLED the request is left to the cancel callback, and
// FxRequestComplete refuses other threads until that callback has returned.
extern "C" NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestUnmarkCancelable");
    if (request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (FxReadLong(&request->Owner) == FxOwnerCompleted) {
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestUnmarkCancelable: request %p is already completed",
                         (PVOID)request);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (FxReadLong(&request->CancelOwned) != 0) {
        return STATUS_CANCELLED;
    }
    // The exchange lets one caller alone see the mark, even if two threads unmark at once. Finding
    // it gone has two meanings, told apart by reading CancelOwned again: the cancel routine took
    // it, or it was not set.
    if (InterlockedExchange(&request->Cancelable, 0) == 0) {
        if (FxReadLong(&request->CancelOwned) != 0) {
            return STATUS_CANCELLED; // its cancel routine took the mark a moment ago
        }
        FxVerifierReport(FxRuleRequestNotOwned,
                         "WdfRequestUnmarkCancelable: request %p is not marked cancelable", (PVOID)request);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // IoCancelIrp removes the routine from the IRP before calling it, so NULL here means the
    // cancel routine is due although it has not yet set its flags. CancelOwned is set on its
    // behalf to block completion in the meantime.
    if (IoSetCancelRoutine(request->Irp, NULL) == NULL) {
        FxWriteLong(&request->CancelOwned, 1);
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestIsCanceled");
    return request != NULL && request->Irp != NULL && FxIrpCancelled(request->Irp);
}

// Shared body of the four retrieve calls. The outputs are cleared first, so a failure leaves NULL
// and 0 behind. Buffer and Length may each be NULL, which the memory variants use to run just the
// checks.
static NTSTATUS FxRetrieve(FxRequest *Request, FxMemory *Memory, BOOLEAN Allowed, size_t Minimum,
                           PVOID *Buffer, size_t *Length, const char *Api) {
    if (Buffer != NULL) {
        *Buffer = NULL;
    }
    if (Length != NULL) {
        *Length = 0;
    }
    if (!FxRequestDriverOwned(Request, Api)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!Allowed) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer fails even when Minimum is 0. With a size of 16, a minimum of 24 fails,
    // while a minimum of 8 succeeds and reports the full 16.
    if (Memory->Buffer == NULL || Memory->Size == 0 || Memory->Size < Minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Buffer != NULL) {
        *Buffer = Memory->Buffer;
    }
    if (Length != NULL) {
        *Length = Memory->Size;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                                  PVOID *Buffer, size_t *Length) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestRetrieveInputBuffer");
    if (request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A read carries no input, so it is refused with STATUS_INVALID_DEVICE_REQUEST whatever the
    // size. The output variants refuse a write in the same way.
    return FxRetrieve(request, &request->InputMemory, request->Params.Type != WdfRequestTypeRead,
                      MinimumRequiredLength, Buffer, Length, "WdfRequestRetrieveInputBuffer");
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                                   PVOID *Buffer, size_t *Length) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestRetrieveOutputBuffer");
    if (request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxRetrieve(request, &request->OutputMemory, request->Params.Type != WdfRequestTypeWrite,
                      MinimumRequiredSize, Buffer, Length, "WdfRequestRetrieveOutputBuffer");
}

// Returns a handle to the memory object embedded in the request, not a separate allocation, so it
// must not be used after the request is gone. Memory itself must point to valid storage, as it is
// written before any check.
extern "C" NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY *Memory) {
    *Memory = NULL;
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestRetrieveInputMemory");
    if (request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = FxRetrieve(request, &request->InputMemory, request->Params.Type != WdfRequestTypeRead,
                                 0, NULL, NULL, "WdfRequestRetrieveInputMemory");
    if (NT_SUCCESS(status)) {
        *Memory = (WDFMEMORY)&request->InputMemory;
    }
    return status;
}

// Output counterpart of the call above, with the same embedded object and the same limit on its
// lifetime.
extern "C" NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY *Memory) {
    *Memory = NULL;
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestRetrieveOutputMemory");
    if (request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = FxRetrieve(request, &request->OutputMemory, request->Params.Type != WdfRequestTypeWrite,
                                 0, NULL, NULL, "WdfRequestRetrieveOutputMemory");
    if (NT_SUCCESS(status)) {
        *Memory = (WDFMEMORY)&request->OutputMemory;
    }
    return status;
}

// Moves a received request from the driver to another queue of the same device. The checks come
// before any change, so on failure the driver still owns the request and must complete it or
// forward it elsewhere. Forwarding to the request's current queue is refused.
extern "C" NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestForwardToIoQueue");
    FxQueue *queue = FxQueueFromHandle(DestinationQueue, "WdfRequestForwardToIoQueue");
    if (request == NULL || queue == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxRequestDriverOwned(request, "WdfRequestForwardToIoQueue") || request->DriverCreated) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (FxReadLong(&request->Cancelable) != 0) {
        FxVerifierReport(FxRuleRequestNotOwned,
                         "WdfRequestForwardToIoQueue: request %p is still marked cancelable", (PVOID)request);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (queue->Obj.Device != request->Device) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (queue == request->Queue) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    BOOLEAN accepting = queue->Accepting;
    KeReleaseSpinLock(&queue->Lock, irql);
    if (!accepting) {
        return STATUS_WDF_BUSY;
    }
    // The old queue is remembered because its DriverOwned count must go down and it must be kicked
    // after the request has joined the new one.
    FxQueue *previous = request->Queue;
    // Ownership returns to the framework before the insert, so driver calls that need ownership
    // are refused from here on.
    if (InterlockedExchange(&request->Owner, FxOwnerFramework) == FxOwnerDriver && previous != NULL) {
        InterlockedDecrement(&previous->DriverOwned);
    }
    FxQueueInsert(queue, request, FALSE);
    if (previous != NULL) {
        FxQueueKick(previous);
    }
    return STATUS_SUCCESS;
}

// Answers a stop notification for one request. With Requeue the request goes back to its queue
// under framework ownership; without it the driver keeps the request, which is marked Suspended.
extern "C" VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestStopAcknowledge");
    if (request == NULL) {
        return;
    }
    FxDevice *device = request->Device;
    KIRQL irql;
    // StopPending is read and cleared in one step under StateLock. A second acknowledgement, or
    // one that follows a completion, finds it FALSE and does not lower the device's count again.
    KeAcquireSpinLock(&device->StateLock, &irql);
    BOOLEAN pending = request->StopPending;
    request->StopPending = FALSE;
    KeReleaseSpinLock(&device->StateLock, irql);
    if (!pending) {
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestStopAcknowledge: request %p has no stop pending",
                         (PVOID)request);
        return;
    }
    request->StopAcked = TRUE;
    if (Requeue) {
        if (FxReadLong(&request->Cancelable) != 0) {
            FxVerifierReport(FxRuleRequestNotOwned,
                             "WdfRequestStopAcknowledge: requeue of a cancelable request");
        }
        FxQueue *queue = request->Queue;
        if (InterlockedExchange(&request->Owner, FxOwnerFramework) == FxOwnerDriver && queue != NULL) {
            InterlockedDecrement(&queue->DriverOwned);
        }
        FxQueueInsert(queue, request, TRUE);
    } else {
        request->Suspended = TRUE;
    }
    // The count drops after the request has been requeued or marked Suspended, so a thread woken
    // by StopAckEvent finds that step done. With three stops pending, the third answer sets the
    // event.
    if (InterlockedDecrement(&device->StopAckPending) == 0) {
        KeSetEvent(&device->StopAckEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Makes a request that the driver owns from the start and must delete rather than complete.
// Request must be valid storage; it is set to NULL first and receives the handle only on full
// success. An I/O target is optional, and without one no IRP is prepared here.
extern "C" NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                     WDFREQUEST *Request) {
    *Request = NULL;
    FxIoTarget *target = NULL;
    if (IoTarget != NULL) {
        target = FxIoTargetFromHandle(IoTarget, "WdfRequestCreate");
        if (target == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The owning driver is chosen in order: that of a live parent object, else that of the target
    // when no parent was given, else the one WdfGetDriver returns.
    FxDriver *driver = (FxDriver *)WdfGetDriver();
    if (RequestAttributes != NULL && RequestAttributes->ParentObject != NULL) {
        FxObject *parent = (FxObject *)RequestAttributes->ParentObject;
        if (parent->Magic == FX_MAGIC_LIVE) {
            driver = parent->Driver;
        }
    } else if (target != NULL) {
        driver = target->Obj.Driver;
    }
    FxRequest *request = (FxRequest *)FxObjectAllocate(FxTypeRequest, sizeof(FxRequest), driver);
    if (request == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Obj.Tombstone = TRUE;
    request->DriverCreated = TRUE;
    request->Owner = FxOwnerDriver;
    InitializeListHead(&request->QueueLink);
    InitializeListHead(&request->TargetLink);
    KeInitializeEvent(&request->SyncEvent, NotificationEvent, FALSE);
    WDF_REQUEST_PARAMETERS_INIT(&request->Params);
    request->Params.Type = WdfRequestTypeNoFormat;
    request->Obj.Dispose = FxRequestDisposeCreated;
    // There is no sender, hence no buffers. Both embedded memories start empty, and the retrieve
    // calls answer STATUS_BUFFER_TOO_SMALL for them.
    FxMemoryInitEmbedded(&request->InputMemory, driver, NULL, 0);
    FxMemoryInitEmbedded(&request->OutputMemory, driver, NULL, 0);
    NTSTATUS status =
        FxObjectCommit(&request->Obj, RequestAttributes, driver != NULL ? &driver->Obj : NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&request->Obj);
        return status;
    }
    request->Device = request->Obj.Device;
    if (target != NULL) {
        status = FxRequestPrepareIrp(request, target);
        if (!NT_SUCCESS(status)) {
            FxObjectDeleteInternal(&request->Obj);
            return status;
        }
    }
    *Request = (WDFREQUEST)request;
    return STATUS_SUCCESS;
}

// Clearing the pointer makes a repeated call harmless, and a request that got no timer is skipped.
VOID FxRequestFreeTimer(FxRequest *Request) {
    if (Request->SendTimer != NULL) {
        ExFreePoolWithTag(Request->SendTimer, FX_TIMER_POOL_TAG);
        Request->SendTimer = NULL;
    }
}

// The IRP is left alone here because it belongs to its sender and goes back through completion,
// unlike the one in FxRequestDisposeCreated.
VOID FxRequestDisposeReceived(FxObject *Object) {
    FxRequestFreeTimer((FxRequest *)Object);
}

VOID FxRequestDisposeCreated(FxObject *Object) {
    FxRequest *request = (FxRequest *)Object;
    // A non-NULL Target means the request is still sent, so the lower driver may be using the IRP
    // and the timer may be needed. Nothing is released in that case.
    if (FxReadPointer((PVOID volatile *)&request->Target) != NULL) {
        FxVerifierReport(FxRuleRequestNotOwned,
                         "a created request %p was deleted while sent to an I/O target", (PVOID)request);
        return; // leaked rather than freed under the lower driver
    }
    FxRequestFreeTimer(request);
    if (request->Irp != NULL) {
        IoFreeIrp(request->Irp);
        request->Irp = NULL;
    }
}

// Resets a driver-created request for another send. It refuses received requests, whose IRP
// belongs to a sender, and requests still at a target. The completion routine and its context are
// cleared, so the driver must set them again before sending.
extern "C" NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestReuse");
    if (request == NULL || ReuseParams == NULL || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!request->DriverCreated) {
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestReuse: request %p came from a queue",
                         (PVOID)request);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (FxReadPointer((PVOID volatile *)&request->Target) != NULL) {
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestReuse: request %p is still sent", (PVOID)request);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (request->Irp != NULL) {
        IoReuseIrp(request->Irp, ReuseParams->Status);
        // IoReuseIrp initialises the IRP afresh and wipes its DriverContext, so the link back to
        // the request has to be restored.
        request->Irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT] = request;
    }
    request->Status = ReuseParams->Status;
    request->Information = 0;
    request->Formatted = FALSE;
    request->CompletionRoutine = NULL;
    request->CompletionContext = NULL;
    FxWriteLong(&request->TimedOut, 0);
    RtlZeroMemory(&request->CompletionParams, sizeof(request->CompletionParams));
    return STATUS_SUCCESS;
}

// Stores the routine and context without calling or checking them; a NULL routine removes the
// earlier one.
extern "C" VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request,
                                               PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                               WDFCONTEXT CompletionContext) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestSetCompletionRoutine");
    if (request != NULL) {
        request->CompletionRoutine = CompletionRoutine;
        request->CompletionContext = CompletionContext;
    }
}
