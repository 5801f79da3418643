// The size of brevicom's bulk-in transfers, a device setting: `BulkInTransferSize` (a number) in
// the device's hardware key, read when the device is added. Plain constants and one rule, shared
// by the driver, its installation check and the benchmark, so that none of them types the
// numbers again.
#pragma once

#include <stdint.h>

inline constexpr char VCOM_BULKIN_SIZE_VALUE_NAME[] = "BulkInTransferSize";
// The size without the setting, and what a refused setting falls back to.
inline constexpr uint32_t VCOM_BULKIN_SIZE_DEFAULT = 512;
inline constexpr uint32_t VCOM_BULKIN_SIZE_MIN = 512;
inline constexpr uint32_t VCOM_BULKIN_SIZE_MAX = 65536;
// The driver keeps one bulk-in transfer pending at a time, whatever its size.
inline constexpr uint32_t VCOM_BULKIN_PENDING = 1;

// The size a setting of Value gives on a bulk-in pipe of PacketSize bytes: Value when it lies in
// [MIN, MAX] and is a whole number of packets, else the default. PacketSize 0 (the pipe not yet
// known, as when the device is added) checks the range alone.
inline constexpr uint32_t VCOM_BulkInSizeFor(uint32_t Value, uint32_t PacketSize) {
    if (Value < VCOM_BULKIN_SIZE_MIN || Value > VCOM_BULKIN_SIZE_MAX)
        return VCOM_BULKIN_SIZE_DEFAULT;
    if (PacketSize != 0 && Value % PacketSize != 0)
        return VCOM_BULKIN_SIZE_DEFAULT;
    return Value;
}
