// The contract table's port on our kernel stand-in: the driver's COM port through the comm layer
// (tools/comport), the handset a simulated USB device of the bus stand-in.
#pragma once

#include "contract_port.h"

#include "com_port.h"
#include "usbbus/usbbus.h"

#include <cstring>
#include <string>

namespace serial_contract {

// Holds one open handle at a time, reused by run_table's open and close for row after row. Errors
// are returned as Win32 codes, and the calls on the handset return true on success.
class StandinPort : public Port {
  public:
    // The device is borrowed and must outlive the port.
    StandinPort(std::string port_name, usbsim::Device *device);
    ~StandinPort() override;

    std::string host() const override;
    uint32_t open() override;
    uint32_t open_second() override;
    uint32_t close() override;
    uint32_t set_timeouts(const Timeouts &timeouts) override;
    uint32_t set_state(const LineState &state) override;
    uint32_t get_state(LineState *state) override;
    uint32_t get_properties(Properties *properties) override;
    uint32_t set_mask(uint32_t mask) override;
    uint32_t clear_error(CommStatus *status) override;
    uint32_t purge(uint32_t flags) override;
    uint32_t escape(Escape function) override;
    uint32_t modem_status(uint32_t *status) override;
    uint32_t flush() override;
    // The three calls that return an Operation do not wait for completion; destroying the
    // operation ends a request that is still running.
    std::unique_ptr<Operation> read(uint32_t length) override;
    std::unique_ptr<Operation> write(const std::vector<uint8_t> &bytes) override;
    std::unique_ptr<Operation> wait_event() override;
    bool feed(const std::vector<uint8_t> &bytes) override;
    std::string why_writes_cannot_be_held() const override;
    bool hold_writes(bool hold) override;
    bool handset_received(size_t count, uint32_t timeout_ms) override;
    // Leaves the handle open; the driver's removal is completed outside this class.
    bool remove_device() override;
    std::string host_departure(const std::string &row) const override;
    std::string host_cannot_run(const std::string &row) const override;
    uint64_t now_ms() const override;
    void pause(uint32_t ms) override;

  private:
    std::string name_;
    // Not owned; the program that created it also unplugs and destroys it.
    usbsim::Device *device_;
    // A null file member means that nothing is open, which the destructor relies on.
    comport::ComPort port_;
    // The hold state last asked for, kept so that a repeated request is not sent to the device
    // again.
    bool holding_ = false;
};

} // namespace serial_contract
