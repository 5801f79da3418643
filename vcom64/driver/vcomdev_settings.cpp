#include "kernel_api.h"

#include "vcom_bulkin_size.h"
#include "vcom_driver.h"
#include "vcomdev_settings.h"
#include "vcomlog.h"
#include "vcomreg.h"

VOID VCOMDEV_ReadDeviceSettings(PVCOM_DEVICE_EXTENSION Ext, PDEVICE_OBJECT PhysicalDeviceObject) {
    HANDLE key = NULL;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"BulkInTransferSize");
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    ULONG infoLength = 0;
    if (NT_SUCCESS(VCOMREG_QueryValue(key, &valueName, &info, &infoLength))) {
        ULONG offset = info->DataOffset;
        ULONG length = info->DataLength;
        if (info->Type == REG_DWORD && length == sizeof(ULONG) && offset <= infoLength &&
            length <= infoLength - offset) {
            ULONG value = 0;
            RtlCopyMemory(&value, reinterpret_cast<const UCHAR *>(info) + offset, sizeof(value));
            ULONG size = VCOM_BulkInSizeFor(value, 0);
            if (size != value)
                VCOMLOG_Print(
                    "[Velmora] BulkInTransferSize %lu refused (%lu to %lu): %lu\n",
                    static_cast<unsigned long>(value), static_cast<unsigned long>(VCOM_BULKIN_SIZE_MIN),
                    static_cast<unsigned long>(VCOM_BULKIN_SIZE_MAX), static_cast<unsigned long>(size));
            Ext->Defaults.BulkInTransferSize = size;
        } else {
            VCOMLOG_Print("[Velmora] BulkInTransferSize is not a REG_DWORD: %lu\n",
                          static_cast<unsigned long>(VCOM_BULKIN_SIZE_DEFAULT));
            Ext->Defaults.BulkInTransferSize = VCOM_BULKIN_SIZE_DEFAULT;
        }
        ExFreePoolWithTag(info, VCOM_POOL_TAG);
    }
    ZwClose(key);
}

VOID VCOMDEV_FitBulkInSize(PVCOM_DEVICE_EXTENSION Ext, ULONG PacketSize) {
    ULONG size = Ext->Defaults.BulkInTransferSize;
    ULONG fitted = VCOM_BulkInSizeFor(size, PacketSize);
    if (fitted == size)
        return;
    VCOMLOG_Print("[Velmora] BulkInTransferSize %lu is not a multiple of the %lu-byte packets: %lu\n",
                  static_cast<unsigned long>(size), static_cast<unsigned long>(PacketSize),
                  static_cast<unsigned long>(fitted));
    Ext->Defaults.BulkInTransferSize = fitted;
}
