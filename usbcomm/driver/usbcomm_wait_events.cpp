// The wait-on-mask events: the history of raised events, the pending wait and its cancellation.
//
// Runs under the device's lock: from the control callback, the DPCs, reception (which takes the
// lock itself) and the wait's cancel callback; close calls CompleteWait when no request of the
// handle can be pending any more.
#include "usbcomm_ops.h"

#include "usbcomm_control_codes.h"

void NoteEvents(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events) {
    Context->EventHistory |= Events; // remembered whether or not the mask holds them
    ULONG report = WaitEventsToReport(Context->WaitMask, Context->EventHistory);
    if (report != 0) {
        CompleteWait(Context, report);
    }
}

void CompleteWait(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events) {
    WDFREQUEST request = Context->WaitRequest;
    if (request == NULL) {
        return;
    }
    Context->WaitRequest = NULL;
    if (!ReclaimMarkedRequest(request)) {
        return;
    }
    PVOID buffer = NULL;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    *(PULONG)buffer = Events;
    Context->EventHistory &= ~Events;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(ULONG));
}

// Clears the pending-wait slot only when it still holds this request: a newer wait may have
// become pending after an unmarking that reported cancellation.
void CancelWait(WDFREQUEST Request) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(UsbCommGetRequestContext(Request)->Device);
    if (context->WaitRequest == Request) {
        context->WaitRequest = NULL;
    }
    UsbCommGetRequestContext(Request)->Flags &= ~(ULONG)USBCOMM_REQUEST_MARKED;
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

NTSTATUS WaitOnMask(PUSBCOMM_DEVICE_CONTEXT Context, WDFREQUEST Request) {
    CompleteWait(Context, 0); // a wait still pending completes with no events
    PUSBCOMM_REQUEST_CONTEXT requestContext = UsbCommGetRequestContext(Request);
    RtlZeroMemory(requestContext, sizeof(*requestContext));
    requestContext->Device = Context->Device;
    Context->WaitRequest = Request;
    NTSTATUS status = MarkRequestCancelable(Request, CancelWait);
    if (!NT_SUCCESS(status)) {
        Context->WaitRequest = NULL;
        return status;
    }
    NoteEvents(Context, Context->EventHistory); // events seen before the wait satisfy it at once
    return STATUS_PENDING;
}
