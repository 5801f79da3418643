#include "port_channel.h"

#include "winkernel/ntddser_subset.h"

#include <cstdio>

namespace comport {

namespace {

std::string hex_status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

constexpr uint32_t kNever = 0xFFFFFFFF;
constexpr uint32_t kWriteTimeoutMs = 5000; // a frame is small: a write that takes longer is stuck

} // namespace

std::unique_ptr<PortChannel> PortChannel::open(const std::string &name, TransferErrors *errors,
                                               std::string *error) {
    std::unique_ptr<PortChannel> channel(new PortChannel());
    channel->errors_ = errors;
    ComPort *port = &channel->port_;
    auto failed = [&](const char *call, NTSTATUS status) {
        if (NT_SUCCESS(status))
            return false;
        *error = name + ": " + call + " failed with status " + hex_status(status);
        return true;
    };
    if (failed("open", comm_open(name, port)))
        return nullptr;
    CommState state;
    if (failed("GetCommState", comm_get_state(port, &state)))
        return nullptr;
    state = CommState(); // 115200 8N1, DTR and RTS on
    if (failed("SetCommState", comm_set_state(port, state)))
        return nullptr;
    channel->read_constant_ = 100;
    CommTimeouts timeouts = {kNever, kNever, channel->read_constant_, 0, kWriteTimeoutMs};
    if (failed("SetCommTimeouts", comm_set_timeouts(port, timeouts)))
        return nullptr;
    if (failed("SetCommMask", comm_set_mask(port, SERIAL_EV_RXCHAR)))
        return nullptr;
    if (failed("PurgeComm", comm_purge(port, SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR)))
        return nullptr;
    return channel;
}

bool PortChannel::device_gone(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING ||
           status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_REMOVED ||
           status == STATUS_INVALID_HANDLE;
}

bool PortChannel::failed(NTSTATUS status) {
    if (device_gone(status) || ++errors_in_a_row_ >= kErrorsInARow) {
        failure_ = status;
        return true;
    }
    if (errors_ != nullptr) {
        ++errors_->count;
        errors_->last = status;
    }
    uint32_t errors = 0, in_queue = 0;
    NTSTATUS cleared = comm_clear_error(&port_, &errors, &in_queue);
    if (device_gone(cleared)) {
        failure_ = cleared;
        return true;
    }
    return false;
}

PortChannel::~PortChannel() {
    if (port_.file != nullptr)
        comm_close(&port_);
}

bool PortChannel::write(const uint8_t *data, size_t length) {
    if (!NT_SUCCESS(failure_))
        return false;
    // A frame goes whole: a write that failed for a transfer error is sent again (the handset's
    // reader skips to the next frame start should part of it have gone out).
    for (;;) {
        uint32_t put = 0;
        NTSTATUS status = comm_write(&port_, data, static_cast<uint32_t>(length), &put);
        if (NT_SUCCESS(status) && status != STATUS_TIMEOUT && put == length) {
            errors_in_a_row_ = 0;
            return true;
        }
        if (failed(NT_SUCCESS(status) ? STATUS_TIMEOUT : status))
            return false;
    }
}

long PortChannel::read(uint8_t *buffer, size_t length, int timeout_ms) {
    if (!NT_SUCCESS(failure_))
        return -1;
    uint32_t constant = timeout_ms < 1 ? 1 : static_cast<uint32_t>(timeout_ms);
    if (constant != read_constant_) {
        CommTimeouts timeouts = {kNever, kNever, constant, 0, kWriteTimeoutMs};
        NTSTATUS status = comm_set_timeouts(&port_, timeouts);
        if (!NT_SUCCESS(status)) {
            failure_ = status;
            return -1;
        }
        read_constant_ = constant;
    }
    uint32_t got = 0;
    NTSTATUS status = comm_read(&port_, buffer, static_cast<uint32_t>(length), &got);
    if (!NT_SUCCESS(status))
        return failed(status) ? -1 : 0;
    errors_in_a_row_ = 0;
    return static_cast<long>(got);
}

} // namespace comport
