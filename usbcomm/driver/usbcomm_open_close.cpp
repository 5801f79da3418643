// Port open, cleanup and close.
//
// Create and close are not serialized with the I/O or power callbacks: PortOpen and
// ReaderRunning change only by atomic exchange, and whichever caller's exchange observes a change
// starts or stops reception.
#include "usbcomm_ops.h"

namespace {

// Exactly these fields; the statistics, the ring with its contents and the settings stay.
void ResetSerialStateForOpen(PUSBCOMM_DEVICE_CONTEXT Context) {
    ResetConnectState(Context);      // CTS and DSR on, not connected
    Context->ReadRestartPending = 0; // before reception starts: no other user yet
    Context->WaitMask = 0;
    Context->EventHistory = 0;
    RtlZeroMemory(&Context->CommStatus, sizeof(Context->CommStatus));
    // Bytes left unread at the last close are still in the ring and are delivered now; the
    // queue count follows them, so that it never wraps below zero as they are read.
    Context->CommStatus.AmountInInQueue = RingCount(&Context->RxRing);
    RtlZeroMemory(&Context->Chars, sizeof(Context->Chars));
    Context->BaudRate = OpenBaudRate;
    RtlZeroMemory(&Context->HandFlow, sizeof(Context->HandFlow));
    RtlZeroMemory(&Context->LineControl, sizeof(Context->LineControl));
    RtlZeroMemory(&Context->Timeouts, sizeof(Context->Timeouts));
}

} // namespace

void UsbCommEvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject) {
    UNREFERENCED_PARAMETER(FileObject);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);

    if (InterlockedExchange(&context->PortOpen, 1) == 1) {
        WdfRequestComplete(Request, STATUS_DEVICE_BUSY);
        return;
    }
    ResetSerialStateForOpen(context);

    NTSTATUS status = RunLineStateHook(context, context->LineStateOpen);
    if (status == STATUS_SUCCESS && InterlockedExchange(&context->ReaderRunning, 1) == 0) {
        status = StartReader(context);
        if (status != STATUS_SUCCESS) {
            // Reception did not start: the next open must try again.
            InterlockedExchange(&context->ReaderRunning, 0);
        }
    }
    if (status == STATUS_SUCCESS) {
        WdfTimerStart(context->PollTimer, WDF_REL_TIMEOUT_IN_MS(100));
        // Query-stop and query-remove are refused while the port is open.
        WdfDeviceSetStaticStopRemove(Device, FALSE);
    } else {
        InterlockedExchange(&context->PortOpen, 0);
    }
    WdfRequestComplete(Request, status);
}

// The handle is closing: every request of it ends now, or the close never comes (the port has
// one handle, so every request is the handle's). The framework has cancelled the ones still in
// its queues; the driver's own go here: the current read and the queued ones, the queued writes
// and the write sent to the pipe (cancelled there, it completes through the write service), and
// the pending wait, with no events.
void UsbCommEvtFileCleanup(WDFFILEOBJECT FileObject) {
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(device);
    WdfObjectAcquireLock(device);
    PurgePort(context, SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT);
    CompleteWait(context, 0);
    WdfObjectReleaseLock(device);
}

void UsbCommEvtFileClose(WDFFILEOBJECT FileObject) {
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(device);

    if (InterlockedExchange(&context->ReaderRunning, 0) == 1) {
        StopReader(context);
    }
    // No request of this handle can be pending any more: a waiting wait completes with 0. The
    // lock still matters: the write service may be finishing its last pass and note an event.
    WdfObjectAcquireLock(device);
    CompleteWait(context, 0);
    context->WaitMask = 0;
    WdfObjectReleaseLock(device);
    WdfTimerStop(context->PollTimer, TRUE);
    RunLineStateHook(context, context->LineStateClose);
    InterlockedExchange(&context->PortOpen, 0);
    WdfDeviceSetStaticStopRemove(device, TRUE);
}
