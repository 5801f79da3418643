// The contract table's port in a Win32 program: a handle opened for overlapped I/O, with ReadFile,
// WriteFile, WaitCommEvent, CancelIoEx and FlushFileBuffers themselves. The other comm functions are
// made as the control requests they send (the mapping in tools/comport/com_port.cpp), each with an
// overlapped record of its own and waited for, as the platform's functions finish before they return:
// Wine's own comm functions fail with ERROR_IO_PENDING on an overlapped handle when the driver keeps
// the request pending, and its later completion writes into their stack (winebench/DIFFERENCES.md, 5).
// The Wine bench's handset sends back every byte it gets, so the handset "sends" by the port writing;
// it holds its bulk OUT pipe when told through the bench bus's control device, and a device removal
// is the bench installer removing the bus device.
#pragma once

#include "contract_port.h"

#include <string>

namespace serial_contract {

class Win32Port : public Port {
  public:
    // remove_command: the command line that removes the device (run and waited for).
    Win32Port(std::string port_name, std::string remove_command);
    ~Win32Port() override;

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
    std::unique_ptr<Operation> read(uint32_t length) override;
    std::unique_ptr<Operation> write(const std::vector<uint8_t> &bytes) override;
    std::unique_ptr<Operation> wait_event() override;
    bool feed(const std::vector<uint8_t> &bytes) override;
    std::string why_writes_cannot_be_held() const override;
    bool hold_writes(bool hold) override;
    bool handset_received(size_t count, uint32_t timeout_ms) override;
    bool remove_device() override;
    std::string host_departure(const std::string &row) const override;
    std::string host_cannot_run(const std::string &row) const override;
    uint64_t now_ms() const override;
    void pause(uint32_t ms) override;

  private:
    std::string path_;
    std::string remove_command_;
    void *handle_ = nullptr; // the open handle, or none
    bool holding_ = false;   // the handset holds its bulk OUT pipe
};

} // namespace serial_contract
