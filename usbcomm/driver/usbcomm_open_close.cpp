// Port open and close, and the power transitions while the port is open.
//
// Create and close are not serialized with the I/O or power callbacks: PortOpen and
// ReaderRunning change only by atomic exchange, and whichever caller's exchange observes a change
// starts or stops reception.
#include "usbcomm_ops.h"

#include "usbcomm_reception.h"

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
    Context->BaudRate = 0x800;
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

NTSTATUS UsbCommEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(PreviousState);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);
    if (InterlockedCompareExchange(&context->PortOpen, 0, 0) == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = RunLineStateHook(context, context->LineStateOpen);
    if (InterlockedExchange(&context->ReaderRunning, 1) == 0) {
        // The continuous reader restarts with its target; bulk-request reception resumes at the
        // next served read (the read cancelled at D0 exit left a restart pending), which the
        // self-managed I/O restart below brings about.
        status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(context->BulkInPipe));
    }
    return status;
}

// The last step of a power-up, after the framework has restarted the queues. A read kept across
// the sleep waits for bytes that only its own service brings (paused bulk-request reception
// resumes when a read is served), and a read or write forwarded to its manual queue just before
// the power-down may have found its service DPC running while the queue was stopped (nothing
// retrieved then): either would wait until the next request came. Both services run again now.
NTSTATUS UsbCommEvtDeviceSelfManagedIoRestart(WDFDEVICE Device) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);
    if (InterlockedCompareExchange(&context->PortOpen, 0, 0) != 0) {
        // Bulk-request reception paused at the power-down resumes now, not only at the next read
        // served: a station that waits for EV_RXCHAR before it reads would wait for good. Under
        // the lock, where the read service decides on a restart too, so only one fires.
        WdfObjectAcquireLock(Device);
        if (ReceptionBelowPauseLevel(&context->RxRing) &&
            InterlockedExchange(&context->ReadRestartPending, 0) == 1) {
            WdfDpcEnqueue(context->ReaderRestartDpc);
        }
        WdfObjectReleaseLock(Device);
        WdfDpcEnqueue(context->ReadDpc);
        WdfDpcEnqueue(context->WriteDpc);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbCommEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    UNREFERENCED_PARAMETER(TargetState);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);
    if (InterlockedCompareExchange(&context->PortOpen, 0, 0) == 0) {
        return STATUS_SUCCESS;
    }
    if (InterlockedExchange(&context->ReaderRunning, 0) == 1) {
        // A reset of a failed bulk IN pipe may be sending the read again: let it finish, so that
        // the stop cancels that read instead of the read waiting in the stopped target.
        WaitForPipeReset(context);
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(context->BulkInPipe), WdfIoTargetCancelSentIo);
    }
    // The device goes down whether or not the handset takes the close line state (a handset that
    // does not answer within the vendor time-out must not fail the system's power-down).
    NTSTATUS status = RunLineStateHook(context, context->LineStateClose);
    if (!NT_SUCCESS(status)) {
        DbgPrint("tallicom: the close line state failed at power-down (0x%08lX); going down anyway\n",
                 (unsigned long)status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbCommEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);
    // All four purge actions: pending reads and queued writes end cancelled, the ring empties.
    PurgePort(context,
              SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR);
    CompleteWait(context, 0);
    return STATUS_SUCCESS;
}

void PollTimerFunc(WDFTIMER Timer) {
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(device);
    ApplyConnectChange(context);
    CheckReadTimeout(context);
}
