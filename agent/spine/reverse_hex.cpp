#include "reverse_hex.h"

#include <cstring>

namespace {

uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint32_t>(c - 'A' + 10);
    return 0;
}

} // namespace

uint32_t reverse_hex_value_n(const char *text, size_t length) {
    if (text == nullptr)
        return 0;
    uint32_t value = 0;
    unsigned shift = 0;
    for (size_t i = length; i > 0; --i, shift += 4) {
        char c = text[i - 1];
        if (c == 'x' || c == 'X')
            break;
        if (shift < 32)
            value += digit_value(c) << shift; // digits beyond 32 bits fall off, as in 32-bit arithmetic
    }
    return value;
}

uint32_t reverse_hex_value(const char *text) {
    return text == nullptr ? 0 : reverse_hex_value_n(text, std::strlen(text));
}
