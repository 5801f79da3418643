#include "usbcomm_line_state.h"

USBCOMM_LINE_STATE_SETUP LineStateSetupFor(USBCOMM_LINE_STATE_LAYOUT Layout, USBCOMM_LINE_STATE_PHASE Phase,
                                           uint8_t BulkOutAddress, uint8_t BulkInAddress,
                                           uint8_t InterfaceNumber) {
    USBCOMM_LINE_STATE_SETUP setup = {false, 0, 0};
    switch (Layout) {
    case UsbCommLineStateVendor:
        setup.Send = true;
        if (Phase == UsbCommLineStateOpen) {
            setup.Value = (uint16_t)((BulkOutAddress << 8) | 1);
        } else if (Phase == UsbCommLineStateClose) {
            setup.Value = (uint16_t)((BulkInAddress & 0x7F) << 8);
        }
        break;
    case UsbCommLineStateCdc:
        if (Phase != UsbCommLineStatePrepare) {
            setup.Send = true;
            setup.Value = Phase == UsbCommLineStateOpen ? 1 : 0;
            setup.Index = InterfaceNumber;
        }
        break;
    case UsbCommLineStateNone:
        break;
    }
    return setup;
}

void LineStatePacket(uint16_t Value, uint16_t Index, uint8_t Packet[8]) {
    Packet[0] = LineStateRequestType;
    Packet[1] = LineStateRequest;
    Packet[2] = (uint8_t)(Value & 0xFF);
    Packet[3] = (uint8_t)(Value >> 8);
    Packet[4] = (uint8_t)(Index & 0xFF);
    Packet[5] = (uint8_t)(Index >> 8);
    Packet[6] = 0;
    Packet[7] = 0;
}
