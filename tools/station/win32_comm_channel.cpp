// The calls and their time-out rules are those of the Win32 comm API's documentation (CreateFile for
// communications resources, SetupComm, GetCommState/SetCommState with a DCB, COMMTIMEOUTS, PurgeComm,
// ClearCommError).
#ifdef _WIN32

#include "win32_comm_channel.h"

#include <cstdio>

namespace station {

namespace {

std::string last_error_text(const char *call) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s failed (error %lu)", call,
                  static_cast<unsigned long>(GetLastError()));
    return text;
}

// Errors after which the port cannot work again (the handset was unplugged, the driver went away).
bool device_gone(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_REMOVED || error == ERROR_BAD_COMMAND ||
           error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_HANDLE || error == ERROR_GEN_FAILURE ||
           error == ERROR_OPERATION_ABORTED || error == ERROR_DEV_NOT_EXIST;
}

} // namespace

std::unique_ptr<Win32CommChannel> Win32CommChannel::open(const std::string &name, int poll_ms,
                                                         std::string *error) {
    std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    std::unique_ptr<Win32CommChannel> channel(new Win32CommChannel());
    channel->poll_ms_ = poll_ms;
    channel->port_ =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (channel->port_ == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + name + ": " + last_error_text("CreateFile");
        return nullptr;
    }
    SetupComm(channel->port_, 4096, 4096);
    DCB dcb;
    ZeroMemory(&dcb, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(channel->port_, &dcb)) {
        *error = "cannot configure " + name + ": " + last_error_text("GetCommState");
        return nullptr;
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(channel->port_, &dcb)) {
        *error = "cannot configure " + name + ": " + last_error_text("SetCommState");
        return nullptr;
    }
    if (!channel->set_read_timeout(0)) {
        *error = "cannot configure " + name + ": " + last_error_text("SetCommTimeouts");
        return nullptr;
    }
    PurgeComm(channel->port_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    return channel;
}

Win32CommChannel::~Win32CommChannel() {
    if (port_ != INVALID_HANDLE_VALUE)
        CloseHandle(port_);
}

bool Win32CommChannel::set_read_timeout(DWORD constant_ms) {
    if (poll_ms_ > 0)
        constant_ms = 0;
    if (constant_ms == read_constant_)
        return true;
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof(t));
    t.ReadIntervalTimeout = MAXDWORD;
    if (poll_ms_ == 0 && constant_ms > 0) {
        // Returns as soon as a byte is there, or after the constant with nothing.
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = constant_ms;
        t.WriteTotalTimeoutConstant = 5000;
    }
    if (!SetCommTimeouts(port_, &t))
        return false;
    read_constant_ = constant_ms;
    return true;
}

bool Win32CommChannel::write(const uint8_t *data, size_t length) {
    size_t done = 0;
    for (int errors_in_a_row = 0; done < length;) {
        DWORD put = 0;
        if (!WriteFile(port_, data + done, static_cast<DWORD>(length - done), &put, nullptr)) {
            DWORD errors = 0;
            if (device_gone(GetLastError()) || !ClearCommError(port_, &errors, nullptr) ||
                ++errors_in_a_row > 20)
                return false;
            continue; // a transfer error: the error state is cleared and the rest goes again
        }
        if (put == 0)
            return false; // the write timed out: nothing takes the bytes
        done += put;
        errors_in_a_row = 0;
    }
    return true;
}

long Win32CommChannel::read(uint8_t *buffer, size_t length, int timeout_ms) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD left = static_cast<DWORD>(timeout_ms) - (GetTickCount() - start);
        if (static_cast<int>(GetTickCount() - start) >= timeout_ms)
            left = 0;
        if (!set_read_timeout(left))
            return -1;
        DWORD got = 0;
        if (!ReadFile(port_, buffer, static_cast<DWORD>(length), &got, nullptr)) {
            DWORD errors = 0;
            if (device_gone(GetLastError()) || !ClearCommError(port_, &errors, nullptr))
                return -1;
            if (left == 0)
                return 0;
            continue; // the driver failed a read for a transfer error and recovers the pipe
        }
        if (got > 0 || left == 0)
            return static_cast<long>(got);
        if (poll_ms_ == 0)
            return 0; // the port's own time-out passed
        Sleep(static_cast<DWORD>(poll_ms_) < left ? static_cast<DWORD>(poll_ms_) : left);
    }
}

} // namespace station

#endif
