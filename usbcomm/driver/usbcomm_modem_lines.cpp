// The emulated modem lines: carrier detect raised by the connect keyword in received data, and
// the DTR requests of applications. Nothing here is sent to the device.
//
// Everything runs under the device's lock: reception takes it, the poll timer and the device
// control callback run under it.
#include "usbcomm_ops.h"

#include "usbcomm_connect.h"

static_assert(USBCOMM_MSR_CTS == SERIAL_MSR_CTS && USBCOMM_MSR_DSR == SERIAL_MSR_DSR &&
                  USBCOMM_MSR_DCD == SERIAL_MSR_DCD,
              "the logic's modem status bits are the serial port interface's");

namespace {

USBCOMM_CONNECT_STATE LoadConnectState(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_CONNECT_STATE state = {Context->ModemStatus, Context->Connected != FALSE,
                                   Context->ConnectChanged != FALSE};
    return state;
}

void StoreConnectState(PUSBCOMM_DEVICE_CONTEXT Context, const USBCOMM_CONNECT_STATE &State) {
    Context->ModemStatus = State.ModemStatus;
    Context->Connected = State.Connected ? TRUE : FALSE;
    Context->ConnectChanged = State.ConnectChanged ? TRUE : FALSE;
}

} // namespace

void ResetConnectState(PUSBCOMM_DEVICE_CONTEXT Context) {
    StoreConnectState(Context, ConnectStateAtOpen());
}

void NoteConnectKeyword(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_CONNECT_STATE state = LoadConnectState(Context);
    ConnectKeywordSeen(&state);
    StoreConnectState(Context, state);
}

void ApplyConnectChange(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_CONNECT_STATE state = LoadConnectState(Context);
    ConnectApplyChange(&state);
    StoreConnectState(Context, state);
}

NTSTATUS SerialSetDtr(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_CONNECT_STATE state = LoadConnectState(Context);
    ConnectSetDtr(&state);
    StoreConnectState(Context, state);
    return STATUS_SUCCESS;
}

NTSTATUS SerialClearDtr(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_CONNECT_STATE state = LoadConnectState(Context);
    ULONG events = ConnectClearDtr(&state, Context->WaitMask);
    StoreConnectState(Context, state);
    if (events != 0) {
        NoteEvents(Context, events);
    }
    return STATUS_SUCCESS;
}
