#include <gtest/gtest.h>

#include <array>

#include "usbcomm_line_state.h"

namespace {

struct Expect {
    bool send;
    uint16_t value, index;
};

void check(USBCOMM_LINE_STATE_LAYOUT layout, uint8_t out_ep, uint8_t in_ep, uint8_t iface, Expect prepare,
           Expect open, Expect close) {
    const USBCOMM_LINE_STATE_PHASE phases[] = {UsbCommLineStatePrepare, UsbCommLineStateOpen,
                                               UsbCommLineStateClose};
    const Expect expected[] = {prepare, open, close};
    for (int i = 0; i < 3; ++i) {
        USBCOMM_LINE_STATE_SETUP s = LineStateSetupFor(layout, phases[i], out_ep, in_ep, iface);
        EXPECT_EQ(s.Send, expected[i].send) << "phase " << i;
        if (s.Send) {
            EXPECT_EQ(s.Value, expected[i].value) << "phase " << i;
            EXPECT_EQ(s.Index, expected[i].index) << "phase " << i;
        }
    }
}

TEST(LineState, VendorLayoutNamesBulkEndpoints) {
    check(UsbCommLineStateVendor, 0x01, 0x81, 5, {true, 0x0000, 0}, {true, 0x0101, 0}, {true, 0x0100, 0});
    check(UsbCommLineStateVendor, 0x02, 0x83, 5, {true, 0x0000, 0}, {true, 0x0201, 0}, {true, 0x0300, 0});
}

TEST(LineState, CdcLayoutNamesInterface) {
    check(UsbCommLineStateCdc, 0x01, 0x81, 2, {false, 0, 0}, {true, 1, 2}, {true, 0, 2});
}

TEST(LineState, NoLayoutSendsNothing) {
    check(UsbCommLineStateNone, 0x01, 0x81, 2, {false, 0, 0}, {false, 0, 0}, {false, 0, 0});
}

TEST(LineState, SetupPacketBytes) {
    std::array<uint8_t, 8> packet{};
    LineStatePacket(1, 2, packet.data());
    EXPECT_EQ(packet, (std::array<uint8_t, 8>{0x21, 0x22, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));
    LineStatePacket(0x0201, 0x0100, packet.data());
    EXPECT_EQ(packet, (std::array<uint8_t, 8>{0x21, 0x22, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00}));
}

} // namespace
