#include "com_port.h"

#include "winkernel/ntddser_subset.h"

#include <cstring>

namespace comport {

namespace {

NTSTATUS control(ComPort *port, ULONG code, const void *in, ULONG in_length, void *out = nullptr,
                 ULONG out_length = 0) {
    if (port == nullptr || port->file == nullptr)
        return STATUS_INVALID_HANDLE;
    ULONG returned = 0;
    return wk::io_control(port->file, code, in, in_length, out, out_length, &returned);
}

template <class T> NTSTATUS set(ComPort *port, ULONG code, const T &value) {
    return control(port, code, &value, sizeof value);
}

template <class T> NTSTATUS get(ComPort *port, ULONG code, T *value) {
    return control(port, code, nullptr, 0, value, sizeof *value);
}

// The device control block's fields as the serial control codes carry them.
constexpr UCHAR kStopBits[] = {STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2};
constexpr ULONG kDtrControlEnable = SERIAL_DTR_CONTROL;
constexpr ULONG kRtsControlEnable = SERIAL_RTS_CONTROL;

} // namespace

NTSTATUS comm_open(const std::string &name, ComPort *port) {
    port->name = name;
    port->file = nullptr;
    return wk::io_open("\\\\.\\" + name, &port->file, GENERIC_READ | GENERIC_WRITE);
}

NTSTATUS comm_setup(ComPort *port, uint32_t in_size, uint32_t out_size) {
    SERIAL_QUEUE_SIZE size = {in_size, out_size};
    return set(port, IOCTL_SERIAL_SET_QUEUE_SIZE, size);
}

NTSTATUS comm_get_state(ComPort *port, CommState *state) {
    SERIAL_BAUD_RATE baud = {};
    SERIAL_LINE_CONTROL line = {};
    SERIAL_HANDFLOW flow = {};
    SERIAL_CHARS chars = {};
    NTSTATUS status = get(port, IOCTL_SERIAL_GET_BAUD_RATE, &baud);
    if (NT_SUCCESS(status))
        status = get(port, IOCTL_SERIAL_GET_LINE_CONTROL, &line);
    if (NT_SUCCESS(status))
        status = get(port, IOCTL_SERIAL_GET_HANDFLOW, &flow);
    if (NT_SUCCESS(status))
        status = get(port, IOCTL_SERIAL_GET_CHARS, &chars);
    if (!NT_SUCCESS(status))
        return status;
    state->baud_rate = baud.BaudRate;
    state->data_bits = line.WordLength;
    state->parity = line.Parity;
    state->stop_bits = line.StopBits;
    state->dtr = (flow.ControlHandShake & kDtrControlEnable) != 0;
    state->rts = (flow.FlowReplace & kRtsControlEnable) != 0;
    return status;
}

NTSTATUS comm_set_state(ComPort *port, const CommState &state) {
    if (state.stop_bits >= sizeof kStopBits || state.parity > 4)
        return STATUS_INVALID_PARAMETER;
    SERIAL_BAUD_RATE baud = {state.baud_rate};
    NTSTATUS status = set(port, IOCTL_SERIAL_SET_BAUD_RATE, baud);
    if (NT_SUCCESS(status))
        status = control(port, state.rts ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS, nullptr, 0);
    if (NT_SUCCESS(status))
        status = control(port, state.dtr ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, nullptr, 0);
    SERIAL_LINE_CONTROL line = {kStopBits[state.stop_bits], state.parity, state.data_bits};
    if (NT_SUCCESS(status))
        status = set(port, IOCTL_SERIAL_SET_LINE_CONTROL, line);
    // The platform's defaults for the characters: XON 0x11, XOFF 0x13, the others 0.
    SERIAL_CHARS chars = {0, 0, 0, 0, 0x11, 0x13};
    if (NT_SUCCESS(status))
        status = set(port, IOCTL_SERIAL_SET_CHARS, chars);
    // No handshake and no software flow control; DTR and RTS on while the port is open.
    SERIAL_HANDFLOW flow = {state.dtr ? kDtrControlEnable : 0, state.rts ? kRtsControlEnable : 0, 2048, 512};
    if (NT_SUCCESS(status))
        status = set(port, IOCTL_SERIAL_SET_HANDFLOW, flow);
    return status;
}

NTSTATUS comm_set_timeouts(ComPort *port, const CommTimeouts &t) {
    SERIAL_TIMEOUTS timeouts = {t.read_interval, t.read_total_multiplier, t.read_total_constant,
                                t.write_total_multiplier, t.write_total_constant};
    return set(port, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

NTSTATUS comm_get_timeouts(ComPort *port, CommTimeouts *t) {
    SERIAL_TIMEOUTS timeouts = {};
    NTSTATUS status = get(port, IOCTL_SERIAL_GET_TIMEOUTS, &timeouts);
    if (NT_SUCCESS(status))
        *t = {timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
              timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
              timeouts.WriteTotalTimeoutConstant};
    return status;
}

NTSTATUS comm_set_mask(ComPort *port, uint32_t mask) {
    ULONG value = mask;
    return set(port, IOCTL_SERIAL_SET_WAIT_MASK, value);
}

NTSTATUS comm_wait_event(ComPort *port, uint32_t *events) {
    ULONG value = 0;
    NTSTATUS status = get(port, IOCTL_SERIAL_WAIT_ON_MASK, &value);
    *events = NT_SUCCESS(status) ? value : 0;
    return status;
}

NTSTATUS comm_clear_error(ComPort *port, uint32_t *errors, uint32_t *in_queue) {
    SERIAL_STATUS status_record = {};
    NTSTATUS status = get(port, IOCTL_SERIAL_GET_COMMSTATUS, &status_record);
    if (NT_SUCCESS(status)) {
        *errors = status_record.Errors;
        *in_queue = status_record.AmountInInQueue;
    }
    return status;
}

NTSTATUS comm_clear_error(ComPort *port, SERIAL_STATUS *status) {
    *status = {};
    return get(port, IOCTL_SERIAL_GET_COMMSTATUS, status);
}

NTSTATUS comm_read(ComPort *port, void *buffer, uint32_t length, uint32_t *transferred) {
    ULONG got = 0;
    NTSTATUS status =
        port->file == nullptr ? STATUS_INVALID_HANDLE : wk::io_read(port->file, buffer, length, &got);
    *transferred = got;
    return status;
}

NTSTATUS comm_write(ComPort *port, const void *buffer, uint32_t length, uint32_t *transferred) {
    ULONG put = 0;
    NTSTATUS status =
        port->file == nullptr ? STATUS_INVALID_HANDLE : wk::io_write(port->file, buffer, length, &put);
    *transferred = put;
    return status;
}

NTSTATUS comm_purge(ComPort *port, uint32_t flags) {
    ULONG mask = flags;
    return set(port, IOCTL_SERIAL_PURGE, mask);
}

NTSTATUS comm_get_mask(ComPort *port, uint32_t *mask) {
    ULONG value = 0;
    NTSTATUS status = get(port, IOCTL_SERIAL_GET_WAIT_MASK, &value);
    *mask = NT_SUCCESS(status) ? value : 0;
    return status;
}

NTSTATUS comm_get_properties(ComPort *port, SERIAL_COMMPROP *properties) {
    *properties = {};
    return get(port, IOCTL_SERIAL_GET_PROPERTIES, properties);
}

NTSTATUS comm_get_modem_status(ComPort *port, uint32_t *status) {
    ULONG value = 0;
    NTSTATUS result = get(port, IOCTL_SERIAL_GET_MODEMSTATUS, &value);
    *status = NT_SUCCESS(result) ? value : 0;
    return result;
}

NTSTATUS comm_escape(ComPort *port, uint32_t function) {
    ULONG code = 0;
    switch (function) {
    case 1:
        code = IOCTL_SERIAL_SET_XOFF;
        break;
    case 2:
        code = IOCTL_SERIAL_SET_XON;
        break;
    case 3:
        code = IOCTL_SERIAL_SET_RTS;
        break;
    case 4:
        code = IOCTL_SERIAL_CLR_RTS;
        break;
    case 5:
        code = IOCTL_SERIAL_SET_DTR;
        break;
    case 6:
        code = IOCTL_SERIAL_CLR_DTR;
        break;
    case 8:
        code = IOCTL_SERIAL_SET_BREAK_ON;
        break;
    case 9:
        code = IOCTL_SERIAL_SET_BREAK_OFF;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return control(port, code, nullptr, 0);
}

NTSTATUS comm_flush(ComPort *port) {
    return port->file == nullptr ? STATUS_INVALID_HANDLE : wk::io_flush(port->file);
}

wk::AsyncIo *comm_read_async(ComPort *port, uint32_t length) {
    return port->file == nullptr ? nullptr : wk::io_read_async(port->file, length);
}

wk::AsyncIo *comm_write_async(ComPort *port, const void *buffer, uint32_t length) {
    return port->file == nullptr ? nullptr : wk::io_write_async(port->file, buffer, length);
}

wk::AsyncIo *comm_wait_event_async(ComPort *port) {
    return port->file == nullptr
               ? nullptr
               : wk::io_control_async(port->file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
}

NTSTATUS comm_close(ComPort *port) {
    if (port->file == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = wk::io_close(port->file);
    port->file = nullptr;
    return status;
}

} // namespace comport
