#include "serial_ioctls.h"

namespace winsim {

namespace {

// Device type FILE_DEVICE_SERIAL_PORT, buffered transfer, any access: only the function differs.
constexpr uint32_t serial_code(uint32_t function) {
    return (0x1Bu << 16) | (function << 2);
}

} // namespace

const std::vector<SerialIoctl> &serial_ioctls() {
    static const std::vector<SerialIoctl> table = {
        {"SET_BAUD_RATE", serial_code(1)},
        {"SET_QUEUE_SIZE", serial_code(2)},
        {"SET_LINE_CONTROL", serial_code(3)},
        {"SET_BREAK_ON", serial_code(4)},
        {"SET_BREAK_OFF", serial_code(5)},
        {"IMMEDIATE_CHAR", serial_code(6)},
        {"SET_TIMEOUTS", serial_code(7)},
        {"GET_TIMEOUTS", serial_code(8)},
        {"SET_DTR", serial_code(9)},
        {"CLR_DTR", serial_code(10)},
        {"RESET_DEVICE", serial_code(11)},
        {"SET_RTS", serial_code(12)},
        {"CLR_RTS", serial_code(13)},
        {"SET_XOFF", serial_code(14)},
        {"SET_XON", serial_code(15)},
        {"GET_WAIT_MASK", serial_code(16)},
        {"SET_WAIT_MASK", serial_code(17)},
        {"WAIT_ON_MASK", serial_code(18)},
        {"PURGE", serial_code(19)},
        {"GET_BAUD_RATE", serial_code(20)},
        {"GET_LINE_CONTROL", serial_code(21)},
        {"GET_CHARS", serial_code(22)},
        {"SET_CHARS", serial_code(23)},
        {"GET_HANDFLOW", serial_code(24)},
        {"SET_HANDFLOW", serial_code(25)},
        {"GET_MODEMSTATUS", serial_code(26)},
        {"GET_COMMSTATUS", serial_code(27)},
        {"XOFF_COUNTER", serial_code(28)},
        {"GET_PROPERTIES", serial_code(29)},
        {"GET_DTRRTS", serial_code(30)},
        {"LSRMST_INSERT", serial_code(31)},
        {"CONFIG_SIZE", serial_code(32)},
        {"GET_COMMCONFIG", serial_code(33)},
        {"SET_COMMCONFIG", serial_code(34)},
        {"GET_STATS", serial_code(35)},
        {"CLEAR_STATS", serial_code(36)},
        {"GET_MODEM_CONTROL", serial_code(37)},
        {"SET_MODEM_CONTROL", serial_code(38)},
        {"SET_FIFO_CONTROL", serial_code(39)},
    };
    return table;
}

std::optional<uint32_t> serial_ioctl_code(std::string_view name) {
    constexpr std::string_view prefix = "IOCTL_SERIAL_";
    if (name.substr(0, prefix.size()) == prefix) {
        name.remove_prefix(prefix.size());
    }
    for (const SerialIoctl &entry : serial_ioctls()) {
        if (name == entry.name) {
            return entry.code;
        }
    }
    return std::nullopt;
}

} // namespace winsim
