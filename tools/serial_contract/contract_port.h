// A COM port as a Win32 station program sees it, for the table of serial contract cases: the comm
// calls and overlapped reads, writes and waits, each answered with the platform's error code, and the
// handset's end of the link (bytes it sends, a cable it holds or pulls). One implementation drives a
// driver on our kernel stand-in through the comm layer (tools/comport), another the real comm API of a
// Win32 program (the Wine bench); the cases in contract_rows.cpp run unchanged on both.
//
// Nothing here includes a platform header, so the table compiles for the host and for Win32 alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace serial_contract {

// The platform's system error codes the cases look for (values from its "System Error Codes" list).
enum ErrorCode : uint32_t {
    kOk = 0,
    kInvalidFunction = 1,
    kFileNotFound = 2,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kGenFailure = 31,
    kNotSupported = 50,
    kInvalidParameter = 87,
    kSemTimeout = 121,
    kBusy = 170,
    kOperationAborted = 995,
    kDeviceNotConnected = 1167,
    kDeviceRemoved = 1617,
};
// MAXDWORD of the time-out record.
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// SetCommTimeouts's record, in milliseconds.
struct Timeouts {
    uint32_t read_interval = 0;
    uint32_t read_multiplier = 0;
    uint32_t read_constant = 0;
    uint32_t write_multiplier = 0;
    uint32_t write_constant = 0;
};

// The parts of the device control block the cases set: parity 0 none, 1 odd, 2 even, 3 mark,
// 4 space; stop bits 0 one, 1 one and a half, 2 two (the block's own encodings).
struct LineState {
    uint32_t baud = 115200;
    uint8_t data_bits = 8;
    uint8_t parity = 0;
    uint8_t stop_bits = 0;
};

// GetCommProperties's record, the fields the cases read.
struct Properties {
    uint32_t max_baud = 0;
    uint32_t provider_capabilities = 0;
    uint32_t settable_params = 0;
    uint32_t settable_baud = 0;
    uint16_t settable_data = 0;
    uint16_t settable_stop_parity = 0;
};

// ClearCommError's answer: the error mask and the two queue counts.
struct CommStatus {
    uint32_t errors = 0;
    uint32_t in_queue = 0;
    uint32_t out_queue = 0;
};

// EscapeCommFunction's functions (the platform's values).
enum class Escape : uint32_t {
    SetXoff = 1,
    SetXon = 2,
    SetRts = 3,
    ClrRts = 4,
    SetDtr = 5,
    ClrDtr = 6,
    SetBreak = 8,
    ClrBreak = 9,
};

// One overlapped request (ReadFile, WriteFile or WaitCommEvent on a handle opened for overlapped
// I/O). Destroying one still pending cancels it and waits for its end.
class Operation {
  public:
    virtual ~Operation() = default;
    // The call itself returned ERROR_IO_PENDING (the driver kept the request).
    virtual bool pending_at_start() const = 0;
    // True once the request has completed; waits up to timeout_ms (0 looks).
    virtual bool wait(uint32_t timeout_ms) = 0;
    // Once completed: the error code GetOverlappedResult gives (kOk on success), the bytes moved, the
    // events of a wait, the bytes a read got.
    virtual uint32_t error() const = 0;
    virtual uint32_t transferred() const = 0;
    virtual uint32_t events() const = 0;
    virtual std::vector<uint8_t> data() const = 0;
    // Milliseconds from the call to the completion (so far, while pending).
    virtual uint32_t elapsed_ms() const = 0;
    // CancelIoEx with this request's record: kOk, or the error it failed with.
    virtual uint32_t cancel() = 0;
};

class Port {
  public:
    virtual ~Port() = default;
    // "stand-in" or "wine": where the driver runs.
    virtual std::string host() const = 0;

    // CreateFile on the port for overlapped I/O; a second CreateFile while this one is open (its
    // handle closed again at once if it was given); CloseHandle.
    virtual uint32_t open() = 0;
    virtual uint32_t open_second() = 0;
    virtual uint32_t close() = 0;

    virtual uint32_t set_timeouts(const Timeouts &timeouts) = 0;
    virtual uint32_t set_state(const LineState &state) = 0;
    virtual uint32_t get_state(LineState *state) = 0;
    virtual uint32_t get_properties(Properties *properties) = 0;
    virtual uint32_t set_mask(uint32_t mask) = 0;
    virtual uint32_t clear_error(CommStatus *status) = 0;
    virtual uint32_t purge(uint32_t flags) = 0;
    virtual uint32_t escape(Escape function) = 0;
    virtual uint32_t modem_status(uint32_t *status) = 0;
    virtual uint32_t flush() = 0;

    virtual std::unique_ptr<Operation> read(uint32_t length) = 0;
    virtual std::unique_ptr<Operation> write(const std::vector<uint8_t> &bytes) = 0;
    virtual std::unique_ptr<Operation> wait_event() = 0;

    // ---- the handset's end ----
    // The handset sends these bytes to the port (on a looping handset: the port writes them and they
    // come back). True once they are on their way.
    virtual bool feed(const std::vector<uint8_t> &bytes) = 0;
    // Whether the handset can stop taking bytes, and doing so (writes then stay pending until the
    // driver gives up on them or they are cancelled); an empty reason when it can.
    virtual std::string why_writes_cannot_be_held() const = 0;
    virtual bool hold_writes(bool hold) = 0;
    // True once the handset has received `count` bytes since the last call (waits up to timeout_ms).
    virtual bool handset_received(size_t count, uint32_t timeout_ms) = 0;
    // The cable is pulled: the device is removed by surprise while the handle stays open.
    virtual bool remove_device() = 0;

    // Where this host itself departs from the platform so that the row cannot judge the driver: the
    // reason (with the note that documents it), or "" when the host can make the row. A failing row
    // with a reason is reported as a gap with what it found.
    virtual std::string host_departure(const std::string &row) const = 0;
    // A row this host must not run at all, because what it does there would spoil the rows after it:
    // the reason, or "" (the row is reported as a gap with it).
    virtual std::string host_cannot_run(const std::string &row) const = 0;

    // The host's clock and a pause, for polling a condition with a deadline.
    virtual uint64_t now_ms() const = 0;
    virtual void pause(uint32_t ms) = 0;
};

} // namespace serial_contract
