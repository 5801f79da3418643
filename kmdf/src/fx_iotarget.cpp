// I/O targets: sending requests down the stack with completion routines and time-outs,
// cancelling them, and the started/stopped state with its pended requests.
#include "fx_internal.h"

// Carries a request from send to completion and makes sure its end is reported once.
// FxIoTargetSend validates a request, then either parks it on the stopped target's PendedList or
// passes it to FxIoTargetSubmit, which links it on Sent and calls the lower driver. The IRP
// completion, the time-out DPC and a canceller each hold a share in SendRefs, and whoever drops
// the last one runs FxIoTargetRequestDone. The target's Lock guards both lists and SentCount,
// while the SentDrained event tells a stopping thread that nothing is out.
// FxSubmitUrbSynchronously stands apart: it uses a private IRP and touches neither the lists nor
// the count.
#define FX_IRP_REQUEST_SLOT 3
#define FX_COLLECT_MAX 256

static VOID FxIoTargetRequestDone(FxRequest *Request);

VOID FxIoTargetInit(FxIoTarget *Target, PDEVICE_OBJECT TargetDevice) {
    Target->TargetDevice = TargetDevice;
    Target->State = WdfIoTargetStarted;
    KeInitializeSpinLock(&Target->Lock);
    InitializeListHead(&Target->Sent);
    InitializeListHead(&Target->PendedList);
    // Starts signalled because nothing has been sent: a stop on an unused target returns from its
    // wait at once.
    KeInitializeEvent(&Target->SentDrained, NotificationEvent, TRUE);
}

FxIoTarget *FxIoTargetFromHandle(WDFIOTARGET Handle, const char *Api) {
    return (FxIoTarget *)FxObjectFromHandle(Handle, FxTypeIoTarget, Api);
}

