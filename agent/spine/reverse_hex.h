// Hexadecimal text as the handset's nodes and configuration write it: read from the last character backwards,
// stopping before an 'x' or 'X' (so "0x1ff3" and "1ff3" agree). Any character that is not a hexadecimal digit
// counts as digit 0, so a trailing newline shifts the value by one digit, as the readers of these nodes expect.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t reverse_hex_value(const char *text);
uint32_t reverse_hex_value_n(const char *text, size_t length);
