// The requests the queues hand the driver: marking kept requests cancelable and taking the mark
// off before completing them, and their suspend, resume and cancellation in the queues, shared by
// all three queues.
//
// A request whose unmarking reports STATUS_CANCELLED belongs to its cancel callback alone: the
// caller must not complete it.
#include "usbcomm_ops.h"

// Marked only when the framework marked it: a request it refused (already cancelled) must never
// be unmarked later. Callers hold the device's lock, so the cancel callback cannot run before the
// flag is set.
NTSTATUS MarkRequestCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL Routine) {
    PUSBCOMM_REQUEST_CONTEXT requestContext = UsbCommGetRequestContext(Request);
    requestContext->CancelRoutine = Routine;
    NTSTATUS status = WdfRequestMarkCancelableEx(Request, Routine);
    if (NT_SUCCESS(status)) {
        requestContext->Flags |= USBCOMM_REQUEST_MARKED;
    }
    return status;
}

NTSTATUS UnmarkRequestIfMarked(WDFREQUEST Request) {
    PUSBCOMM_REQUEST_CONTEXT requestContext = UsbCommGetRequestContext(Request);
    if ((requestContext->Flags & USBCOMM_REQUEST_MARKED) == 0) {
        return STATUS_SUCCESS;
    }
    requestContext->Flags &= ~(ULONG)USBCOMM_REQUEST_MARKED;
    return WdfRequestUnmarkCancelable(Request);
}

BOOLEAN ReclaimMarkedRequest(WDFREQUEST Request) {
    NTSTATUS unmarked = UnmarkRequestIfMarked(Request);
    if (unmarked == STATUS_CANCELLED) {
        return FALSE; // its cancel callback completes it
    }
    if (!NT_SUCCESS(unmarked)) {
        WdfRequestComplete(Request, unmarked);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS ForwardForService(WDFREQUEST Request, WDFQUEUE Queue, WDFDPC Service) {
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, Queue);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return status;
    }
    WdfDpcEnqueue(Service);
    return status;
}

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
