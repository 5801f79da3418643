#include "standin_port.h"

#include <chrono>
#include <thread>

namespace serial_contract {

namespace {

// What the platform's comm API hands the caller for a request's status (the documented
// correspondence of status values and system error codes, for the ones a serial port gives).
uint32_t win32_error(NTSTATUS status) {
    // Success covers informational statuses too, so a read that ends with STATUS_TIMEOUT
    // (0x00000102) is reported as kOk with the bytes it moved. STATUS_DEVICE_BUSY has warning
    // severity, which is not success, and so reaches the switch.
    if (NT_SUCCESS(status))
        return kOk;
    // NTSTATUS is signed, so it is cast to match the unsigned case constants.
    switch (static_cast<uint32_t>(status)) {
    case 0xC0000120: // STATUS_CANCELLED
        return kOperationAborted;
    case 0xC000000D: // STATUS_INVALID_PARAMETER
        return kInvalidParameter;
    case 0xC0000022: // STATUS_ACCESS_DENIED
    case 0xC0000056: // STATUS_DELETE_PENDING
        return kAccessDenied;
    case 0x80000011: // STATUS_DEVICE_BUSY
        return kBusy;
    case 0xC0000010: // STATUS_INVALID_DEVICE_REQUEST
        return kInvalidFunction;
    case 0xC00000BB: // STATUS_NOT_SUPPORTED
        return kNotSupported;
    case 0xC0000008: // STATUS_INVALID_HANDLE
        return kInvalidHandle;
    case 0xC00000B5: // STATUS_IO_TIMEOUT
        return kSemTimeout;
    case 0xC000009D: // STATUS_DEVICE_NOT_CONNECTED
        return kDeviceNotConnected;
    case 0xC00002B6: // STATUS_DEVICE_REMOVED
        return kDeviceRemoved;
    case 0xC0000034: // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000000E: // STATUS_NO_SUCH_DEVICE
        return kFileNotFound;
    // A failure status without a case of its own ends up here; add a case before writing a row
    // that must tell it apart.
    default:
        return kGenFailure;
    }
}

// Owns one asynchronous request from start to release. A null request is allowed and acts as one
// that has already failed: not pending, wait returns true, error is kInvalidHandle, and there are
// no bytes or events.
class StandinOperation : public Operation {
  public:
    explicit StandinOperation(wk::AsyncIo *io) : io_(io) {}
    // A row may return while its request is still running. The request is then cancelled and given
    // up to five seconds to end before it is released.
    ~StandinOperation() override {
        if (io_ == nullptr)
            return;
        if (!wk::io_done(io_)) {
            wk::io_cancel(io_);
            wk::io_wait(io_, 5000);
        }
        wk::io_release(io_);
    }
    // Looks at the status the dispatch returned, not the final one, so the answer stays true after
    // the request completes.
    bool pending_at_start() const override {
        return io_ != nullptr && wk::io_dispatch_status(io_) == STATUS_PENDING;
    }
    // False means that the time ran out and the request is still running; it is not cancelled by
    // that.
    bool wait(uint32_t timeout_ms) override { return io_ == nullptr || wk::io_wait(io_, timeout_ms); }
    uint32_t error() const override {
        return io_ == nullptr ? kInvalidHandle : win32_error(wk::io_status(io_));
    }
    uint32_t transferred() const override {
        return io_ == nullptr ? 0 : static_cast<uint32_t>(wk::io_information(io_));
    }
    // Gives an event mask only for a wait that has completed with success and returned at least
    // the four bytes of a ULONG. A cancelled or unfinished wait gives 0. The value is copied out
    // with memcpy because the request's data is a plain byte buffer.
    uint32_t events() const override {
        if (io_ == nullptr || !wk::io_done(io_) || !NT_SUCCESS(wk::io_status(io_)) ||
            wk::io_information(io_) < 4)
            return 0;
        ULONG value = 0;
        std::memcpy(&value, wk::io_data(io_), sizeof value);
        return value;
    }
    // Empty until the request is done, so a buffer that is still being filled is not read.
    // Afterwards its length is the byte count the driver reported.
    std::vector<uint8_t> data() const override {
        if (io_ == nullptr || !wk::io_done(io_))
            return {};
        const UCHAR *bytes = wk::io_data(io_);
        return std::vector<uint8_t>(bytes, bytes + wk::io_information(io_));
    }
    uint32_t elapsed_ms() const override { return io_ == nullptr ? 0 : wk::io_elapsed_ms(io_); }
    uint32_t cancel() override {
        if (io_ == nullptr)
            return kInvalidHandle;
        if (wk::io_done(io_))
            return 1168; // ERROR_NOT_FOUND: nothing left to cancel
        // kOk says only that the cancel was requested. The caller still has to wait and then read
        // error(), since the request may complete in another way first.
        wk::io_cancel(io_);
        return kOk;
    }

