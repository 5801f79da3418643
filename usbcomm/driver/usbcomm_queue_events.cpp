// Suspend, resume and cancellation of requests the queues hold, shared by all three queues.
#include "usbcomm_ops.h"

void UsbCommEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    UNREFERENCED_PARAMETER(Queue);
    PUSBCOMM_REQUEST_CONTEXT requestContext = UsbCommGetRequestContext(Request);
    if ((ActionFlags & WdfRequestStopRequestCancelable) && requestContext->CancelRoutine != NULL) {
        // Kept unmarked while suspended; EvtIoResume marks it again.
        UnmarkRequestIfMarked(Request);
    }
    if (ActionFlags & WdfRequestStopActionPurge) {
        WdfRequestCancelSentRequest(Request);
    } else if (ActionFlags & WdfRequestStopActionSuspend) {
        WdfRequestStopAcknowledge(Request, FALSE);
    }
}

void UsbCommEvtIoResume(WDFQUEUE Queue, WDFREQUEST Request) {
    UNREFERENCED_PARAMETER(Queue);
    PUSBCOMM_REQUEST_CONTEXT requestContext = UsbCommGetRequestContext(Request);
    PFN_WDF_REQUEST_CANCEL routine = requestContext->CancelRoutine;
    if (routine != NULL && MarkRequestCancelable(Request, routine) == STATUS_CANCELLED) {
        // Cancelled while suspended (unmarked): it ends now, as its cancel callback ends it.
        routine(Request);
    }
}

void UsbCommEvtIoCanceledOnQueue(WDFQUEUE Queue, WDFREQUEST Request) {
    UNREFERENCED_PARAMETER(Queue);
    // The framework sets no status on a request cancelled in a queue: it ends cancelled here.
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}
