// Per-device settings from the device's hardware key.
#include "usbcomm_ops.h"

#include "usbcomm_settings.h"

namespace {

// Value names in the order they are queried (USBCOMM_DWORD_SETTING).
const PCWSTR DwordSettingNames[UsbCommSettingCount] = {
    L"VendorRequestTimeoutValue", L"NorvaneVendorRequest", L"CdcControlLineState",
    L"UseContinuousRead",         L"RxFifoSize",
};

NTSTATUS OpenHardwareKey(PUSBCOMM_DEVICE_CONTEXT Context, WDFKEY *Key) {
    return WdfDeviceOpenRegistryKey(Context->Device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                    WDF_NO_OBJECT_ATTRIBUTES, Key);
}

} // namespace

void ReadDeviceSettings(PUSBCOMM_DEVICE_CONTEXT Context) {
    USBCOMM_SETTINGS settings;
    SettingsSetDefaults(&settings);

    WDFKEY key = NULL;
    if (NT_SUCCESS(OpenHardwareKey(Context, &key))) {
        for (int which = 0; which < UsbCommSettingCount; ++which) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, DwordSettingNames[which]);
            ULONG value = 0;
            // A value that is missing or of another type leaves its setting as it was.
            if (NT_SUCCESS(WdfRegistryQueryULong(key, &name, &value))) {
                SettingsApplyDword(&settings, (USBCOMM_DWORD_SETTING)which, value);
            }
        }
        WdfRegistryClose(key);
    }

    Context->VendorRequestTimeout = settings.VendorRequestTimeout;
    Context->RxFifoBytes = settings.RxFifoBytes;
    Context->VendorRequestEnabled = settings.VendorRequestEnabled;
    Context->CdcLineStateEnabled = settings.CdcLineStateEnabled;
    Context->ContinuousReadEnabled = settings.ContinuousReadEnabled;
    ChooseLineStateHooks(Context);
}

NTSTATUS ReadPortName(PUSBCOMM_DEVICE_CONTEXT Context, PUNICODE_STRING Name) {
    WDFKEY key = NULL;
    NTSTATUS status = OpenHardwareKey(Context, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"PortName");
    status = WdfRegistryQueryUnicodeString(key, &valueName, NULL, Name);
    WdfRegistryClose(key);
    return status;
}
