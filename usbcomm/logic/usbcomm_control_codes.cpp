#include "usbcomm_control_codes.h"

#include "usbcomm_events.h"

namespace {

// Serial control codes: device type 0x1B, buffered, any access; the function number in bits 2..13.
constexpr uint32_t SerialCode(uint32_t function) {
    return 0x001B0000u | (function << 2);
}

const USBCOMM_CONTROL_ROW kRows[] = {
    {SerialCode(1), UsbCommControlSetBaudRate, 4, 0, 0},
    {SerialCode(2), UsbCommControlSetQueueSize, 8, 0, 0},
    {SerialCode(3), UsbCommControlSetLineControl, 3, 0, 0},
    {SerialCode(7), UsbCommControlSetTimeouts, 20, 0, 0},
    {SerialCode(8), UsbCommControlGetTimeouts, 0, 20, 20},
    {SerialCode(9), UsbCommControlSetDtr, 0, 0, 0},
    {SerialCode(10), UsbCommControlClrDtr, 0, 0, 0},
    {SerialCode(12), UsbCommControlSetRts, 0, 0, 0},
    {SerialCode(13), UsbCommControlClrRts, 0, 0, 0},
    {SerialCode(16), UsbCommControlGetWaitMask, 0, 4, 4},
    {SerialCode(17), UsbCommControlSetWaitMask, 4, 0, 0},
    {SerialCode(18), UsbCommControlWaitOnMask, 0, 4, 4},
    {SerialCode(19), UsbCommControlPurge, 4, 0, 0},
    {SerialCode(20), UsbCommControlGetBaudRate, 0, 4, 4},
    {SerialCode(21), UsbCommControlGetLineControl, 0, 3, 3},
    {SerialCode(22), UsbCommControlGetChars, 0, 6, 6},
    {SerialCode(23), UsbCommControlSetChars, 6, 0, 0},
    {SerialCode(24), UsbCommControlGetHandFlow, 0, 16, 16},
    {SerialCode(25), UsbCommControlSetHandFlow, 16, 0, 0},
    {SerialCode(26), UsbCommControlGetModemStatus, 0, 4, 4},
    {SerialCode(27), UsbCommControlGetCommStatus, 0, 20, 20},
    {SerialCode(29), UsbCommControlGetProperties, 0, 64, 64},
    {SerialCode(35), UsbCommControlGetStats, 0, 24, 24},
    {SerialCode(36), UsbCommControlClearStats, 0, 0, 0},
};

} // namespace

const USBCOMM_CONTROL_ROW *FindControlRow(uint32_t Code) {
    for (const USBCOMM_CONTROL_ROW &row : kRows) {
        if (row.Code == Code) {
            return &row;
        }
    }
    return nullptr;
}

bool ReadTimeoutsAcceptable(uint32_t Interval, uint32_t Multiplier, uint32_t Constant) {
    return !(Interval == 0xFFFFFFFFu && Multiplier == 0xFFFFFFFFu && Constant == 0xFFFFFFFFu);
}

bool WaitMaskAcceptable(uint32_t Mask) {
    return (Mask & ~0x7FFu) == 0;
}

bool PurgeMaskAcceptable(uint32_t Mask) {
    return Mask != 0 && (Mask & ~0xFu) == 0;
}

uint32_t WaitEventsToReport(uint32_t WaitMask, uint32_t History) {
    uint32_t events = WaitMask & History;
    if (events & USBCOMM_EV_DSR) {
        events |= USBCOMM_EV_CTS;
    } else {
        events &= ~(uint32_t)USBCOMM_EV_CTS;
    }
    return events;
}

USBCOMM_PROPERTIES PortProperties(uint32_t RingSize) {
    USBCOMM_PROPERTIES p = {};
    p.PacketLength = 64;
    p.PacketVersion = 2;
    p.ServiceMask = 0x1; // serial communications
    p.MaxRxQueue = RingSize;
    p.MaxBaud = 0x10000000;      // user-defined rates
    p.ProvSubType = 0x1;         // RS-232
    p.ProvCapabilities = 0x40;   // total time-outs
    p.SettableParams = 0x2;      // baud rate
    p.SettableBaud = 0x1007FFFB; // user-defined and every listed rate from 75 to 57600 but 134.5
    p.CurrentRxQueue = RingSize;
    return p;
}
