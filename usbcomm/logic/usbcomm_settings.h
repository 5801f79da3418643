// The per-device settings read from the device's hardware key, with their defaults.
//
// The framework layer opens the key and queries the values in the order of
// USBCOMM_DWORD_SETTING; each value it could read is applied here, each value it could not read
// leaves the setting as it was.
#pragma once

#include <stdint.h>

inline constexpr uint32_t DefaultVendorRequestTimeoutSeconds = 5;
inline constexpr uint32_t DefaultRxFifoKiB = 128;
inline constexpr uint32_t DefaultRxFifoBytes = DefaultRxFifoKiB * 1024; // 131072
// The baud rate an open reports until the station sets one. The link is USB: no rate reaches the
// handset, so the value only answers IOCTL_SERIAL_GET_BAUD_RATE. It is 2048 as the port has always
// reported it after an open, kept so that stations comparing it, and their logs, stay the same.
inline constexpr uint32_t OpenBaudRate = 0x800;
// Names are formatted into counted strings of this many characters (no terminator needed), so a
// port name of up to MaxPortNameChars fits the link name "\DosDevices\" + name.
inline constexpr uint32_t NameBufferChars = 128;
inline constexpr uint32_t LinkPrefixChars = 12;
inline constexpr uint32_t MaxPortNameChars = NameBufferChars - LinkPrefixChars;

// The REG_DWORD values, in the order they are queried.
typedef enum _USBCOMM_DWORD_SETTING {
    UsbCommSettingVendorRequestTimeout = 0, // "VendorRequestTimeoutValue", seconds, 0: no time-out
    UsbCommSettingVendorRequest,            // "NorvaneVendorRequest", non-zero: vendor line-state layout
    UsbCommSettingCdcControlLineState,      // "CdcControlLineState", non-zero: CDC line-state layout
    UsbCommSettingUseContinuousRead, // "UseContinuousRead", non-zero: the framework's continuous reader
    UsbCommSettingRxFifoSize,        // "RxFifoSize", receive ring size in KiB
    UsbCommSettingCount
} USBCOMM_DWORD_SETTING;

typedef struct _USBCOMM_SETTINGS {
    uint32_t VendorRequestTimeout; // seconds
    uint32_t RxFifoBytes;
    bool VendorRequestEnabled;
    bool CdcLineStateEnabled;
    bool ContinuousReadEnabled;
} USBCOMM_SETTINGS;

// Which line-state request layout the settings select.
typedef enum _USBCOMM_LINE_STATE_LAYOUT {
    UsbCommLineStateNone = 0,
    UsbCommLineStateVendor,
    UsbCommLineStateCdc,
} USBCOMM_LINE_STATE_LAYOUT;

void SettingsSetDefaults(USBCOMM_SETTINGS *Settings);
void SettingsApplyDword(USBCOMM_SETTINGS *Settings, USBCOMM_DWORD_SETTING Which, uint32_t Value);
// The vendor layout wins when both switches are on.
USBCOMM_LINE_STATE_LAYOUT SettingsLineStateLayout(const USBCOMM_SETTINGS *Settings);