// Makes sure the request has an IRP with enough stack locations for the target. An IRP the
// framework allocated for a driver-created request may be replaced here, so stack locations set up
// earlier in it are lost and formatting has to come after this call.
NTSTATUS FxRequestPrepareIrp(FxRequest *Request, FxIoTarget *Target) {
    if (Target->TargetDevice == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CCHAR needed = Target->TargetDevice->StackSize;
    if (Request->DriverCreated) {
        // A driver-created request can be reused with a deeper stack. With an IRP of 3 locations
        // and a target of StackSize 5, the old IRP is freed and one with 5 is allocated; a target
        // needing 2 keeps the existing IRP.
        if (Request->Irp != NULL && Request->Irp->StackCount < needed) {
            IoFreeIrp(Request->Irp);
            Request->Irp = NULL;
        }
        if (Request->Irp == NULL) {
            Request->Irp = IoAllocateIrp(needed, FALSE);
            if (Request->Irp == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            Request->Irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT] = Request;
        }
        return STATUS_SUCCESS;
    }
    // CurrentLocation counts down as an IRP travels. At 2 there is still location 1 for the
    // target; at 1 the current driver already holds the last one. This IRP belongs to whoever sent
    // it, so it cannot be swapped for a larger one.
    if (Request->Irp == NULL || Request->Irp->CurrentLocation <= 1) {
        return STATUS_INVALID_DEVICE_REQUEST; // no stack location left for the target
    }
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI FxIoTargetIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FxRequest *request = (FxRequest *)Context;
    // Drivers below may use DriverContext for themselves while they own the IRP, so the link back
    // to the request is written again when it returns.
    Irp->Tail.Overlay.DriverContext[FX_IRP_REQUEST_SLOT] = request;
    // The time-out's DPC sets TimedOut before it cancels the IRP, which may complete it right there.
    if (request->TimerArmed && FxKernelTimerCancel(&request->SendTimer->Timer, &request->TimedOut)) {
        InterlockedDecrement(&request->SendRefs); // the timer will not fire: drop its share
    }
    if (InterlockedDecrement(&request->SendRefs) == 0) {
        FxIoTargetRequestDone(request);
    }
    // Stops the I/O manager from completing the IRP any further. The DPC or a canceller may still
    // hold a share and use the IRP, and FxIoTargetRequestDone reads its status.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs when the timer expires before the IRP is back. Its share keeps the request from finishing
// while IoCancelIrp runs. If the cancel completes the IRP inside that call, the completion routine
// takes SendRefs from 2 to 1 and this routine then takes it to 0 and finishes the request.
static VOID NTAPI FxRequestTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    FxRequest *request = (FxRequest *)Context;
    FxWriteLong(&request->TimedOut, 1);
    IoCancelIrp(request->Irp);
    if (InterlockedDecrement(&request->SendRefs) == 0) {
        FxIoTargetRequestDone(request);
    }
}

// Takes a share in a sent request's completion unless it is already finishing.
static BOOLEAN FxRequestTryRef(FxRequest *Request) {
    for (;;) {
        LONG refs = FxReadLong(&Request->SendRefs);
        if (refs <= 0) {
            return FALSE;
        }
        // The exchange succeeds only if the count is still the value just read, so a count that
        // reached 0 is not revived. If 1 was read and another thread drops it to 0 meanwhile, the
        // exchange fails, the next pass reads 0 and returns FALSE.
        if (InterlockedCompareExchange(&Request->SendRefs, refs + 1, refs) == refs) {
            return TRUE;
        }
    }
}

// The caller must hold a share from FxRequestTryRef, and this call consumes it. Call it without
// the target's lock: the cancel may complete the request at once, and finishing takes that lock.
static VOID FxRequestCancelIrpWithRef(FxRequest *Request) {
    IoCancelIrp(Request->Irp);
    if (InterlockedDecrement(&Request->SendRefs) == 0) {
        FxIoTargetRequestDone(Request);
    }
}

// Hands a formatted request to the lower driver. Timeout is in KeSetTimer's units of 100 ns:
// negative is relative, so -10000000 means one second, positive is an absolute time, and 0 means
// no timer. A caller that passes a time-out must have SendTimer allocated already. After
// IoCallDriver the request may be finished and gone, so nothing here touches it again.
static VOID FxIoTargetSubmit(FxIoTarget *Target, FxRequest *Request, LONGLONG Timeout) {
    PIRP irp = Request->Irp;
    Request->SendRefs = 1;
    Request->TimerArmed = FALSE;
    FxWriteLong(&Request->TimedOut, 0);
    if (Timeout != 0) {
        Request->TimerArmed = TRUE;
        // One share for the IRP's completion and one for the timer. If the IRP returns first and
        // the timer is cancelled, the completion routine drops both; if the timer fires, the DPC
        // drops its own. The count must be set before either can run.
        Request->SendRefs = 2;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Target->Lock, &irql);
    // Linked and counted before the IRP goes down, because the lower driver may complete it inside
    // IoCallDriver and FxIoTargetRequestDone then expects to find it on the list.
    InsertTailList(&Target->Sent, &Request->TargetLink);
    Request->OnTargetList = TRUE;
    if (Target->SentCount++ == 0) {
        KeClearEvent(&Target->SentDrained);
    }
    KeReleaseSpinLock(&Target->Lock, irql);
    // The three TRUE values ask for the routine on success, error and cancel alike; an outcome
    // left out would leave the request on Sent and the count above zero.
    IoSetCompletionRoutine(irp, FxIoTargetIrpCompletion, Request, TRUE, TRUE, TRUE);
    if (Request->TimerArmed) {
        KeInitializeTimer(&Request->SendTimer->Timer);
        KeInitializeDpc(&Request->SendTimer->Dpc, FxRequestTimeoutDpc, Request);
        LARGE_INTEGER due;
        due.QuadPart = Timeout;
        KeSetTimer(&Request->SendTimer->Timer, due, &Request->SendTimer->Dpc);
    }
    // Handed down at once, also under a serialization lock: a completion routine that takes the
    // sender's lock while the lower driver completes inside this call is the driver's deadlock,
    // which the lock reports.
    IoCallDriver(Target->TargetDevice, irp);
}

// Builds the result handed to the completion routine from what was recorded when the request was
// formatted. Request types without a branch here get just their type and I/O status on top of the
// initialised structure. For USB, the details live in the request itself and are valid only as
// long as it is.
static VOID FxFillCompletionParams(FxRequest *Request, NTSTATUS Status, ULONG_PTR Information) {
    WDF_REQUEST_COMPLETION_PARAMS *p = &Request->CompletionParams;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(p);
    p->Type = Request->FormatType;
    p->IoStatus.Status = Status;
    p->IoStatus.Information = Information;
    if (Request->FormatType == WdfRequestTypeUsb) {
        WDF_USB_REQUEST_COMPLETION_PARAMS *u = &Request->UsbCompletionParams;
        RtlZeroMemory(u, sizeof(*u));
        u->UsbdStatus = Request->Urb.UrbHeader.Status;
        u->Type = Request->UsbType;
        if (Request->UsbType == WdfUsbRequestTypePipeRead) {
            u->Parameters.PipeRead.Buffer = Request->FormatMemory;
            u->Parameters.PipeRead.Length = Information;
            u->Parameters.PipeRead.Offset = Request->FormatOffset;
        } else if (Request->UsbType == WdfUsbRequestTypePipeWrite) {
            u->Parameters.PipeWrite.Buffer = Request->FormatMemory;
            u->Parameters.PipeWrite.Length = Information;
            u->Parameters.PipeWrite.Offset = Request->FormatOffset;
        } else if (Request->UsbType == WdfUsbRequestTypeDeviceControlTransfer) {
            u->Parameters.DeviceControlTransfer.Buffer = Request->FormatMemory;
            RtlCopyMemory(u->Parameters.DeviceControlTransfer.SetupPacket.Generic.Bytes,
                          Request->Urb.UrbControlTransfer.SetupPacket, 8);
            u->Parameters.DeviceControlTransfer.Length = (ULONG)Information;
        }
        p->Parameters.Usb.Completion = u;
    } else if (Request->FormatType == WdfRequestTypeRead) {
        p->Parameters.Read.Buffer = Request->FormatMemory;
        p->Parameters.Read.Length = Information;
        p->Parameters.Read.Offset = Request->FormatOffset;
    } else if (Request->FormatType == WdfRequestTypeWrite) {
        p->Parameters.Write.Buffer = Request->FormatMemory;
        p->Parameters.Write.Length = Information;
        p->Parameters.Write.Offset = Request->FormatOffset;
    }
}

// The request is back from its target (or never left it): report it to whoever sent it.
static VOID FxIoTargetFinish(FxIoTarget *Target, FxRequest *Request, NTSTATUS Status, ULONG_PTR Information) {
    FxFillCompletionParams(Request, Status, Information);
    Request->Status = Status;
    Request->Information = Information;
    // Cleared before the completion routine runs, since FxIoTargetSend refuses a request whose
    // Target is set and the routine may want to send it again.
    FxWritePointer((PVOID volatile *)&Request->Target, NULL);
    if (Request->Synchronous) {
        // The sender is waiting in FxIoTargetSend and may reuse or delete the request as soon as
        // it wakes, so signalling is the last use of the request on this path. No completion
        // routine runs for a synchronous send.
        KeSetEvent(&Request->SyncEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = Request->CompletionRoutine;
    if (routine != NULL) {
        routine((WDFREQUEST)Request, (WDFIOTARGET)Target, &Request->CompletionParams,
                Request->CompletionContext);
    } else if (!Request->DriverCreated) {
        // Sent without a completion routine: the framework completes it for the driver.
        FxRequestComplete(Request, Status, Information);
    }
}

// Called by whoever drops the last share, so the IRP is back and neither the timer nor a canceller
// still uses it. It settles the final status and byte count, unlinks the request, reports it and
// then counts it out.
static VOID FxIoTargetRequestDone(FxRequest *Request) {
    FxIoTarget *target = (FxIoTarget *)FxReadPointer((PVOID volatile *)&Request->Target);
    PIRP irp = Request->Irp;
    NTSTATUS status = irp->IoStatus.Status;
    // Only a cancelled IRP is turned into a time-out. If the timer fired but the lower driver
    // still completed with success, the data arrived and the success stands.
    if (FxReadLong(&Request->TimedOut) != 0 && status == STATUS_CANCELLED) {
        status = STATUS_IO_TIMEOUT;
        irp->IoStatus.Status = status;
    }
    ULONG_PTR information = irp->IoStatus.Information;
    // For USB transfers the URB holds the number of bytes moved. A 512-byte read that received 64
    // reports 64, whatever the IRP's Information says.
    if (Request->FormatType == WdfRequestTypeUsb &&
        (Request->UsbType == WdfUsbRequestTypePipeRead || Request->UsbType == WdfUsbRequestTypePipeWrite)) {
        information = Request->Urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    } else if (Request->FormatType == WdfRequestTypeUsb &&
               Request->UsbType == WdfUsbRequestTypeDeviceControlTransfer) {
        information = Request->Urb.UrbControlTransfer.TransferBufferLength;
    }
    if (!NT_SUCCESS(status) && Request->FormatType == WdfRequestTypeUsb &&
        Request->UsbType != WdfUsbRequestTypeDeviceControlTransfer) {
        // A failed bulk transfer moved what the URB says; keep it for the counters.
        information = Request->Urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    irp->IoStatus.Information = information;
    KIRQL irql;
    KeAcquireSpinLock(&target->Lock, &irql);
    // Remembered in a local because the request may be sent again, completed or deleted during
    // FxIoTargetFinish; after that call only the target is used.
    BOOLEAN counted = Request->OnTargetList;
    if (counted) {
        RemoveEntryList(&Request->TargetLink);
        InitializeListHead(&Request->TargetLink);
        Request->OnTargetList = FALSE;
    }
    KeReleaseSpinLock(&target->Lock, irql);
    // The completion routine may drop the driver's last use of the target, yet the lock and the
    // count are needed afterwards, so a reference is held across it.
    FxObjectAddRef(&target->Obj);
    FxIoTargetFinish(target, Request, status, information);
    // Counted out only after its completion routine ran, so a stop that waits for sent I/O
    // returns after the driver has seen every completion (a request sent again counts anew).
    if (counted) {
        KeAcquireSpinLock(&target->Lock, &irql);
        // If the completion routine sent the request again, SentCount went from 1 to 2 and comes
        // back to 1 here, so the event stays clear and a waiting stop keeps waiting.
        if (--target->SentCount == 0) {
            KeSetEvent(&target->SentDrained, IO_NO_INCREMENT, FALSE);
        }
        KeReleaseSpinLock(&target->Lock, irql);
    }
    FxObjectRelease(&target->Obj);
}

// Ends a request that was parked and never handed down. It holds no shares and was not added to
// SentCount, so it skips FxIoTargetRequestDone. The caller must have taken it off PendedList and
// released the lock, because the driver's completion routine can run from here.
static VOID FxIoTargetFinishPended(FxIoTarget *Target, FxRequest *Request, NTSTATUS Status) {
    if (Request->Irp != NULL) {
        Request->Irp->IoStatus.Status = Status;
        Request->Irp->IoStatus.Information = 0;
    }
    FxIoTargetFinish(Target, Request, Status, 0);
}

// A send the framework refuses: the request keeps the refusal as its status (WdfRequestGetStatus),
// and no completion routine runs.
static BOOLEAN FxSendRefused(FxRequest *Request, NTSTATUS Status) {
    Request->Status = Status;
    if (Request->Irp != NULL && FxReadLong(&Request->Owner) != FxOwnerCompleted) {
        Request->Irp->IoStatus.Status = Status;
        Request->Irp->IoStatus.Information = 0;
    }
    return FALSE;
}

// TRUE means the request was accepted, either sent or parked, not that it succeeded; for a
// synchronous send the outcome is in the request's status. The checks come before Target is set,
// so a request refused by them is free to be sent again.
BOOLEAN FxIoTargetSend(FxIoTarget *Target, FxRequest *Request, PWDF_REQUEST_SEND_OPTIONS Options) {
    ULONG flags = 0;
    LONGLONG timeout = 0;
    if (Options != NULL) {
        if (Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
            FxVerifierReport(FxRuleInvalidParameter, "WdfRequestSend: send options of the wrong size");
            return FxSendRefused(Request, STATUS_INVALID_PARAMETER);
        }
        flags = Options->Flags;
        if (flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) {
            timeout = Options->Timeout;
        }
    }
    if (FxReadPointer((PVOID volatile *)&Request->Target) != NULL) {
        // Still out with its target: its IRP is not ours to mark with the refusal.
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestSend: request %p is already sent", (PVOID)Request);
        return FALSE;
    }
    if (!Request->DriverCreated && !FxObjectIsAlive(&Request->Obj)) {
        return FxSendRefused(Request, STATUS_INVALID_DEVICE_STATE);
    }
    if (FxReadLong(&Request->Cancelable) != 0) {
        FxVerifierReport(FxRuleRequestNotOwned, "WdfRequestSend: request %p is still marked cancelable",
                         (PVOID)Request);
        return FxSendRefused(Request, STATUS_INVALID_DEVICE_REQUEST);
    }
    // A request from a queue can be forwarded as it came by copying its current stack location. A
    // driver-created request has no such location to copy, so it must be formatted before it is
    // sent.
    if (!Request->Formatted) {
        if (Request->DriverCreated || Request->Irp == NULL) {
            return FxSendRefused(Request, STATUS_INVALID_DEVICE_REQUEST);
        }
        IoCopyCurrentIrpStackLocationToNext(Request->Irp);
        Request->Formatted = TRUE;
        Request->FormatType = Request->Params.Type;
        Request->FormatTarget = Target;
    }
    // A NULL FormatTarget fits any target; WdfRequestFormatRequestUsingCurrentType leaves it so.
    if (Request->FormatTarget != NULL && Request->FormatTarget != Target) {
        FxVerifierReport(FxRuleInvalidParameter,
                         "WdfRequestSend: request %p was formatted for another target", (PVOID)Request);
        return FxSendRefused(Request, STATUS_INVALID_DEVICE_REQUEST);
    }
    // A send with a time-out needs a timer, which the framework allocates at the request's first
    // such send (unless the driver allocated it beforehand); without memory the send is refused.
    if (timeout != 0 && Request->SendTimer == NULL) {
        Request->SendTimer =
            (FxRequestTimer *)ExAllocatePoolWithTag(NonPagedPool, sizeof(FxRequestTimer), FX_TIMER_POOL_TAG);
        if (Request->SendTimer == NULL) {
            return FxSendRefused(Request, STATUS_INSUFFICIENT_RESOURCES);
        }
    }
    BOOLEAN synchronous = (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    if (synchronous && !FxVerifierCheckPassive("WdfRequestSend (synchronous)")) {
        return FxSendRefused(Request, STATUS_INVALID_DEVICE_STATE);
    }
    Request->Synchronous = synchronous;
    // Cleared before submission because the request may complete inside IoCallDriver. A signal
    // left from an earlier send would end the wait while the IRP is still out.
    KeClearEvent(&Request->SyncEvent);
    Request->Irp->IoStatus.Status = STATUS_SUCCESS;
    Request->Irp->IoStatus.Information = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Target->Lock, &irql);
    // Read under the lock that WdfIoTargetStart holds while it changes the state and empties
    // PendedList. Without it, a request could be parked just after the list was emptied and stay
    // there until another start.
    LONG state = FxReadLong(&Target->State);
    if (state == WdfIoTargetDeleted || state == WdfIoTargetClosed) {
        KeReleaseSpinLock(&Target->Lock, irql);
        return FxSendRefused(Request, STATUS_INVALID_DEVICE_STATE);
    }
    FxWritePointer((PVOID volatile *)&Request->Target, Target);
    if (state == WdfIoTargetStopped && !(flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE)) {
        // Parking a synchronous request would block its sender until someone starts the target, so
        // it is refused. Target is reset first to leave the request free for a later send.
        if (synchronous) {
            FxWritePointer((PVOID volatile *)&Request->Target, NULL);
            KeReleaseSpinLock(&Target->Lock, irql);
            return FxSendRefused(Request, STATUS_INVALID_DEVICE_STATE);
        }
        // A stopped target keeps the request and sends it when it starts again.
        InsertTailList(&Target->PendedList, &Request->TargetLink);
        Request->Pended = TRUE;
        // Only the value is kept; the timer is set when the request is really handed down, so a
        // relative time-out does not run while the request is parked.
        Request->PendedTimeout = timeout;
        KeReleaseSpinLock(&Target->Lock, irql);
        return TRUE;
    }
    KeReleaseSpinLock(&Target->Lock, irql);
    FxIoTargetSubmit(Target, Request, timeout);
    if (synchronous) {
        // This wait has no limit of its own. A time-out works through the timer DPC, which cancels
        // the IRP and lets the completion signal the event.
        KeWaitForSingleObject(&Request->SyncEvent, Executive, KernelMode, FALSE, NULL);
    }
    return TRUE;
}

extern "C" BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestSend");
    FxIoTarget *target = FxIoTargetFromHandle(Target, "WdfRequestSend");
    if (request == NULL || target == NULL) {
        return FALSE;
    }
    return FxIoTargetSend(target, request, Options);
}

extern "C" VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestFormatRequestUsingCurrentType");
    if (request == NULL || request->DriverCreated || request->Irp == NULL) {
        return;
    }
    IoCopyCurrentIrpStackLocationToNext(request->Irp);
    request->Formatted = TRUE;
    request->FormatType = request->Params.Type;
    request->FormatTarget = NULL;
}

// TRUE means a cancel was made, not that the request ends as cancelled: the lower driver may still
// complete it with success. FALSE means it was not out with a target or was already finishing.
extern "C" BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) {
    FxRequest *request = FxRequestFromHandle(Request, "WdfRequestCancelSentRequest");
    if (request == NULL) {
        return FALSE;
    }
    FxIoTarget *target = (FxIoTarget *)FxReadPointer((PVOID volatile *)&request->Target);
    if (target == NULL) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&target->Lock, &irql);
    if (request->Pended) {
        RemoveEntryList(&request->TargetLink);
        InitializeListHead(&request->TargetLink);
        request->Pended = FALSE;
        KeReleaseSpinLock(&target->Lock, irql);
        FxIoTargetFinishPended(target, request, STATUS_CANCELLED);
        return TRUE;
    }
    // The share is taken under the lock, while the request is known to be on the list. It keeps
    // the request from finishing between the unlock and IoCancelIrp.
    BOOLEAN sent = request->OnTargetList && FxRequestTryRef(request);
    KeReleaseSpinLock(&target->Lock, irql);
    if (!sent) {
        return FALSE;
    }
    // Cancelled at once, also under a serialization lock (see FxIoTargetSubmit).
    FxRequestCancelIrpWithRef(request);
    return TRUE;
}