  private:
    // Owned: the destructor releases it.
    wk::AsyncIo *io_;
};

} // namespace

StandinPort::StandinPort(std::string port_name, usbsim::Device *device)
    : name_(std::move(port_name)), device_(device) {}

// Needed for the removal row, after which run_table does not close the port.
StandinPort::~StandinPort() {
    if (port_.file != nullptr)
        comport::comm_close(&port_);
}

std::string StandinPort::host() const {
    return "stand-in";
}

uint32_t StandinPort::open() {
    return win32_error(comport::comm_open(name_, &port_));
}

// Uses a handle of its own, so the first one is left alone. If the driver lets the second open
// through, it is closed at once, and the result is still that of the open.
uint32_t StandinPort::open_second() {
    comport::ComPort second;
    NTSTATUS status = comport::comm_open(name_, &second);
    if (NT_SUCCESS(status))
        comport::comm_close(&second);
    return win32_error(status);
}

uint32_t StandinPort::close() {
    return win32_error(comport::comm_close(&port_));
}

// The values are matched by position: read interval, read multiplier, read constant, write
// multiplier, write constant.
uint32_t StandinPort::set_timeouts(const Timeouts &t) {
    return win32_error(comport::comm_set_timeouts(
        &port_, {t.read_interval, t.read_multiplier, t.read_constant, t.write_multiplier, t.write_constant}));
}

uint32_t StandinPort::set_state(const LineState &state) {
    comport::CommState s;
    s.baud_rate = state.baud;
    s.data_bits = state.data_bits;
    s.parity = state.parity;
    s.stop_bits = state.stop_bits;
    return win32_error(comport::comm_set_state(&port_, s));
}

// The caller's structure is filled in on failure as well, so check the returned error before using
// it.
uint32_t StandinPort::get_state(LineState *state) {
    comport::CommState s;
    NTSTATUS status = comport::comm_get_state(&port_, &s);
    *state = {s.baud_rate, s.data_bits, s.parity, s.stop_bits};
    return win32_error(status);
}

uint32_t StandinPort::get_properties(Properties *p) {
    // Zeroed first, so that fields the driver leaves unfilled read as 0 and not as stack contents.
    SERIAL_COMMPROP prop = {};
    NTSTATUS status = comport::comm_get_properties(&port_, &prop);
    *p = {prop.MaxBaud,      prop.ProvCapabilities, prop.SettableParams,
          prop.SettableBaud, prop.SettableData,     prop.SettableStopParity};
    return win32_error(status);
}

uint32_t StandinPort::set_mask(uint32_t mask) {
    return win32_error(comport::comm_set_mask(&port_, mask));
}

uint32_t StandinPort::clear_error(CommStatus *status) {
    SERIAL_STATUS record = {};
    NTSTATUS result = comport::comm_clear_error(&port_, &record);
    *status = {record.Errors, record.AmountInInQueue, record.AmountInOutQueue};
    return win32_error(result);
}

uint32_t StandinPort::purge(uint32_t flags) {
    return win32_error(comport::comm_purge(&port_, flags));
}

// The enumerator's number is passed on unchanged, so the values of Escape must be the codes that
// comm_escape expects.
uint32_t StandinPort::escape(Escape function) {
    return win32_error(comport::comm_escape(&port_, static_cast<uint32_t>(function)));
}

uint32_t StandinPort::modem_status(uint32_t *status) {
    return win32_error(comport::comm_get_modem_status(&port_, status));
}

uint32_t StandinPort::flush() {
    return win32_error(comport::comm_flush(&port_));
}

std::unique_ptr<Operation> StandinPort::read(uint32_t length) {
    return std::make_unique<StandinOperation>(comport::comm_read_async(&port_, length));
}

std::unique_ptr<Operation> StandinPort::write(const std::vector<uint8_t> &bytes) {
    return std::make_unique<StandinOperation>(
        comport::comm_write_async(&port_, bytes.data(), static_cast<uint32_t>(bytes.size())));
}

std::unique_ptr<Operation> StandinPort::wait_event() {
    return std::make_unique<StandinOperation>(comport::comm_wait_event_async(&port_));
}

// The simulated handset sends these bytes itself; no write on the port is involved.
bool StandinPort::feed(const std::vector<uint8_t> &bytes) {
    return device_->send(bytes);
}

// An empty string means that writes can be held.
std::string StandinPort::why_writes_cannot_be_held() const {
    return "";
}

bool StandinPort::hold_writes(bool hold) {
    // Asking for the state already in force succeeds without touching the device. As holding_
    // starts false, a first hold_writes(false) does nothing.
    if (hold == holding_)
        return true;
    holding_ = hold;
    return device_->fault(hold ? usbsim::FaultKind::HangOut : usbsim::FaultKind::Clear);
}

bool StandinPort::handset_received(size_t count, uint32_t timeout_ms) {
    bool got = device_->wait_received(count, std::chrono::milliseconds(timeout_ms));
    device_->received();
    return got;
}

// Only the cable is pulled here, with the port's handle still open. The program finishes the
// removal after the port object has closed that handle.
bool StandinPort::remove_device() {
    return NT_SUCCESS(device_->pull_cable());
}

// Empty for every row: no failure is put down to this host, so it counts as a fail or a kept
// difference.
std::string StandinPort::host_departure(const std::string &) const {
    return "";
}

// Empty for every row, so none is skipped on this host.
std::string StandinPort::host_cannot_run(const std::string &) const {
    return "";
}

// A monotonic clock, so changes to the system time cannot distort a measured interval. Only the
// difference between two readings means something.
uint64_t StandinPort::now_ms() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void StandinPort::pause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace serial_contract
