// The four characters that open a serial number record written for this product. Product configuration: the
// build sets another value with -DTESTAGENT_SERIAL_PREFIX=XXXX.
#pragma once

#ifdef TESTAGENT_SERIAL_PREFIX
constexpr const char kSerialPrefix[] = TESTAGENT_SERIAL_PREFIX;
#else
constexpr const char kSerialPrefix[] = "QVSN";
#endif
constexpr unsigned kSerialPrefixSize = 4;
static_assert(sizeof(kSerialPrefix) == kSerialPrefixSize + 1, "the serial prefix is exactly four characters");
