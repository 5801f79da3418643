#include <gtest/gtest.h>

#include "usbcomm_accepted.h"

namespace {

TEST(AcceptedDevices, SevenPairsThenTerminator) {
    for (uint32_t i = 0; i < AcceptedDeviceCount; ++i) {
        EXPECT_NE(AcceptedDevices[i] & 0xFFFF, 0u) << i;
        EXPECT_TRUE(IsAcceptedDevice(AcceptedDevices, (uint16_t)(AcceptedDevices[i] & 0xFFFF),
                                     (uint16_t)(AcceptedDevices[i] >> 16)))
            << i;
    }
    EXPECT_EQ(AcceptedDevices[AcceptedDeviceCount], 0u);
}

TEST(AcceptedDevices, VendorInLowHalfProductInHighHalf) {
    EXPECT_EQ(AcceptedDeviceEntry(0x1234, 0xABCD), 0xABCD1234u);
    EXPECT_EQ(AcceptedDevices[0], AcceptedDeviceEntry(HandsetVendorId, HandsetSerialProductId));
}

TEST(AcceptedDevices, BothIdsMustMatchOneEntry) {
    struct Case {
        uint16_t vid, pid;
        bool accepted;
    } cases[] = {
        {HandsetVendorId, HandsetSerialProductId, true},
        {FixtureVendorId, FixtureSerialDualProductId, true},
        {HandsetVendorId, 0x0999, false},                 // accepted vendor, other product
        {FixtureVendorId, HandsetSerialProductId, false}, // ids from two different entries
        {0x0000, 0x0000, false},                          // the terminator is no entry
        {0x0000, HandsetSerialProductId, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsAcceptedDevice(AcceptedDevices, c.vid, c.pid), c.accepted)
            << std::hex << c.vid << ":" << c.pid;
    }
}

TEST(AcceptedDevices, WalkStopsAtTerminator) {
    const uint32_t list[] = {AcceptedDeviceEntry(0x1111, 1), 0, AcceptedDeviceEntry(0x2222, 2)};
    EXPECT_TRUE(IsAcceptedDevice(list, 0x1111, 1));
    EXPECT_FALSE(IsAcceptedDevice(list, 0x2222, 2));
}

} // namespace
