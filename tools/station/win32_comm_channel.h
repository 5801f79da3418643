// The station link on Windows: a COM port through the Win32 comm API, as a factory's own station program
// uses it. The port is opened without overlapped I/O and set to 115200 8N1 with DTR and RTS on; a read waits
// for its first byte up to the link's time-out and returns what has arrived (the comm API's documented
// "interval MAXDWORD, multiplier MAXDWORD, constant T" time-outs). With a poll interval instead, every read
// returns at once and the channel polls: for a port whose driver host cannot let a time-out expire (Wine).
#pragma once

#ifdef _WIN32

#include "station_link.h"

#include <memory>
#include <string>
#include <windows.h>

namespace station {

class Win32CommChannel : public Channel {
  public:
    // "COM7" or "\\.\COM7"; poll_ms 0 for ordinary time-outs. Nothing on failure, with the reason.
    static std::unique_ptr<Win32CommChannel> open(const std::string &name, int poll_ms, std::string *error);
    ~Win32CommChannel() override;
    bool write(const uint8_t *data, size_t length) override;
    long read(uint8_t *buffer, size_t length, int timeout_ms) override;

  private:
    Win32CommChannel() = default;
    bool set_read_timeout(DWORD constant_ms);
    HANDLE port_ = INVALID_HANDLE_VALUE;
    int poll_ms_ = 0;
    DWORD read_constant_ = 0xFFFFFFFF; // the read time-out the port holds now
};

} // namespace station

#endif
