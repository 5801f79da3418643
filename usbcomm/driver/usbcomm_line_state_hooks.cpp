// The line-state requests sent at prepare, open and close in the layout the settings chose.
#include "usbcomm_ops.h"

#include "usbcomm_line_state.h"

namespace {

UCHAR PipeAddress(WDFUSBPIPE Pipe) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WdfUsbTargetPipeGetInformation(Pipe, &info);
    return info.EndpointAddress;
}

USBCOMM_LINE_STATE_LAYOUT ContextLayout(PUSBCOMM_DEVICE_CONTEXT Context) {
    if (Context->VendorRequestEnabled) {
        return UsbCommLineStateVendor;
    }
    return Context->CdcLineStateEnabled ? UsbCommLineStateCdc : UsbCommLineStateNone;
}

NTSTATUS SendLineStateRequest(PUSBCOMM_DEVICE_CONTEXT Context, UCHAR Request, USHORT Value, USHORT Index) {
    WDF_USB_CONTROL_SETUP_PACKET packet;
    RtlZeroMemory(&packet, sizeof(packet));
    LineStatePacket(Value, Index, packet.Generic.Bytes);
    packet.Packet.bRequest = Request;

    WDF_REQUEST_SEND_OPTIONS options;
    PWDF_REQUEST_SEND_OPTIONS sendOptions = NULL;
    if (Context->VendorRequestTimeout != 0) {
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options,
                                             WDF_REL_TIMEOUT_IN_SEC((LONGLONG)Context->VendorRequestTimeout));
        sendOptions = &options;
    }
    return WdfUsbTargetDeviceSendControlTransferSynchronously(Context->UsbDevice, WDF_NO_HANDLE, sendOptions,
                                                              &packet, NULL, NULL);
}

NTSTATUS SendForPhase(PUSBCOMM_DEVICE_CONTEXT Context, USBCOMM_LINE_STATE_PHASE Phase) {
    USBCOMM_LINE_STATE_LAYOUT layout = ContextLayout(Context);
    UCHAR outAddress = 0;
    UCHAR inAddress = 0;
    if (layout == UsbCommLineStateVendor && Phase != UsbCommLineStatePrepare) {
        outAddress = PipeAddress(Context->BulkOutPipe);
        inAddress = PipeAddress(Context->BulkInPipe);
    }
    USBCOMM_LINE_STATE_SETUP setup =
        LineStateSetupFor(layout, Phase, outAddress, inAddress, Context->InterfaceNumber);
    if (!setup.Send) {
        return STATUS_SUCCESS;
    }
    return SendLineStateRequest(Context, LineStateRequest, setup.Value, setup.Index);
}

NTSTATUS LineStatePrepare(PUSBCOMM_DEVICE_CONTEXT Context) {
    return SendForPhase(Context, UsbCommLineStatePrepare);
}
NTSTATUS LineStateOpened(PUSBCOMM_DEVICE_CONTEXT Context) {
    return SendForPhase(Context, UsbCommLineStateOpen);
}
NTSTATUS LineStateClosed(PUSBCOMM_DEVICE_CONTEXT Context) {
    return SendForPhase(Context, UsbCommLineStateClose);
}

} // namespace

void ChooseLineStateHooks(PUSBCOMM_DEVICE_CONTEXT Context) {
    if (ContextLayout(Context) == UsbCommLineStateNone) {
        Context->LineStateInit = NULL;
        Context->LineStateOpen = NULL;
        Context->LineStateClose = NULL;
        return;
    }
    Context->LineStateInit = LineStatePrepare;
    Context->LineStateOpen = LineStateOpened;
    Context->LineStateClose = LineStateClosed;
}

NTSTATUS RunLineStateHook(PUSBCOMM_DEVICE_CONTEXT Context, PUSBCOMM_LINE_STATE_HOOK Hook) {
    return Hook != NULL ? Hook(Context) : STATUS_SUCCESS;
}
