// Detection of the connect keyword in received data.
//
// Only the first ConnectMatchLength letters of "CONNECT" are compared, and only within one
// transfer: a keyword split across two transfers is not seen, and any word starting with the
// same three letters counts.
#pragma once

#include <stdint.h>

inline constexpr char ConnectKeyword[] = "CONNECT";
inline constexpr uint32_t ConnectMatchLength = 3;

// TRUE when the Remaining bytes at Data (the rest of the current transfer, Data[0] included)
// start with the first ConnectMatchLength letters of the keyword.
bool ConnectKeywordAt(const uint8_t *Data, uint32_t Remaining);