// ---- State --------------------------------------------------------------------------------------

extern "C" NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget) {
    FxIoTarget *target = FxIoTargetFromHandle(IoTarget, "WdfIoTargetStart");
    if (target == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfIoTargetStart")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&target->Lock, &irql);
    LONG state = FxReadLong(&target->State);
    if (state == WdfIoTargetDeleted || state == WdfIoTargetClosed) {
        KeReleaseSpinLock(&target->Lock, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    FxWriteLong(&target->State, WdfIoTargetStarted);
    LIST_ENTRY pended;
    InitializeListHead(&pended);
    // The parked requests are moved aside in their order of arrival and submitted after the
    // unlock, because FxIoTargetSubmit takes the same lock and a spin lock cannot be acquired
    // twice by its holder.
    while (!IsListEmpty(&target->PendedList)) {
        PLIST_ENTRY e = RemoveHeadList(&target->PendedList);
        InsertTailList(&pended, e);
    }
    KeReleaseSpinLock(&target->Lock, irql);
    while (!IsListEmpty(&pended)) {
        FxRequest *request = CONTAINING_RECORD(RemoveHeadList(&pended), FxRequest, TargetLink);
        InitializeListHead(&request->TargetLink);
        request->Pended = FALSE;
        FxIoTargetSubmit(target, request, request->PendedTimeout);
    }
    if (target->Reader != NULL) {
        FxUsbReaderStart(target->Reader);
    }
    return STATUS_SUCCESS;
}

static VOID FxIoTargetCancelAll(FxIoTarget *Target) {
    // Pended requests never left: they come back cancelled.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Target->Lock, &irql);
        if (IsListEmpty(&Target->PendedList)) {
            KeReleaseSpinLock(&Target->Lock, irql);
            break;
        }
        FxRequest *request = CONTAINING_RECORD(RemoveHeadList(&Target->PendedList), FxRequest, TargetLink);
        InitializeListHead(&request->TargetLink);
        request->Pended = FALSE;
        KeReleaseSpinLock(&Target->Lock, irql);
        // Requests are finished one at a time with the lock released, since a completion routine
        // may call back into the target. Each pass looks at the list afresh and so tolerates
        // changes made meanwhile.
        FxIoTargetFinishPended(Target, request, STATUS_CANCELLED);
    }
    // Cancelling can complete a request on the spot, which takes the lock and unlinks it from
    // Sent. So requests are first collected under the lock, each with a share, and cancelled
    // afterwards. The array is allocated because 256 pointers are 2 KB on a 64-bit system, a lot
    // for a kernel stack.
    FxRequest **requests = (FxRequest **)FxAllocate(sizeof(FxRequest *) * FX_COLLECT_MAX);
    if (requests == NULL) {
        return;
    }
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Target->Lock, &irql);
    for (PLIST_ENTRY e = Target->Sent.Flink; e != &Target->Sent && n < FX_COLLECT_MAX; e = e->Flink) {
        FxRequest *request = CONTAINING_RECORD(e, FxRequest, TargetLink);
        if (FxRequestTryRef(request)) {
            requests[n++] = request;
        }
    }
    KeReleaseSpinLock(&Target->Lock, irql);
    for (ULONG i = 0; i < n; i++) {
        FxRequestCancelIrpWithRef(requests[i]);
    }
    FxFree(requests);
}

// Shared by an ordinary stop and by the removal of a target, which differ in NewState. With
// WdfIoTargetLeaveSentIoPending it does not wait; the other actions wait for sent requests to
// return, and WdfIoTargetCancelSentIo cancels them first.
VOID FxIoTargetStopInternal(FxIoTarget *Target, WDF_IO_TARGET_SENT_IO_ACTION Action, LONG NewState) {
    BOOLEAN wait = Action != WdfIoTargetLeaveSentIoPending;
    if (wait && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        FxVerifierReport(FxRulePassiveCallAtDispatch,
                         "WdfIoTargetStop with an action that waits, called at IRQL %d",
                         (int)KeGetCurrentIrql());
        wait = FALSE;
        // A wait is not possible above PASSIVE_LEVEL, so the stop is reduced to the state change.
        // Replacing the action also skips the cancelling, and the caller must not assume that sent
        // I/O has ended.
        Action = WdfIoTargetLeaveSentIoPending;
    }
    // The state changes before anything is cancelled or waited for, so that ordinary new sends are
    // parked or refused instead of keeping the count above zero.
    FxWriteLong(&Target->State, NewState);
    if (Target->Reader != NULL) {
        FxUsbReaderStop(Target->Reader, wait);
    }
    if (Action == WdfIoTargetCancelSentIo) {
        FxIoTargetCancelAll(Target);
    }
    if (wait) {
        // The notification event stays set while SentCount is zero, so this returns at once when
        // nothing is out. It must not be reached from a completion routine of this target, whose
        // own request is not yet counted out.
        KeWaitForSingleObject(&Target->SentDrained, Executive, KernelMode, FALSE, NULL);
    }
}

extern "C" VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action) {
    FxIoTarget *target = FxIoTargetFromHandle(IoTarget, "WdfIoTargetStop");
    if (target == NULL) {
        return;
    }
    LONG state = FxReadLong(&target->State);
    // A deleted or closed target is left as it is; writing the stopped state over it would make
    // sends park instead of being refused.
    if (state == WdfIoTargetDeleted || state == WdfIoTargetClosed) {
        return;
    }
    FxIoTargetStopInternal(target, Action, WdfIoTargetStopped);
}

