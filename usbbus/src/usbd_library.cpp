// The USBD library routines client drivers link against, over the bounded descriptor walk.
#include "usbbus/descriptor_walk.h"

namespace {

// Pool tag of the URBs built here ("USBD" in memory order).
constexpr ULONG kUsbdTag = (ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'B' << 16) | ((ULONG)'D' << 24);

// How many bytes the walk may cover: the configuration's own total. The caller's buffer holds
// that many bytes by the routines' contract; the total is never trusted beyond 64 KiB - 1 anyway.
ULONG ConfigSpan(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor) {
    if (ConfigurationDescriptor == nullptr) {
        return 0;
    }
    return ConfigurationDescriptor->wTotalLength;
}

// Offset of Position inside [Base, Base + Length), or Length when it lies outside.
ULONG OffsetOf(const void *Base, ULONG Length, const void *Position) {
    ULONG_PTR base = (ULONG_PTR)Base;
    ULONG_PTR pos = (ULONG_PTR)Position;
    if (pos < base || pos - base >= Length) {
        return Length;
    }
    return (ULONG)(pos - base);
}

} // namespace

extern "C" PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                    PVOID StartPosition, LONG InterfaceNumber, LONG AlternateSetting,
                                    LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    ULONG length = ConfigSpan(ConfigurationDescriptor);
    const UCHAR *base = (const UCHAR *)ConfigurationDescriptor;
    ULONG start = OffsetOf(base, length, StartPosition);
    if (start >= length) {
        return nullptr;
    }
    ULONG found = UsbDescFindInterface(base, length, start, InterfaceNumber, AlternateSetting, InterfaceClass,
                                       InterfaceSubClass, InterfaceProtocol);
    if (found >= length) {
        return nullptr;
    }
    return (PUSB_INTERFACE_DESCRIPTOR)(base + found);
}

extern "C" PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                        PVOID StartPosition, LONG DescriptorType) {
    const UCHAR *base = (const UCHAR *)DescriptorBuffer;
    if (base == nullptr) {
        return nullptr;
    }
    ULONG start = OffsetOf(base, TotalLength, StartPosition);
    if (start >= TotalLength) {
        return nullptr;
    }
    ULONG found = UsbDescFind(base, TotalLength, start, DescriptorType);
    if (found >= TotalLength) {
        return nullptr;
    }
    return (PUSB_COMMON_DESCRIPTOR)(base + found);
}

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        return nullptr;
    }
    // The URB: the select-configuration header, then one interface information block per entry,
    // each with room for the pipes its descriptor declares.
    ULONG_PTR size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    ULONG entries = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; entry++) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        entries++;
    }
    if (entries == 0) {
        return nullptr;
    }
    // The header keeps the length in 16 bits: a request that does not fit cannot be described.
    if (size > 0xFFFF) {
        return nullptr;
    }
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag);
    if (urb == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, (USHORT)size, ConfigurationDescriptor);

    PUCHAR cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; entry++) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)cursor;
        ULONG pipes = descriptor->bNumEndpoints;
        info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG i = 0; i < pipes; i++) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        entry->Interface = info;
        cursor += info->Length;
    }
    return urb;
}

extern "C" USBD_STATUS USBD_ValidateConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc,
                                                            ULONG BufferLength, USHORT Level, PUCHAR *Offset,
                                                            ULONG Tag) {
    (void)Level;
    (void)Tag;
    ULONG fault = UsbDescFirstFault((const UCHAR *)ConfigDesc, BufferLength);
    if (fault == USBDESC_NO_FAULT) {
        return USBD_STATUS_SUCCESS;
    }
    if (Offset != nullptr) {
        *Offset = ConfigDesc == nullptr ? nullptr : (PUCHAR)ConfigDesc + fault;
    }
    return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
}
