// Where the persistent result record lives on the handset and how its bits are laid out. Shared by the agent,
// which writes the record, and the tools that read it off returned handsets; so it depends on nothing.
//
// The record is 20 bytes: a fail map (bytes 0-7), a tested map (bytes 8-15) and 4 reserved bytes. Each map is
// a 64-bit value stored most significant byte first, so bit b of a map starting at byte m lives in byte m + 7
// - b/8 at bit position b % 8. A set bit means "failed or not yet passed" (fail map) or "never tested"
// (tested map); an erased record (all 0xFF) therefore reads as "nothing tested, nothing passed".
#pragma once

#include <cstddef>
#include <cstdint>

namespace record_layout {

constexpr const char *kPartition = "/dev/block/mmcblk0p2";
constexpr long long kRecordOffset = 10485248;       // 0x9FFE00
constexpr long long kFirstRunFlagOffset = 10485750; // 0x9FFFF6
constexpr uint8_t kFirstRunFlagSet = 0xAA;
constexpr size_t kRecordSize = 20;
constexpr size_t kFailMapStart = 0;
constexpr size_t kTestedMapStart = 8;
constexpr size_t kReservedStart = 16;

// Test bits are the sub cmds 0 to 27. The three placeholder ids never reach the record.
constexpr int kHighestTestBit = 27;
constexpr uint32_t kTestBitsMask = 0x0FFFFFFFu;
constexpr uint32_t kNeverStoredBits = (1u << 13) | (1u << 18) | (1u << 19);
constexpr uint32_t kStorableBits = kTestBitsMask & ~kNeverStoredBits;

// Bits beyond the tests.
constexpr int kProximityCopyBitA = 33; // copies of the proximity and light sensor result (test 0x17)
constexpr int kProximityCopyBitB = 34;
constexpr int kCameraPairBit = 39; // passed only when both cameras (0x10 and 0x11) passed
constexpr int kProximityTest = 0x17;
constexpr int kCamera0Test = 0x10;
constexpr int kCamera1Test = 0x11;

// Overall verdict: the high nibble of byte 4 (fail map bits 28 to 31).
constexpr size_t kVerdictByte = 4;
constexpr uint8_t kVerdictAllPassed = 0x9;
constexpr uint8_t kVerdictNotAllPassed = 0x7;

constexpr size_t map_byte(size_t map_start, int bit) {
    return map_start + 7 - static_cast<size_t>(bit) / 8;
}
constexpr uint8_t map_mask(int bit) {
    return static_cast<uint8_t>(1u << (bit % 8));
}

inline bool map_bit(const uint8_t *record, size_t map_start, int bit) {
    return (record[map_byte(map_start, bit)] & map_mask(bit)) != 0;
}
inline void set_map_bit(uint8_t *record, size_t map_start, int bit, bool value) {
    if (value)
        record[map_byte(map_start, bit)] |= map_mask(bit);
    else
        record[map_byte(map_start, bit)] &= static_cast<uint8_t>(~map_mask(bit));
}

inline uint8_t verdict_nibble(const uint8_t *record) {
    return static_cast<uint8_t>(record[kVerdictByte] >> 4);
}

// Which features the handset model has: each property whose value is exactly "false" takes its test out of
// the verdict. Both sensor properties name the proximity test.
struct SupportProperty {
    const char *name;
    int bit;
};

inline constexpr SupportProperty kSupportProperties[] = {
    {"ro.device.support.version", 0x00},     {"ro.device.support.rf_cali", 0x14},
    {"ro.device.support.lcd", 0x08},         {"ro.device.support.vibrator", 0x06},
    {"ro.device.support.backlight", 0x01},   {"ro.device.support.phone_loopback", 0x02},
    {"ro.device.support.camera", 0x10},      {"ro.device.support.speaker", 0x09},
    {"ro.device.support.sd_card", 0x0C},     {"ro.device.support.rtc", 0x0B},
    {"ro.device.support.charger", 0x18},     {"ro.device.support.headset", 0x03},
    {"ro.device.support.sim", 0x1A},         {"ro.device.support.fm", 0x0F},
    {"ro.device.support.tp", 0x04},          {"ro.device.support.key", 0x05},
    {"ro.device.support.gsensor", 0x15},     {"ro.device.support.wifi", 0x19},
    {"ro.device.support.bt", 0x0E},          {"ro.device.support.Proximity", 0x17},
    {"ro.device.support.lightsensor", 0x17},
};
constexpr size_t kSupportPropertyCount = sizeof(kSupportProperties) / sizeof(kSupportProperties[0]);
constexpr uint32_t kSupportAll = kTestBitsMask;

} // namespace record_layout
