// Marking kept requests cancelable, and taking the mark off before completing them.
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
