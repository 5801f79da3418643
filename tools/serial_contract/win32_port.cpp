#include "win32_port.h"

#include <windows.h>

#include <cstdio>
#include <winioctl.h>

// The cross-compiler's user-mode serial header names one kernel type in a record this program does
// not use.
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
#include <ntddser.h>

#include "bench_handset_control.h"

namespace serial_contract {

namespace {

// How long a comm call may take. One that takes longer ends the run: its record and output buffer
// still belong to the driver, which may write into them at any time.
constexpr DWORD kControlWaitMs = 30000;

// STATUS_TIMEOUT, how a serial driver completes a read or write whose time-out ran out: a success
// status, which the platform's GetOverlappedResult reports as success with the bytes moved.
constexpr ULONG_PTR kStatusTimeout = 0x00000102;

class Win32Operation : public Operation {
  public:
    enum class Kind { Read, Write, Wait };

    Win32Operation(HANDLE port, Kind kind, const std::vector<uint8_t> &bytes, uint32_t length)
        : port_(port),
          request_(new Request{{}, kind == Kind::Write ? bytes : std::vector<uint8_t>(length), 0}),
          overlapped_(request_->overlapped), buffer_(request_->buffer), events_(request_->events) {
        overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        start_ = GetTickCount64();
        BOOL done = FALSE;
        DWORD moved = 0;
        if (kind == Kind::Read)
            done = ReadFile(port_, buffer_.data(), length, &moved, &overlapped_);
        else if (kind == Kind::Write)
            done = WriteFile(port_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &moved, &overlapped_);
        else
            done = WaitCommEvent(port_, &events_, &overlapped_);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            pending_at_start_ = true;
            return;
        }
        if (!done) {
            finish(GetLastError(), 0);
            return;
        }
        look(0);
    }

    ~Win32Operation() override {
        if (!complete_) {
            CancelIoEx(port_, &overlapped_);
            if (!look(5000)) {
                // The driver still holds the request after its cancel: the record and buffer it writes
                // to must outlive it, so they are left to the process.
                return;
            }
        }
        CloseHandle(overlapped_.hEvent);
        delete request_;
    }

    bool pending_at_start() const override { return pending_at_start_; }
    bool wait(uint32_t timeout_ms) override { return look(timeout_ms); }
    uint32_t error() const override { return error_; }
    uint32_t transferred() const override { return transferred_; }
    uint32_t events() const override { return complete_ && error_ == kOk ? events_ : 0; }
    std::vector<uint8_t> data() const override {
        return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + (complete_ ? transferred_ : 0));
    }
    uint32_t elapsed_ms() const override {
        return static_cast<uint32_t>((complete_ ? end_ : GetTickCount64()) - start_);
    }
    uint32_t cancel() override {
        if (CancelIoEx(port_, &overlapped_))
            return kOk;
        return GetLastError();
    }

  private:
    // True once completed; the completion time is when it was first seen complete.
    bool look(uint32_t timeout_ms) {
        if (complete_)
            return true;
        if (WaitForSingleObject(overlapped_.hEvent, timeout_ms) != WAIT_OBJECT_0)
            return false;
        DWORD moved = 0;
        if (GetOverlappedResult(port_, &overlapped_, &moved, FALSE))
            finish(kOk, moved);
        else if (overlapped_.Internal == kStatusTimeout)
            finish(kOk, moved); // a success status on the platform (winebench/DIFFERENCES.md, 22)
        else
            finish(GetLastError(), moved);
        return true;
    }
    void finish(uint32_t error, uint32_t moved) {
        complete_ = true;
        error_ = error;
        transferred_ = moved;
        end_ = GetTickCount64();
    }

    // What the driver writes into while the request is pending.
    struct Request {
        OVERLAPPED overlapped;
        std::vector<uint8_t> buffer;
        DWORD events;
    };

    HANDLE port_;
    Request *request_;
    OVERLAPPED &overlapped_;
    std::vector<uint8_t> &buffer_;
    DWORD &events_;
    bool pending_at_start_ = false;
    bool complete_ = false;
    uint32_t error_ = kOk;
    uint32_t transferred_ = 0;
    ULONGLONG start_ = 0, end_ = 0;
};

uint32_t result(BOOL ok) {
    return ok ? static_cast<uint32_t>(kOk) : static_cast<uint32_t>(GetLastError());
}

// One control request on the overlapped handle, waited for: what the comm functions send, made so
// that it finishes before it returns whatever the driver does with it (see win32_port.h).
uint32_t control(HANDLE port, DWORD code, const void *in, DWORD in_length, void *out = nullptr,
                 DWORD out_length = 0) {
    if (port == nullptr)
        return kInvalidHandle;
    // The event, not the record's status, tells when the request is done: this Wine leaves the status
    // stale while the driver still holds the request.
    OVERLAPPED record = {};
    OVERLAPPED *overlapped = &record;
    overlapped->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(port, code, const_cast<void *>(in), in_length, out, out_length, &returned,
                              overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped->hEvent, kControlWaitMs) != WAIT_OBJECT_0) {
            std::printf("FAIL: control request 0x%08lx did not complete within %lu ms; the run ends\n",
                        static_cast<unsigned long>(code), static_cast<unsigned long>(kControlWaitMs));
            std::fflush(stdout);
            ExitProcess(1);
        }
        ok = GetOverlappedResult(port, overlapped, &returned, FALSE);
    }
    uint32_t error = ok ? static_cast<uint32_t>(kOk) : static_cast<uint32_t>(GetLastError());
    CloseHandle(overlapped->hEvent);
    return error;
}

