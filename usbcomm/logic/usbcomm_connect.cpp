#include "usbcomm_connect.h"

#include "usbcomm_events.h"

bool ConnectKeywordAt(const uint8_t *Data, uint32_t Remaining) {
    if (Remaining < ConnectMatchLength || Data[0] != (uint8_t)ConnectKeyword[0]) {
        return false;
    }
    for (uint32_t i = 1; i < ConnectMatchLength; ++i) {
        if (Data[i] != (uint8_t)ConnectKeyword[i]) {
            return false;
        }
    }
    return true;
}

USBCOMM_CONNECT_STATE ConnectStateAtOpen(void) {
    USBCOMM_CONNECT_STATE state = {USBCOMM_MSR_CTS | USBCOMM_MSR_DSR, false, false};
    return state;
}

void ConnectKeywordSeen(USBCOMM_CONNECT_STATE *State) {
    State->Connected = true;
    State->ConnectChanged = true;
}

void ConnectApplyChange(USBCOMM_CONNECT_STATE *State) {
    if (!State->ConnectChanged) {
        return;
    }
    State->ConnectChanged = false;
    if (State->Connected) {
        State->ModemStatus |= USBCOMM_MSR_DCD;
    } else {
        State->ModemStatus &= ~(uint32_t)USBCOMM_MSR_DCD;
    }
}

void ConnectSetDtr(USBCOMM_CONNECT_STATE *State) {
    if (State->Connected) {
        State->ModemStatus |= USBCOMM_MSR_DSR;
    }
}

uint32_t ConnectClearDtr(USBCOMM_CONNECT_STATE *State, uint32_t WaitMask) {
    State->ModemStatus &= ~(uint32_t)(USBCOMM_MSR_DSR | USBCOMM_MSR_DCD);
    State->Connected = false;
    State->ConnectChanged = true;
    ConnectApplyChange(State);
    return (WaitMask & USBCOMM_EV_RLSD) != 0 ? (uint32_t)USBCOMM_EV_RLSD : 0u;
}
