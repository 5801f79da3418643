#include <gtest/gtest.h>

#include "usbcomm_settings.h"

namespace {

USBCOMM_SETTINGS defaults() {
    USBCOMM_SETTINGS s;
    SettingsSetDefaults(&s);
    return s;
}

TEST(Settings, DefaultsWithNothingInstalled) {
    USBCOMM_SETTINGS s = defaults();
    EXPECT_EQ(s.VendorRequestTimeout, 5u);
    EXPECT_EQ(s.RxFifoBytes, 131072u);
    EXPECT_FALSE(s.ContinuousReadEnabled);
    EXPECT_EQ(SettingsLineStateLayout(&s), UsbCommLineStateNone);
}

TEST(Settings, RxFifoSizeIsInKiBComputedIn32Bits) {
    struct Case {
        uint32_t kib;
        uint32_t bytes;
    } cases[] = {{1, 1024}, {4, 4096}, {128, 131072}, {0, 0}, {0x400000, 0}, {0x400001, 1024}};
    for (const Case &c : cases) {
        USBCOMM_SETTINGS s = defaults();
        SettingsApplyDword(&s, UsbCommSettingRxFifoSize, c.kib);
        EXPECT_EQ(s.RxFifoBytes, c.bytes) << c.kib;
    }
}

TEST(Settings, SwitchesAreOnWhenNonZero) {
    USBCOMM_SETTINGS s = defaults();
    SettingsApplyDword(&s, UsbCommSettingUseContinuousRead, 2);
    EXPECT_TRUE(s.ContinuousReadEnabled);
    SettingsApplyDword(&s, UsbCommSettingUseContinuousRead, 0);
    EXPECT_FALSE(s.ContinuousReadEnabled);
    SettingsApplyDword(&s, UsbCommSettingVendorRequestTimeout, 0);
    EXPECT_EQ(s.VendorRequestTimeout, 0u);
}

TEST(Settings, LineStateLayoutVendorWinsOverCdc) {
    struct Case {
        uint32_t vendor, cdc;
        USBCOMM_LINE_STATE_LAYOUT layout;
    } cases[] = {
        {0, 0, UsbCommLineStateNone},
        {0, 1, UsbCommLineStateCdc},
        {1, 0, UsbCommLineStateVendor},
        {1, 1, UsbCommLineStateVendor},
    };
    for (const Case &c : cases) {
        USBCOMM_SETTINGS s = defaults();
        SettingsApplyDword(&s, UsbCommSettingVendorRequest, c.vendor);
        SettingsApplyDword(&s, UsbCommSettingCdcControlLineState, c.cdc);
        EXPECT_EQ(SettingsLineStateLayout(&s), c.layout) << c.vendor << c.cdc;
    }
}

} // namespace