template <class T> uint32_t set(HANDLE port, DWORD code, const T &value) {
    return control(port, code, &value, sizeof value);
}

template <class T> uint32_t get(HANDLE port, DWORD code, T *value) {
    return control(port, code, nullptr, 0, value, sizeof *value);
}

HANDLE open_path(const std::string &path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

} // namespace

Win32Port::Win32Port(std::string port_name, std::string remove_command)
    : path_("\\\\.\\" + port_name), remove_command_(std::move(remove_command)) {}

Win32Port::~Win32Port() {
    if (handle_ != nullptr)
        CloseHandle(handle_);
}

std::string Win32Port::host() const {
    return "wine";
}

uint32_t Win32Port::open() {
    HANDLE h = open_path(path_);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    handle_ = h;
    return kOk;
}

uint32_t Win32Port::open_second() {
    HANDLE h = open_path(path_);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(h);
    return kOk;
}

uint32_t Win32Port::close() {
    if (handle_ == nullptr)
        return kInvalidHandle;
    BOOL ok = CloseHandle(handle_);
    handle_ = nullptr;
    return result(ok);
}

uint32_t Win32Port::set_timeouts(const Timeouts &t) {
    SERIAL_TIMEOUTS timeouts = {t.read_interval, t.read_multiplier, t.read_constant, t.write_multiplier,
                                t.write_constant};
    return set(handle_, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

// SetCommState's requests in its order: the baud rate, RTS and DTR on (enabled in the block), the
// line control, the characters (XON 0x11, XOFF 0x13, the others 0) and no flow control.
uint32_t Win32Port::set_state(const LineState &state) {
    static const UCHAR kStopBits[] = {STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2};
    if (state.stop_bits >= sizeof kStopBits)
        return kInvalidParameter;
    SERIAL_BAUD_RATE baud = {state.baud};
    uint32_t error = set(handle_, IOCTL_SERIAL_SET_BAUD_RATE, baud);
    if (error == kOk)
        error = control(handle_, IOCTL_SERIAL_SET_RTS, nullptr, 0);
    if (error == kOk)
        error = control(handle_, IOCTL_SERIAL_SET_DTR, nullptr, 0);
    SERIAL_LINE_CONTROL line = {kStopBits[state.stop_bits], state.parity, state.data_bits};
    if (error == kOk)
        error = set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, line);
    SERIAL_CHARS chars = {0, 0, 0, 0, 0x11, 0x13};
    if (error == kOk)
        error = set(handle_, IOCTL_SERIAL_SET_CHARS, chars);
    SERIAL_HANDFLOW flow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 2048, 512};
    if (error == kOk)
        error = set(handle_, IOCTL_SERIAL_SET_HANDFLOW, flow);
    return error;
}

uint32_t Win32Port::get_state(LineState *state) {
    SERIAL_BAUD_RATE baud = {};
    SERIAL_LINE_CONTROL line = {};
    uint32_t error = get(handle_, IOCTL_SERIAL_GET_BAUD_RATE, &baud);
    if (error == kOk)
        error = get(handle_, IOCTL_SERIAL_GET_LINE_CONTROL, &line);
    static const uint8_t kStopBitsOf[] = {0, 1, 2};
    *state = {static_cast<uint32_t>(baud.BaudRate), line.WordLength, line.Parity,
              line.StopBits < 3 ? kStopBitsOf[line.StopBits] : line.StopBits};
    return error;
}

uint32_t Win32Port::get_properties(Properties *p) {
    COMMPROP prop = {};
    uint32_t error = get(handle_, IOCTL_SERIAL_GET_PROPERTIES, &prop);
    *p = {static_cast<uint32_t>(prop.dwMaxBaud),
          static_cast<uint32_t>(prop.dwProvCapabilities),
          static_cast<uint32_t>(prop.dwSettableParams),
          static_cast<uint32_t>(prop.dwSettableBaud),
          prop.wSettableData,
          prop.wSettableStopParity};
    return error;
}

uint32_t Win32Port::set_mask(uint32_t mask) {
    ULONG value = mask;
    return set(handle_, IOCTL_SERIAL_SET_WAIT_MASK, value);
}

uint32_t Win32Port::clear_error(CommStatus *status) {
    SERIAL_STATUS record = {};
    uint32_t error = get(handle_, IOCTL_SERIAL_GET_COMMSTATUS, &record);
    *status = {static_cast<uint32_t>(record.Errors), static_cast<uint32_t>(record.AmountInInQueue),
               static_cast<uint32_t>(record.AmountInOutQueue)};
    return error;
}

