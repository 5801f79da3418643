// Station-side helpers for the read, write and control request tests: a port's control requests
// with their buffers, and the port's time-outs.
#pragma once

#include "tallicom_fixture.h"

#include <cstring>

namespace tallicom_test {

// A control request with an input value and room for an output value; the status and byte count
// it completed with.
struct ControlResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG returned = 0;
};

inline ControlResult control(wk::File *file, ULONG code, const void *in = nullptr, ULONG in_length = 0,
                             void *out = nullptr, ULONG out_length = 0) {
    ControlResult result;
    result.status = wk::io_control(file, code, in, in_length, out, out_length, &result.returned);
    return result;
}

inline NTSTATUS set_timeouts(wk::File *file, ULONG interval, ULONG multiplier, ULONG constant,
                             ULONG write_multiplier = 0, ULONG write_constant = 0) {
    SERIAL_TIMEOUTS t = {interval, multiplier, constant, write_multiplier, write_constant};
    return control(file, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t).status;
}

inline NTSTATUS set_wait_mask(wk::File *file, ULONG mask) {
    return control(file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask).status;
}

inline NTSTATUS purge(wk::File *file, ULONG mask) {
    return control(file, IOCTL_SERIAL_PURGE, &mask, sizeof mask).status;
}

inline ULONG wait_result(wk::AsyncIo *io) {
    ULONG events = 0xFFFFFFFF;
    if (wk::io_information(io) == sizeof(ULONG)) {
        std::memcpy(&events, wk::io_data(io), sizeof events);
    }
    return events;
}

inline std::string read_text(wk::AsyncIo *io) {
    return std::string(reinterpret_cast<const char *>(wk::io_data(io)), wk::io_information(io));
}

// The request ended within two seconds with `status` and `text` as its bytes; then it is released
// (a request still pending is left as it is).
inline ::testing::AssertionResult ended_with(wk::AsyncIo *io, NTSTATUS status, const std::string &text) {
    if (!wk::io_wait(io, 2000)) {
        return ::testing::AssertionFailure() << "still pending";
    }
    NTSTATUS ended = wk::io_status(io);
    std::string got = read_text(io);
    wk::io_release(io);
    if (ended != status || got != text) {
        return ::testing::AssertionFailure()
               << "ended with status 0x" << std::hex << ended << " and \"" << got << "\"";
    }
    return ::testing::AssertionSuccess();
}

// The same for the count of bytes the request moved.
inline ::testing::AssertionResult ended_with(wk::AsyncIo *io, NTSTATUS status, ULONG_PTR count) {
    if (!wk::io_wait(io, 2000)) {
        return ::testing::AssertionFailure() << "still pending";
    }
    NTSTATUS ended = wk::io_status(io);
    ULONG_PTR moved = wk::io_information(io);
    wk::io_release(io);
    if (ended != status || moved != count) {
        return ::testing::AssertionFailure()
               << "ended with status 0x" << std::hex << ended << std::dec << " and " << moved << " bytes";
    }
    return ::testing::AssertionSuccess();
}

// A wait on the event mask ended within two seconds, successfully, reporting `events`; then it is
// released (a wait still pending is left as it is).
inline ::testing::AssertionResult wait_ended_with(wk::AsyncIo *io, ULONG events) {
    if (!wk::io_wait(io, 2000)) {
        return ::testing::AssertionFailure() << "still pending";
    }
    NTSTATUS ended = wk::io_status(io);
    ULONG reported = wait_result(io);
    wk::io_release(io);
    if (ended != STATUS_SUCCESS || reported != events) {
        return ::testing::AssertionFailure()
               << std::hex << "ended with status 0x" << ended << " and events 0x" << reported;
    }
    return ::testing::AssertionSuccess();
}

} // namespace tallicom_test
