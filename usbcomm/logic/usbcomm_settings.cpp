#include "usbcomm_settings.h"

void SettingsSetDefaults(USBCOMM_SETTINGS *Settings) {
    Settings->VendorRequestTimeout = DefaultVendorRequestTimeoutSeconds;
    Settings->RxFifoBytes = DefaultRxFifoBytes;
    Settings->VendorRequestEnabled = false;
    Settings->CdcLineStateEnabled = false;
    Settings->ContinuousReadEnabled = false;
}

void SettingsApplyDword(USBCOMM_SETTINGS *Settings, USBCOMM_DWORD_SETTING Which, uint32_t Value) {
    switch (Which) {
    case UsbCommSettingVendorRequestTimeout:
        Settings->VendorRequestTimeout = Value;
        break;
    case UsbCommSettingVendorRequest:
        Settings->VendorRequestEnabled = Value != 0;
        break;
    case UsbCommSettingCdcControlLineState:
        Settings->CdcLineStateEnabled = Value != 0;
        break;
    case UsbCommSettingUseContinuousRead:
        Settings->ContinuousReadEnabled = Value != 0;
        break;
    case UsbCommSettingRxFifoSize:
        // Installed configuration, taken as it stands: the product is computed in 32 bits, and a
        // size that comes out as 0 makes the ring's allocation, and so the device add, fail.
        Settings->RxFifoBytes = Value * 1024u;
        break;
    case UsbCommSettingCount:
        break;
    }
}

USBCOMM_LINE_STATE_LAYOUT SettingsLineStateLayout(const USBCOMM_SETTINGS *Settings) {
    if (Settings->VendorRequestEnabled) {
        return UsbCommLineStateVendor;
    }
    if (Settings->CdcLineStateEnabled) {
        return UsbCommLineStateCdc;
    }
    return UsbCommLineStateNone;
}
