// Reads: taken from the read queue one at a time by the read DPC and filled from the receive
// ring under the port's read time-outs, tested by the poll timer. Copying bytes out of the ring
// is also the point where paused bulk-request reception resumes.
//
// Everything here runs under the device's lock (queue callbacks, the serialized read DPC, the
// timer and the read's cancel callback).
#include "usbcomm_ops.h"

#include "usbcomm_read_timeouts.h"
#include "usbcomm_receive.h"

namespace {

USBCOMM_READ_TIMEOUTS ReadTimeoutsOf(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_READ_TIMEOUTS timeouts;
    timeouts.Interval = Context->Timeouts.ReadIntervalTimeout;
    timeouts.Multiplier = Context->Timeouts.ReadTotalTimeoutMultiplier;
    timeouts.Constant = Context->Timeouts.ReadTotalTimeoutConstant;
    return timeouts;
}

LONGLONG SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

void ForgetCurrentRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    Context->CurrentRead = NULL;
    Context->ReadBuffer = NULL;
    Context->ReadLength = 0;
    Context->ReadCopied = 0;
    Context->ReadDeadlinesSet = FALSE;
    Context->ReadCopiedAtDeadline = 0;
}

} // namespace

void UsbCommEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Length);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(WdfIoQueueGetDevice(Queue));
    (void)ForwardForService(Request, context->ReadQueue, context->ReadDpc);
}

void EndCurrentRead(PUSBCOMM_DEVICE_CONTEXT Context, NTSTATUS Status) {
    WDFREQUEST request = Context->CurrentRead;
    ULONG copied = Context->ReadCopied;
    ForgetCurrentRead(Context);
    if (ReclaimMarkedRequest(request)) {
        WdfRequestCompleteWithInformation(request, Status, copied);
    }
}

BOOLEAN ReadCompletesAtOnce(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_READ_TIMEOUTS timeouts = ReadTimeoutsOf(Context);
    return ReadEndsWithFirstBytes(&timeouts, Context->ReadCopied) ? TRUE : FALSE;
}

BOOLEAN CopyRingToRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    ULONG wanted = Context->ReadCopied < Context->ReadLength ? Context->ReadLength - Context->ReadCopied : 0;
    ULONG taken = RingRead(&Context->RxRing, Context->ReadBuffer, wanted);
    Context->ReadBuffer += taken;
    Context->ReadCopied += taken;
    Context->CommStatus.AmountInInQueue -= taken;
    // The exchange that observes the pause is the one that restarts, so only one restart fires.
    // The read is sent from a DPC of its own, outside the device's lock.
    if (ReceptionBelowPauseLevel(&Context->RxRing) &&
        InterlockedExchange(&Context->ReadRestartPending, 0) == 1) {
        WdfDpcEnqueue(Context->ReaderRestartDpc);
    }
    return Context->ReadCopied >= Context->ReadLength;
}

// The total time-out counts from the read's start, the interval one from the last bytes it took:
// a pass of the service that brought nothing new (another read queued behind, a wake) moves
// neither.
void SetReadDeadlines(PUSBCOMM_DEVICE_CONTEXT Context) {
    if (Context->ReadDeadlinesSet && Context->ReadCopied == Context->ReadCopiedAtDeadline) {
        return;
    }
    USBCOMM_READ_TIMEOUTS timeouts = ReadTimeoutsOf(Context);
    USBCOMM_READ_DEADLINES deadlines =
        ComputeReadDeadlines(&timeouts, Context->ReadLength, Context->ReadCopied, SystemTimeNow());
    Context->IntervalDeadline.QuadPart = deadlines.Interval;
    if (!Context->ReadDeadlinesSet) {
        Context->TotalDeadline.QuadPart = deadlines.Total;
        Context->ReadDeadlinesSet = TRUE;
    }
    Context->ReadCopiedAtDeadline = Context->ReadCopied;
}

void ServiceReads(WDFDPC Dpc) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext((WDFDEVICE)WdfDpcGetParentObject(Dpc));
    for (;;) {
        if (context->CurrentRead != NULL) {
            if (!CopyRingToRead(context) && !ReadCompletesAtOnce(context)) {
                SetReadDeadlines(context);
                return;
            }
            EndCurrentRead(context, STATUS_SUCCESS);
            continue;
        }
        WDFREQUEST request = NULL;
        if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(context->ReadQueue, &request))) {
            return; // no read waits; the deadlines stay as they are
        }
        PVOID buffer = NULL;
        size_t length = 0;
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &buffer, &length);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            continue;
        }
        PUSBCOMM_REQUEST_CONTEXT requestContext = UsbCommGetRequestContext(request);
        RtlZeroMemory(requestContext, sizeof(*requestContext));
        requestContext->Device = context->Device;
        status = MarkRequestCancelable(request, CancelRead);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            continue;
        }
        context->ReadBuffer = (PUCHAR)buffer;
        context->ReadLength = (ULONG)length;
        context->ReadCopied = 0;
        context->ReadDeadlinesSet = FALSE;
        context->ReadCopiedAtDeadline = 0;
        context->CurrentRead = request;
    }
}

void CheckReadTimeout(PUSBCOMM_DEVICE_CONTEXT Context) {
    if (Context->CurrentRead == NULL) {
        return;
    }
    USBCOMM_READ_DEADLINES deadlines;
    deadlines.Interval = Context->IntervalDeadline.QuadPart;
    deadlines.Total = Context->TotalDeadline.QuadPart;
    if (!ReadDeadlinePassed(&deadlines, SystemTimeNow())) {
        return;
    }
    EndCurrentRead(Context, STATUS_TIMEOUT);
    WdfDpcEnqueue(Context->ReadDpc); // the next queued read is taken up
}

// Clears the current-read slot only when it still holds this request: after an unmarking that
// reported cancellation the read service may already have made a newer read current. The read
// ends cancelled with the bytes it already holds (they have left the ring).
void CancelRead(WDFREQUEST Request) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(UsbCommGetRequestContext(Request)->Device);
    ULONG_PTR copied = 0;
    if (context->CurrentRead == Request) {
        copied = context->ReadCopied;
        context->IntervalDeadline.QuadPart = USBCOMM_NEVER;
        context->TotalDeadline.QuadPart = USBCOMM_NEVER;
        ForgetCurrentRead(context);
    }
    UsbCommGetRequestContext(Request)->Flags &= ~(ULONG)USBCOMM_REQUEST_MARKED;
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, copied);
    WdfDpcEnqueue(context->ReadDpc);
}
