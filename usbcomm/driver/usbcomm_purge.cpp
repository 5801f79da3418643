// Purge: abort the waiting reads or writes and clear the receive ring, each only when its bit is
// set, in the order receive abort, receive clear, transmit abort. A write already sent to the
// device is not cancelled. Also used when the hardware is released.
#include "usbcomm_ops.h"

#include "usbcomm_control_codes.h"

namespace {

void CancelQueued(WDFQUEUE Queue) {
    WDFREQUEST request = NULL;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(Queue, &request))) {
        WdfRequestComplete(request, STATUS_CANCELLED);
    }
}

} // namespace

NTSTATUS PurgePort(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Mask) {
    if (!PurgeMaskAcceptable(Mask)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Mask & SERIAL_PURGE_RXABORT) {
        CancelQueued(Context->ReadQueue);
        WDFREQUEST current = Context->CurrentRead;
        if (current != NULL) {
            Context->CurrentRead = NULL;
            Context->ReadBuffer = NULL;
            Context->ReadLength = 0;
            Context->ReadCopied = 0;
            NTSTATUS status = UnmarkRequestIfMarked(current);
            if (status != STATUS_CANCELLED) { // else CancelRead completes it
                WdfRequestComplete(current, NT_SUCCESS(status) ? STATUS_CANCELLED : status);
            }
        }
    }
    if (Mask & SERIAL_PURGE_RXCLEAR) {
        RingReset(&Context->RxRing);
        Context->CommStatus.AmountInInQueue = 0;
    }
    if (Mask & SERIAL_PURGE_TXABORT) {
        CancelQueued(Context->WriteQueue);
        Context->CommStatus.AmountInOutQueue = 0;
    }
    return STATUS_SUCCESS;
}
