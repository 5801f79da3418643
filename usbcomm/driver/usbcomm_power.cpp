// The power transitions of the port while it is open (D0 entry and exit, the self-managed I/O
// restart), the release of the hardware, and the poll timer that checks the read time-outs and
// the emulated carrier.
//
// They run at PASSIVE_LEVEL without the device's lock (the timer at DISPATCH_LEVEL under it), and
// are not serialized with create and close: PortOpen and ReaderRunning change only by atomic
// exchange.
#include "usbcomm_ops.h"
#include "usbcomm_trace.h"

#include "usbcomm_receive.h"

NTSTATUS UsbCommEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(PreviousState);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);
    if (InterlockedCompareExchange(&context->PortOpen, 0, 0) == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = RunLineStateHook(context, context->LineStateOpen);
    if (InterlockedExchange(&context->ReaderRunning, 1) == 0) {
        // The continuous reader restarts with its target; bulk-request reception (the read
        // cancelled at D0 exit left a restart pending) resumes at the self-managed I/O restart.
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
        TraceFailure("the close line state at power-down (going down anyway)", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbCommEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);
    // All four purge actions: the current read ends cancelled and the ring empties. The queues
    // are stopped by now, so what waits there leaves through the framework's purge.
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
