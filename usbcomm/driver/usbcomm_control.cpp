// The serial control requests: settings kept in the device context only to be reported back
// (nothing of them reaches the device), the wait mask and the wait, purge, properties and
// statistics. Runs under the device's lock (device synchronization scope).
#include "usbcomm_ops.h"

#include "usbcomm_control_codes.h"

static_assert(sizeof(SERIAL_TIMEOUTS) == 20 && sizeof(SERIAL_HANDFLOW) == 16 && sizeof(SERIAL_CHARS) == 6 &&
                  sizeof(SERIAL_LINE_CONTROL) == 3 && sizeof(SERIAL_STATUS) == 20 &&
                  sizeof(SERIAL_COMMPROP) == 64 && sizeof(SERIALPERF_STATS) == 24,
              "the buffer sizes of the control table are the records' sizes");

namespace {

void FillProperties(PUSBCOMM_DEVICE_CONTEXT Context, SERIAL_COMMPROP *Out) {
    USBCOMM_PROPERTIES p = PortProperties(Context->RxRingSize);
    RtlZeroMemory(Out, sizeof(*Out));
    Out->PacketLength = p.PacketLength;
    Out->PacketVersion = p.PacketVersion;
    Out->ServiceMask = p.ServiceMask;
    Out->MaxTxQueue = p.MaxTxQueue;
    Out->MaxRxQueue = p.MaxRxQueue;
    Out->MaxBaud = p.MaxBaud;
    Out->ProvSubType = p.ProvSubType;
    Out->ProvCapabilities = p.ProvCapabilities;
    Out->SettableParams = p.SettableParams;
    Out->SettableBaud = p.SettableBaud;
    Out->CurrentTxQueue = p.CurrentTxQueue;
    Out->CurrentRxQueue = p.CurrentRxQueue;
}

NTSTATUS SetWaitMask(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Mask) {
    if (!WaitMaskAcceptable(Mask)) {
        return STATUS_INVALID_PARAMETER;
    }
    CompleteWait(Context, 0);
    Context->WaitMask = Mask;
    return STATUS_SUCCESS;
}

NTSTATUS RunControlAction(PUSBCOMM_DEVICE_CONTEXT Context, WDFREQUEST Request, USBCOMM_CONTROL_ACTION Action,
                          PVOID In, PVOID Out) {
    switch (Action) {
    case UsbCommControlSetBaudRate:
        Context->BaudRate = ((SERIAL_BAUD_RATE *)In)->BaudRate;
        return STATUS_SUCCESS;
    case UsbCommControlSetQueueSize:
        return STATUS_SUCCESS; // nothing is stored
    case UsbCommControlSetLineControl:
        RtlCopyMemory(&Context->LineControl, In, sizeof(Context->LineControl));
        return STATUS_SUCCESS;
    case UsbCommControlSetTimeouts: {
        SERIAL_TIMEOUTS *timeouts = (SERIAL_TIMEOUTS *)In;
        if (!ReadTimeoutsAcceptable(timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                                    timeouts->ReadTotalTimeoutConstant)) {
            return STATUS_INVALID_PARAMETER;
        }
        Context->Timeouts = *timeouts;
        return STATUS_SUCCESS;
    }
    case UsbCommControlGetTimeouts:
        *(SERIAL_TIMEOUTS *)Out = Context->Timeouts;
        return STATUS_SUCCESS;
    case UsbCommControlSetDtr:
        return SerialSetDtr(Context);
    case UsbCommControlClrDtr:
        return SerialClearDtr(Context);
    case UsbCommControlSetRts:
    case UsbCommControlClrRts:
        return STATUS_SUCCESS;
    case UsbCommControlGetWaitMask:
        *(PULONG)Out = Context->WaitMask;
        return STATUS_SUCCESS;
    case UsbCommControlSetWaitMask:
        return SetWaitMask(Context, *(PULONG)In);
    case UsbCommControlWaitOnMask:
        return WaitOnMask(Context, Request);
    case UsbCommControlPurge:
        return PurgePort(Context, *(PULONG)In);
    case UsbCommControlGetBaudRate:
        ((SERIAL_BAUD_RATE *)Out)->BaudRate = Context->BaudRate;
        return STATUS_SUCCESS;
    case UsbCommControlGetLineControl:
        RtlCopyMemory(Out, &Context->LineControl, sizeof(Context->LineControl));
        return STATUS_SUCCESS;
    case UsbCommControlGetChars:
        RtlCopyMemory(Out, &Context->Chars, sizeof(Context->Chars));
        return STATUS_SUCCESS;
    case UsbCommControlSetChars:
        RtlCopyMemory(&Context->Chars, In, sizeof(Context->Chars));
        return STATUS_SUCCESS;
    case UsbCommControlGetHandFlow:
        RtlCopyMemory(Out, &Context->HandFlow, sizeof(Context->HandFlow));
        return STATUS_SUCCESS;
    case UsbCommControlSetHandFlow:
        RtlCopyMemory(&Context->HandFlow, In, sizeof(Context->HandFlow));
        return STATUS_SUCCESS;
    case UsbCommControlGetModemStatus:
        *(PULONG)Out = Context->ModemStatus;
        return STATUS_SUCCESS;
    case UsbCommControlGetCommStatus:
        RtlCopyMemory(Out, &Context->CommStatus, sizeof(Context->CommStatus));
        return STATUS_SUCCESS;
    case UsbCommControlGetProperties:
        FillProperties(Context, (SERIAL_COMMPROP *)Out);
        return STATUS_SUCCESS;
    case UsbCommControlGetStats:
        RtlCopyMemory(Out, &Context->PerfStats, sizeof(Context->PerfStats));
        return STATUS_SUCCESS;
    case UsbCommControlClearStats:
        RtlZeroMemory(&Context->PerfStats, sizeof(Context->PerfStats));
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

} // namespace

void UsbCommEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(WdfIoQueueGetDevice(Queue));
    const USBCOMM_CONTROL_ROW *row = FindControlRow(IoControlCode);
    if (row == NULL) {
        WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
        return;
    }
    PVOID in = NULL;
    PVOID out = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    if (row->InputBytes != 0) {
        status = WdfRequestRetrieveInputBuffer(Request, row->InputBytes, &in, NULL);
    }
    if (NT_SUCCESS(status) && row->OutputBytes != 0) {
        status = WdfRequestRetrieveOutputBuffer(Request, row->OutputBytes, &out, NULL);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }
    status = RunControlAction(context, Request, row->Action, in, out);
    if (status == STATUS_PENDING) {
        return;
    }
    WdfRequestCompleteWithInformation(Request, status, status == STATUS_SUCCESS ? row->Information : 0);
}
