#include "win32_port.h"

#include <windows.h>

namespace serial_contract {

namespace {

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
    COMMTIMEOUTS timeouts = {t.read_interval, t.read_multiplier, t.read_constant, t.write_multiplier,
                             t.write_constant};
    return result(SetCommTimeouts(handle_, &timeouts));
}

uint32_t Win32Port::set_state(const LineState &state) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb))
        return GetLastError();
    dcb.BaudRate = state.baud;
    dcb.ByteSize = state.data_bits;
    dcb.Parity = state.parity;
    dcb.StopBits = state.stop_bits;
    dcb.fBinary = TRUE;
    dcb.fParity = state.parity != 0;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fAbortOnError = FALSE;
    return result(SetCommState(handle_, &dcb));
}

uint32_t Win32Port::get_state(LineState *state) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb))
        return GetLastError();
    *state = {static_cast<uint32_t>(dcb.BaudRate), dcb.ByteSize, dcb.Parity, dcb.StopBits};
    return kOk;
}

uint32_t Win32Port::get_properties(Properties *p) {
    COMMPROP prop = {};
    if (!GetCommProperties(handle_, &prop))
        return GetLastError();
    *p = {static_cast<uint32_t>(prop.dwMaxBaud),
          static_cast<uint32_t>(prop.dwProvCapabilities),
          static_cast<uint32_t>(prop.dwSettableParams),
          static_cast<uint32_t>(prop.dwSettableBaud),
          prop.wSettableData,
          prop.wSettableStopParity};
    return kOk;
}

uint32_t Win32Port::set_mask(uint32_t mask) {
    return result(SetCommMask(handle_, mask));
}

uint32_t Win32Port::clear_error(CommStatus *status) {
    DWORD errors = 0;
    COMSTAT stat = {};
    if (!ClearCommError(handle_, &errors, &stat))
        return GetLastError();
    *status = {static_cast<uint32_t>(errors), static_cast<uint32_t>(stat.cbInQue),
               static_cast<uint32_t>(stat.cbOutQue)};
    return kOk;
}

uint32_t Win32Port::purge(uint32_t flags) {
    return result(PurgeComm(handle_, flags));
}

uint32_t Win32Port::escape(Escape function) {
    return result(EscapeCommFunction(handle_, static_cast<DWORD>(function)));
}

uint32_t Win32Port::modem_status(uint32_t *status) {
    DWORD value = 0;
    BOOL ok = GetCommModemStatus(handle_, &value);
    *status = value;
    return result(ok);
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

std::string Win32Port::why_writes_cannot_be_held() const {
    return "the bench's handset loops every write back at once: it cannot hold its bulk OUT pipe";
}

bool Win32Port::hold_writes(bool hold) {
    return !hold;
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

uint64_t Win32Port::now_ms() const {
    return GetTickCount64();
}

void Win32Port::pause(uint32_t ms) {
    Sleep(ms);
}

} // namespace serial_contract
