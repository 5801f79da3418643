// The serial control codes by name: `ioctl GET_BAUD_RATE` sends IOCTL_SERIAL_GET_BAUD_RATE.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace winsim {

struct SerialIoctl {
    const char *name; // without the IOCTL_SERIAL_ prefix
    uint32_t code;
};

const std::vector<SerialIoctl> &serial_ioctls();
// Accepts the short name ("SET_TIMEOUTS") or the full one ("IOCTL_SERIAL_SET_TIMEOUTS").
std::optional<uint32_t> serial_ioctl_code(std::string_view name);

} // namespace winsim
