// The serial control requests the port answers, with the buffer each needs and the checks and
// replies that need no framework.
#pragma once

#include <stdint.h>

typedef enum _USBCOMM_CONTROL_ACTION {
    UsbCommControlSetBaudRate,
    UsbCommControlSetQueueSize,
    UsbCommControlSetLineControl,
    UsbCommControlSetTimeouts,
    UsbCommControlGetTimeouts,
    UsbCommControlSetDtr,
    UsbCommControlClrDtr,
    UsbCommControlSetRts,
    UsbCommControlClrRts,
    UsbCommControlGetWaitMask,
    UsbCommControlSetWaitMask,
    UsbCommControlWaitOnMask,
    UsbCommControlPurge,
    UsbCommControlGetBaudRate,
    UsbCommControlGetLineControl,
    UsbCommControlGetChars,
    UsbCommControlSetChars,
    UsbCommControlGetHandFlow,
    UsbCommControlSetHandFlow,
    UsbCommControlGetModemStatus,
    UsbCommControlGetCommStatus,
    UsbCommControlGetProperties,
    UsbCommControlGetStats,
    UsbCommControlClearStats,
} USBCOMM_CONTROL_ACTION;

typedef struct _USBCOMM_CONTROL_ROW {
    uint32_t Code;
    USBCOMM_CONTROL_ACTION Action;
    uint32_t InputBytes;  // minimum input buffer; 0: none retrieved
    uint32_t OutputBytes; // minimum output buffer; 0: none retrieved
    uint32_t Information; // bytes reported on success
} USBCOMM_CONTROL_ROW;

// The row of a control code, or nullptr for one the port does not support.
const USBCOMM_CONTROL_ROW *FindControlRow(uint32_t Code);

// SET_TIMEOUTS refuses only all three read fields at MAXULONG.
bool ReadTimeoutsAcceptable(uint32_t Interval, uint32_t Multiplier, uint32_t Constant);
// SET_WAIT_MASK accepts the eleven defined event bits.
bool WaitMaskAcceptable(uint32_t Mask);

// Purge bits (the serial port interface's values) and whether a mask may be purged.
enum : uint32_t {
    USBCOMM_PURGE_TXABORT = 0x1,
    USBCOMM_PURGE_RXABORT = 0x2,
    USBCOMM_PURGE_TXCLEAR = 0x4,
    USBCOMM_PURGE_RXCLEAR = 0x8,
};
bool PurgeMaskAcceptable(uint32_t Mask);

// The events a pending wait reports for this mask and history: CTS goes with DSR (which the
// port never raises, so CTS is never reported); 0 means the wait goes on.
uint32_t WaitEventsToReport(uint32_t WaitMask, uint32_t History);

// The values GET_PROPERTIES reports (the rest of the 64-byte record is zero).
typedef struct _USBCOMM_PROPERTIES {
    uint16_t PacketLength;
    uint16_t PacketVersion;
    uint32_t ServiceMask;
    uint32_t MaxTxQueue;
    uint32_t MaxRxQueue;
    uint32_t MaxBaud;
    uint32_t ProvSubType;
    uint32_t ProvCapabilities;
    uint32_t SettableParams;
    uint32_t SettableBaud;
    uint32_t CurrentTxQueue;
    uint32_t CurrentRxQueue;
} USBCOMM_PROPERTIES;

USBCOMM_PROPERTIES PortProperties(uint32_t RingSize);
