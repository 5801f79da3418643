// Purge: abort the waiting reads or writes and clear the receive ring, each only when its bit is
// set, in the order receive abort, receive clear, transmit abort. A transmit abort also cancels
// the write already sent to the device (it ends cancelled with the bytes the bus reports sent).
// Also used when the hardware is released.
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
        if (Context->CurrentRead != NULL) {
            EndCurrentRead(Context, STATUS_CANCELLED);
        }
    }
    if (Mask & SERIAL_PURGE_RXCLEAR) {
        RingReset(&Context->RxRing);
        Context->CommStatus.AmountInInQueue = 0;
    }
    if (Mask & SERIAL_PURGE_TXABORT) {
        CancelQueued(Context->WriteQueue);
        Context->CommStatus.AmountInOutQueue = 0;
        // Its completion takes no lock (WriteComplete), so cancelling under the lock is safe.
        if (Context->CurrentWrite != NULL) {
            WdfRequestCancelSentRequest(Context->CurrentWrite);
        }
    }
    return STATUS_SUCCESS;
}
