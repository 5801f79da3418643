// A small comm layer in the shape of the platform's Win32 comm functions, over the application side of
// the kernel stand-in's I/O manager: a station program opens a COM port of a driver running in the same
// process and drives it the way it would drive a port on the platform.
//
// Each call sends the same requests, in the same order, as the platform's comm function of that name
// (SetCommState: the baud rate, RTS and DTR as the state asks, line control, special characters, flow
// control; PurgeComm: PURGE; ...). Which function sends which control code is kept in com_port.cpp
// alone.
#pragma once

#include "kernel_api.h"

#include "winkernel/harness.h"
#include "winkernel/ntddser_subset.h"

#include <cstdint>
#include <string>

namespace comport {

// What SetCommState takes (the parts of the platform's device control block a station sets).
struct CommState {
    uint32_t baud_rate = 115200;
    uint8_t data_bits = 8;
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stop_bits = 0; // 0 one, 1 one and a half, 2 two
    bool dtr = true;       // DTR raised while the port is open
    bool rts = true;
};

// The port's read and write time-outs (milliseconds), as SetCommTimeouts takes them.
struct CommTimeouts {
    uint32_t read_interval = 0;
    uint32_t read_total_multiplier = 0;
    uint32_t read_total_constant = 0;
    uint32_t write_total_multiplier = 0;
    uint32_t write_total_constant = 0;
};

// One open port; the layer owns the handle until comm_close.
struct ComPort {
    wk::File *file = nullptr;
    std::string name;
};

// CreateFile("\\.\NAME", GENERIC_READ | GENERIC_WRITE, 0, ..., OPEN_EXISTING, 0): a handle without
// overlapped I/O.
NTSTATUS comm_open(const std::string &name, ComPort *port);
// SetupComm: the driver's queue sizes.
NTSTATUS comm_setup(ComPort *port, uint32_t in_size, uint32_t out_size);
// GetCommState and SetCommState.
NTSTATUS comm_get_state(ComPort *port, CommState *state);
NTSTATUS comm_set_state(ComPort *port, const CommState &state);
NTSTATUS comm_set_timeouts(ComPort *port, const CommTimeouts &timeouts);
NTSTATUS comm_get_timeouts(ComPort *port, CommTimeouts *timeouts);
// SetCommMask and WaitCommEvent (which waits until one of the mask's events happened; *events is what
// the driver reports, 0 when a new mask ended the wait).
NTSTATUS comm_set_mask(ComPort *port, uint32_t mask);
NTSTATUS comm_wait_event(ComPort *port, uint32_t *events);
// ClearCommError: bytes waiting in the driver's receive queue, and the error bits.
NTSTATUS comm_clear_error(ComPort *port, uint32_t *errors, uint32_t *in_queue);
// The same with the driver's whole status record (both queue counts, the hold reasons).
NTSTATUS comm_clear_error(ComPort *port, SERIAL_STATUS *status);
// ReadFile and WriteFile on the handle: they return as the port's time-outs say.
NTSTATUS comm_read(ComPort *port, void *buffer, uint32_t length, uint32_t *transferred);
NTSTATUS comm_write(ComPort *port, const void *buffer, uint32_t length, uint32_t *transferred);
// PurgeComm with the platform's PURGE_* flags (TXABORT 1, RXABORT 2, TXCLEAR 4, RXCLEAR 8).
NTSTATUS comm_purge(ComPort *port, uint32_t flags);
// GetCommMask, GetCommProperties, GetCommModemStatus and EscapeCommFunction (the platform's function
// numbers: SETXOFF 1, SETXON 2, SETRTS 3, CLRRTS 4, SETDTR 5, CLRDTR 6, SETBREAK 8, CLRBREAK 9; any
// other is refused here, as the platform's function refuses it, without a request).
NTSTATUS comm_get_mask(ComPort *port, uint32_t *mask);
NTSTATUS comm_get_properties(ComPort *port, SERIAL_COMMPROP *properties);
NTSTATUS comm_get_modem_status(ComPort *port, uint32_t *status);
NTSTATUS comm_escape(ComPort *port, uint32_t function);
// FlushFileBuffers on the handle.
NTSTATUS comm_flush(ComPort *port);
// The overlapped forms of ReadFile, WriteFile and WaitCommEvent: the request as the driver keeps it
// (nullptr without a handle); CancelIoEx is wk::io_cancel on it.
wk::AsyncIo *comm_read_async(ComPort *port, uint32_t length);
wk::AsyncIo *comm_write_async(ComPort *port, const void *buffer, uint32_t length);
wk::AsyncIo *comm_wait_event_async(ComPort *port);
// CloseHandle.
NTSTATUS comm_close(ComPort *port);

} // namespace comport
