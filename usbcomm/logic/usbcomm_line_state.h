// The line-state request (SET_CONTROL_LINE_STATE) in its two layouts, and when each is sent.
#pragma once

#include <stdint.h>

#include "usbcomm_settings.h"

inline constexpr uint8_t LineStateRequestType = 0x21; // host to device, class, interface
inline constexpr uint8_t LineStateRequest = 0x22;     // SET_CONTROL_LINE_STATE

typedef enum _USBCOMM_LINE_STATE_PHASE {
    UsbCommLineStatePrepare = 0, // the hardware is prepared
    UsbCommLineStateOpen,        // the port opens, or returns to D0 while open
    UsbCommLineStateClose,       // the port closes, or leaves D0 while open
} USBCOMM_LINE_STATE_PHASE;

typedef struct _USBCOMM_LINE_STATE_SETUP {
    bool Send; // FALSE: nothing goes to the device in this phase
    uint16_t Value;
    uint16_t Index;
} USBCOMM_LINE_STATE_SETUP;

// The vendor layout names the bulk endpoints in wValue; the CDC layout carries DTR in wValue and
// the interface in wIndex.
USBCOMM_LINE_STATE_SETUP LineStateSetupFor(USBCOMM_LINE_STATE_LAYOUT Layout, USBCOMM_LINE_STATE_PHASE Phase,
                                           uint8_t BulkOutAddress, uint8_t BulkInAddress,
                                           uint8_t InterfaceNumber);

// The 8-byte setup packet, little-endian, no data stage.
void LineStatePacket(uint16_t Value, uint16_t Index, uint8_t Packet[8]);
