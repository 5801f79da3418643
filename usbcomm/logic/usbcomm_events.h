// The serial events this driver raises, with the values of the serial port interface, so that
// the logic needs no platform header. The framework layer checks that they match the platform's.
#pragma once

#include <stdint.h>

enum : uint32_t {
    USBCOMM_EV_RXCHAR = 0x0001,  // a transfer of at least one byte was received
    USBCOMM_EV_RXFLAG = 0x0002,  // a received byte equals the event character
    USBCOMM_EV_TXEMPTY = 0x0004, // the write queue ran empty
    USBCOMM_EV_CTS = 0x0008,
    USBCOMM_EV_DSR = 0x0010,
    USBCOMM_EV_RLSD = 0x0020,     // DTR dropped while a wait watches carrier detect
    USBCOMM_EV_RX80FULL = 0x0400, // the receive ring is 80 % full or more
};

// Fill levels (percent of the ring's storage) that reception acts on.
enum : uint32_t {
    USBCOMM_RX80FULL_PERCENT = 80,   // raise USBCOMM_EV_RX80FULL at or above this
    USBCOMM_READ_PAUSE_PERCENT = 50, // bulk-request reception pauses at or above this
};