uint32_t Win32Port::purge(uint32_t flags) {
    ULONG value = flags;
    return set(handle_, IOCTL_SERIAL_PURGE, value);
}

uint32_t Win32Port::escape(Escape function) {
    switch (function) {
    case Escape::SetXoff:
        return control(handle_, IOCTL_SERIAL_SET_XOFF, nullptr, 0);
    case Escape::SetXon:
        return control(handle_, IOCTL_SERIAL_SET_XON, nullptr, 0);
    case Escape::SetRts:
        return control(handle_, IOCTL_SERIAL_SET_RTS, nullptr, 0);
    case Escape::ClrRts:
        return control(handle_, IOCTL_SERIAL_CLR_RTS, nullptr, 0);
    case Escape::SetDtr:
        return control(handle_, IOCTL_SERIAL_SET_DTR, nullptr, 0);
    case Escape::ClrDtr:
        return control(handle_, IOCTL_SERIAL_CLR_DTR, nullptr, 0);
    case Escape::SetBreak:
        return control(handle_, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0);
    case Escape::ClrBreak:
        return control(handle_, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0);
    }
    return kInvalidParameter;
}

uint32_t Win32Port::modem_status(uint32_t *status) {
    ULONG value = 0;
    uint32_t error = get(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, &value);
    *status = value;
    return error;
}

uint32_t Win32Port::flush() {
    return result(FlushFileBuffers(handle_));
}

std::unique_ptr<Operation> Win32Port::read(uint32_t length) {
    return std::make_unique<Win32Operation>(handle_, Win32Operation::Kind::Read, std::vector<uint8_t>(),
                                            length);
}

std::unique_ptr<Operation> Win32Port::write(const std::vector<uint8_t> &bytes) {
    return std::make_unique<Win32Operation>(handle_, Win32Operation::Kind::Write, bytes, 0);
}

std::unique_ptr<Operation> Win32Port::wait_event() {
    return std::make_unique<Win32Operation>(handle_, Win32Operation::Kind::Wait, std::vector<uint8_t>(), 0);
}

// The bench's handset sends back what it gets: the bytes go out as a write and return as received.
bool Win32Port::feed(const std::vector<uint8_t> &bytes) {
    std::unique_ptr<Operation> write = this->write(bytes);
    return write->wait(5000) && write->error() == kOk && write->transferred() == bytes.size();
}

namespace {

// One request to the bench bus's control device (see bench_handset_control.h).
uint32_t handset_control(DWORD code) {
    HANDLE control = CreateFileA(BENCH_HANDSET_CONTROL_DOS_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD returned = 0;
    BOOL ok = code == 0 || DeviceIoControl(control, code, nullptr, 0, nullptr, 0, &returned, nullptr);
    uint32_t error = ok ? static_cast<uint32_t>(kOk) : static_cast<uint32_t>(GetLastError());
    CloseHandle(control);
    return error;
}

} // namespace

std::string Win32Port::why_writes_cannot_be_held() const {
    uint32_t error = handset_control(0);
    if (error == kOk)
        return "";
    return "the bench bus's control device " + std::string(BENCH_HANDSET_CONTROL_DOS_NAME) +
           " did not open (error " + std::to_string(error) + "): the handset cannot hold its bulk OUT pipe";
}

bool Win32Port::hold_writes(bool hold) {
    if (hold == holding_)
        return true;
    if (handset_control(hold ? BENCH_HANDSET_HOLD_OUT : BENCH_HANDSET_RELEASE_OUT) != kOk)
        return false;
    holding_ = hold;
    return true;
}

// What the handset received comes back: it is there once the port has received as much, and is
// dropped again so that it does not reach the row's reads.
bool Win32Port::handset_received(size_t count, uint32_t timeout_ms) {
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        CommStatus status;
        if (clear_error(&status) == kOk && status.in_queue >= count) {
            purge(0x8);
            return true;
        }
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
}

// The bench installer's command removes the bus device, the handset's stack with it on the platform.
bool Win32Port::remove_device() {
    if (remove_command_.empty())
        return false;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::vector<char> command(remove_command_.begin(), remove_command_.end());
    command.push_back('\0');
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    DWORD code = 1;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code == 0;
}

std::string Win32Port::host_departure(const std::string &row) const {
    if (row == "after-removal")
        return "this Wine sends the port's stack neither surprise removal nor removal when its device goes, "
               "whether the bus device is removed or the child leaves the bus's relations "
               "(winebench/DIFFERENCES.md, 13 and 23)";
    return "";
}

std::string Win32Port::host_cannot_run(const std::string &row) const {
    if (row == "second-open")
        return "not run: this Wine gives a handle before the driver has answered the create and sends a "
               "close for "
               "the refused one, which the driver takes for the open handle's (winebench/DIFFERENCES.md, 1 "
               "and 2); "
               "the Wine bench's open check reads the driver's own answer from the server's trace";
    return "";
}

uint64_t Win32Port::now_ms() const {
    return GetTickCount64();
}

void Win32Port::pause(uint32_t ms) {
    Sleep(ms);
}

} // namespace serial_contract