extern "C" WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget) {
    FxIoTarget *target = FxIoTargetFromHandle(IoTarget, "WdfIoTargetGetState");
    return target != NULL ? (WDF_IO_TARGET_STATE)FxReadLong(&target->State) : WdfIoTargetStateUndefined;
}

extern "C" WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget) {
    FxIoTarget *target = FxIoTargetFromHandle(IoTarget, "WdfIoTargetGetDevice");
    return target != NULL ? (WDFDEVICE)target->Obj.Device : NULL;
}

extern "C" PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget) {
    FxIoTarget *target = FxIoTargetFromHandle(IoTarget, "WdfIoTargetWdmGetTargetDeviceObject");
    return target != NULL ? target->TargetDevice : NULL;
}

// ---- Synchronous URBs ---------------------------------------------------------------------------

static NTSTATUS NTAPI FxSyncUrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    // Keeps the IRP from being completed further, so the waiting thread can read its status and
    // free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB with an IRP of its own and waits for it, whatever the target's started or stopped
// state. The URB must stay valid until the return. Timeout follows the same units as a send, and 0
// waits without limit.
NTSTATUS FxSubmitUrbSynchronously(FxIoTarget *Target, PURB Urb, LONGLONG Timeout) {
    if (!FxVerifierCheckPassive("a synchronous USB request")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Target->TargetDevice == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PIRP irp = IoAllocateIrp(Target->TargetDevice->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    // A starting value that shows up as the result if a driver completes the IRP without setting a
    // status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, FxSyncUrbCompletion, &event, TRUE, TRUE, TRUE);
    (void)IoCallDriver(Target->TargetDevice, irp);
    // The completion routine signals in every case, so the event tells when the IRP is back.
    BOOLEAN timedOut = FALSE;
    LARGE_INTEGER due;
    due.QuadPart = Timeout;
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, Timeout != 0 ? &due : NULL) ==
        STATUS_TIMEOUT) {
        timedOut = TRUE;
        IoCancelIrp(irp);
        // The event lives on this stack and the IRP is still in use below, so even after a
        // time-out the function must stay until the completion routine has run. Returning earlier
        // would let it write to a dead stack frame.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    // Unlike an asynchronous send, a success that arrives after the time-out is also reported as
    // STATUS_IO_TIMEOUT. Other failures keep their own status.
    if (timedOut && (status == STATUS_CANCELLED || NT_SUCCESS(status))) {
        status = STATUS_IO_TIMEOUT;
    }
    // The IRP can succeed while the URB carries a USB error, so both are checked; the exact USBD
    // status stays in the URB for the caller.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(Urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}
