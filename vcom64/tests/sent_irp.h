// Requests the tests build themselves and send to the top of a device stack, for request kinds
// the application side of the stand-in does not send (power, system control) and for requests
// a test wants to cancel or order against each other.
#pragma once

#include "kernel_api.h"

#include <condition_variable>
#include <mutex>

namespace vcomtest {

struct SentIrp {
    PIRP irp = nullptr;
    NTSTATUS dispatch_status = STATUS_PENDING; // what the dispatch routine returned
    UCHAR buffer[64] = {};

    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    int sequence = 0; // next_sequence() at completion
    PVOID completing_thread = nullptr;

    // True once the request has completed (waits up to timeout_ms).
    bool wait(unsigned timeout_ms);
    bool is_done();
};

// Each call builds a request for `top` and sends it; free with release() once it is done.
SentIrp *send_device_control(PDEVICE_OBJECT top, ULONG code, ULONG output_length);
// A device control (or, with IRP_MJ_INTERNAL_DEVICE_CONTROL, internal one) whose system buffer
// (the record's 64 bytes) starts with the input.
SentIrp *send_device_control_in(PDEVICE_OBJECT top, ULONG code, const void *input, ULONG input_length,
                                ULONG output_length, UCHAR major = IRP_MJ_DEVICE_CONTROL);
SentIrp *send_system_control(PDEVICE_OBJECT top);
// A Plug and Play request sent straight to the stack, as the PnP manager sends it.
SentIrp *send_pnp(PDEVICE_OBJECT top, UCHAR minor);
// A create (without a file object unless given), as a cancellable stand-in for an application's open.
SentIrp *send_create(PDEVICE_OBJECT top, PFILE_OBJECT file = nullptr);
// A request of the major function with nothing else filled in.
SentIrp *send_plain(PDEVICE_OBJECT top, UCHAR major, PFILE_OBJECT file = nullptr);
SentIrp *send_power(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
SentIrp *send_wait_wake(PDEVICE_OBJECT top);
void release(SentIrp *sent);

} // namespace vcomtest
