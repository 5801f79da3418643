// The connect handshake: detection of the connect keyword in received data, and the emulated
// modem lines (carrier detect, data set ready) that it and the application's DTR requests drive.
//
// Only the first ConnectMatchLength letters of "CONNECT" are compared, and only within one
// transfer: a keyword split across two transfers is not seen, and any word starting with the
// same three letters counts.
#pragma once

#include <stdint.h>

inline constexpr char ConnectKeyword[] = "CONNECT";
inline constexpr uint32_t ConnectMatchLength = 3;

// Modem status bits, with the values of the serial port interface (the framework layer checks).
enum : uint32_t {
    USBCOMM_MSR_CTS = 0x10,
    USBCOMM_MSR_DSR = 0x20,
    USBCOMM_MSR_DCD = 0x80,
};

// TRUE when the Remaining bytes at Data (the rest of the current transfer, Data[0] included)
// start with the first ConnectMatchLength letters of the keyword.
bool ConnectKeywordAt(const uint8_t *Data, uint32_t Remaining);

// The lines an application reads with the modem status, and the connect state behind them.
// Connected follows the keyword and DTR at once; carrier detect in ModemStatus follows it only
// when the change is applied (ConnectChanged), at the next poll tick or at once on DTR drop.
typedef struct _USBCOMM_CONNECT_STATE {
    uint32_t ModemStatus;
    bool Connected;
    bool ConnectChanged;
} USBCOMM_CONNECT_STATE;

// After every open: CTS and DSR on, not connected.
USBCOMM_CONNECT_STATE ConnectStateAtOpen(void);
// The keyword was seen in received data.
void ConnectKeywordSeen(USBCOMM_CONNECT_STATE *State);
// Carrier detect takes the connect state, once per change; no event is raised for it.
void ConnectApplyChange(USBCOMM_CONNECT_STATE *State);
// DTR raised: DSR comes back only while connected.
void ConnectSetDtr(USBCOMM_CONNECT_STATE *State);
// DTR dropped: the call hangs up at once (DSR and carrier detect off). Returns the events to
// note: USBCOMM_EV_RLSD when WaitMask watches carrier detect, else none.
uint32_t ConnectClearDtr(USBCOMM_CONNECT_STATE *State, uint32_t WaitMask);
