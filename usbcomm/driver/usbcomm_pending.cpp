// Operations whose full behaviour is still to be written: the read and write paths, the serial
// control requests with the wait-on-mask events, the purge and the read time-outs.
//
// Each does the least that is true today: requests that cannot be served yet are refused as not
// implemented, so no caller mistakes them for success, and nothing here keeps a request.
#include "usbcomm_ops.h"

void UsbCommEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestComplete(Request, STATUS_NOT_IMPLEMENTED);
}

void UsbCommEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestComplete(Request, STATUS_NOT_IMPLEMENTED);
}

void UsbCommEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    UNREFERENCED_PARAMETER(IoControlCode);
    WdfRequestComplete(Request, STATUS_NOT_IMPLEMENTED);
}

// No read is ever current or queued yet: nothing to serve.
void ServiceReads(WDFDPC Dpc) {
    UNREFERENCED_PARAMETER(Dpc);
}

// No write is ever queued yet: nothing to send.
void ServiceWrites(WDFDPC Dpc) {
    UNREFERENCED_PARAMETER(Dpc);
}

// No read is ever current yet: no deadline to check.
void CheckReadTimeout(PUSBCOMM_DEVICE_CONTEXT Context) {
    UNREFERENCED_PARAMETER(Context);
}

// Events are remembered for a later wait; no wait request can be pending yet.
void NoteEvents(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events) {
    Context->EventHistory |= Events;
}

// No wait request can be pending yet.
void CompleteWait(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Events);
}

// No read or write is ever kept yet, so the abort actions have nothing to complete; clearing the
// receive side empties the ring.
NTSTATUS PurgePort(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Mask) {
    if (Mask == 0 || (Mask & ~0xFu) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Mask & SERIAL_PURGE_RXCLEAR) {
        RingReset(&Context->RxRing);
        Context->CommStatus.AmountInInQueue = 0;
    }
    return STATUS_SUCCESS;
}
