// An input event as the handset's kernel hands it to this 32-bit program: 16 bytes, the time in two 32-bit
// words.
#pragma once

#include <cstdint>

struct input_event32 {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(input_event32) == 16, "the handset's input events are 16 bytes");

constexpr uint16_t kEvSyn = 0; // synchronisation: the end of one report
constexpr uint16_t kEvKey = 1;
constexpr uint16_t kEvAbs = 3;

// EVIOCGNAME(len): read the device's name into a buffer of len bytes.
constexpr unsigned long eviocgname(unsigned len) {
    return (2ul << 30) | (static_cast<unsigned long>(len & 0x3FFF) << 16) | ('E' << 8) | 0x06;
}
constexpr bool is_eviocgname(unsigned long request) {
    return (request & ~(0x3FFFul << 16)) == eviocgname(0);
}
constexpr unsigned eviocgname_len(unsigned long request) {
    return static_cast<unsigned>((request >> 16) & 0x3FFF);
}
