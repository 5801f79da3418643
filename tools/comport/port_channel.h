// The station link's COM-port kind: a station::Channel over an open ComPort. Each read waits up to its
// time-out for the first byte and returns what has arrived by then (the port's read time-outs set to
// interval MAXULONG, multiplier MAXULONG, constant = the time-out). A request that fails because the
// device is gone ends the channel; one that fails for a transfer error (the driver fails the oldest read
// when a bulk transfer fails, then recovers the pipe) is counted, the port's error state is cleared as a
// station does with ClearCommError, and the station reads on.
#pragma once

#include "com_port.h"
#include "station_link.h"

#include <memory>
#include <string>

namespace comport {

// Reads and writes that failed with a transfer error and were retried, and the last such status.
struct TransferErrors {
    unsigned count = 0;
    NTSTATUS last = STATUS_SUCCESS;
};

class PortChannel : public station::Channel {
  public:
    // Opens the port and sets it up as a station does: 115200 8N1, DTR and RTS on, the receive event
    // in the mask, both queues purged. Nothing on failure, with the reason in *error. Transfer errors
    // are counted in *errors, which outlives the channel.
    static std::unique_ptr<PortChannel> open(const std::string &name, TransferErrors *errors,
                                             std::string *error);
    ~PortChannel() override;

    bool write(const uint8_t *data, size_t length) override;
    long read(uint8_t *buffer, size_t length, int timeout_ms) override;

    ComPort *port() { return &port_; }
    // The status of the request that ended the channel (STATUS_SUCCESS while it works).
    NTSTATUS failure() const { return failure_; }
    // Whether a failed request means the device is gone (the channel cannot work again).
    static bool device_gone(NTSTATUS status);
    // Transfer errors in a row after which the port is given up (a device that fails everything).
    static constexpr unsigned kErrorsInARow = 20;

  private:
    PortChannel() = default;
    ComPort port_;
    uint32_t read_constant_ = 0; // the read time-out the port holds now
    NTSTATUS failure_ = STATUS_SUCCESS;
    TransferErrors *errors_ = nullptr;
    unsigned errors_in_a_row_ = 0;
    // False when the channel is to go on after the failed request `status`.
    bool failed(NTSTATUS status);
};

} // namespace comport
