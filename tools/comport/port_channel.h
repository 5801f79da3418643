// The station link's COM-port kind: a station::Channel over an open ComPort. Each read waits up to its
// time-out for the first byte and returns what has arrived by then (the port's read time-outs set to
// interval MAXULONG, multiplier MAXULONG, constant = the time-out); a read or write the port refuses
// (the device is gone) ends the channel.
#pragma once

#include "com_port.h"
#include "station_link.h"

#include <memory>
#include <string>

namespace comport {

class PortChannel : public station::Channel {
  public:
    // Opens the port and sets it up as a station does: 115200 8N1, DTR and RTS on, the receive event
    // in the mask, both queues purged. Nothing on failure, with the reason in *error.
    static std::unique_ptr<PortChannel> open(const std::string &name, std::string *error);
    ~PortChannel() override;

    bool write(const uint8_t *data, size_t length) override;
    long read(uint8_t *buffer, size_t length, int timeout_ms) override;

    ComPort *port() { return &port_; }
    // The status of the request that ended the channel (STATUS_SUCCESS while it works).
    NTSTATUS failure() const { return failure_; }

  private:
    PortChannel() = default;
    ComPort port_;
    uint32_t read_constant_ = 0; // the read time-out the port holds now
    NTSTATUS failure_ = STATUS_SUCCESS;
};

} // namespace comport
