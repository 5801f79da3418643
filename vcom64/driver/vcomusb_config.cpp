// Reading the descriptors, selecting the configuration and choosing the data pipes.
//
// What a device sends is never trusted beyond the bytes that actually arrived: the configuration
// buffer is cut to them, and to the first descriptor whose length cannot be right, before any walk
// over it; interface numbers and pipe counts the bus reports back are checked against the room the
// driver made for them.
#include "kernel_api.h"

#include "vcomusb.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomdev_settings.h"
#include "vcomsvc.h"

namespace {

constexpr ULONG kConfigHeaderBytes = sizeof(USB_CONFIGURATION_DESCRIPTOR);
// Reads of the configuration descriptor; a device whose total keeps growing is given up on.
constexpr int kMaxConfigReads = 3;
constexpr ULONG kMaxPipes = 8;
constexpr ULONG kPipeTransferSize = 4096;

PVOID AllocateZeroed(SIZE_T Bytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, VCOM_POOL_TAG);
    if (block != NULL)
        RtlZeroMemory(block, Bytes);
    return block;
}

VOID FreeBlock(PVOID Block) {
    if (Block != NULL)
        ExFreePoolWithTag(Block, VCOM_POOL_TAG);
}

BOOLEAN UrbSucceeded(NTSTATUS Status, PURB Urb) {
    return NT_SUCCESS(Status) && USBD_SUCCESS(Urb->UrbHeader.Status);
}

// One get-descriptor-from-device into Buffer; *Received gets the bytes that arrived.
NTSTATUS ReadDescriptor(PVCOM_DEVICE_EXTENSION Ext, UCHAR Type, PVOID Buffer, ULONG Length, PULONG Received) {
    *Received = 0;
    auto *urb = static_cast<PURB>(AllocateZeroed(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, 0, 0, Buffer,
                                 NULL, Length, NULL);
    NTSTATUS status = VCOMUSB_SubmitPlain(Ext->LowerDeviceObject, urb);
    if (NT_SUCCESS(status) && !UrbSucceeded(status, urb))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        ULONG moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *Received = moved < Length ? moved : Length;
    }
    FreeBlock(urb);
    return status;
}

// Reads the whole first configuration descriptor into a buffer of its own total length.
NTSTATUS ReadConfiguration(PVCOM_DEVICE_EXTENSION Ext, PUSB_CONFIGURATION_DESCRIPTOR *Config) {
    *Config = NULL;
    ULONG size = kConfigHeaderBytes;
    for (int read = 0; read < kMaxConfigReads; ++read) {
        auto *buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateZeroed(size));
        if (buffer == NULL)
            return STATUS_NO_MEMORY;
        ULONG received = 0;
        NTSTATUS status = ReadDescriptor(Ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, size, &received);
        if (!NT_SUCCESS(status) || received < kConfigHeaderBytes) {
            FreeBlock(buffer);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        ULONG total = buffer->wTotalLength;
        if (total <= size) {
            if (VCOMUSB_BoundConfiguration(buffer, received) == 0) {
                FreeBlock(buffer);
                return STATUS_UNSUCCESSFUL;
            }
            *Config = buffer;
            return STATUS_SUCCESS;
        }
        FreeBlock(buffer);
        size = total;
    }
    return STATUS_UNSUCCESSFUL;
}

// The first bulk-in pipe of an interface copy, or none.
UCHAR FirstBulkIn(PUSBD_INTERFACE_INFORMATION Info) {
    for (ULONG j = 0; Info != NULL && j < Info->NumberOfPipes && j < VCOM_NO_PIPE; ++j) {
        if (Info->Pipes[j].PipeType == UsbdPipeTypeBulk &&
            USB_ENDPOINT_DIRECTION_IN(Info->Pipes[j].EndpointAddress))
            return static_cast<UCHAR>(j);
    }
    return VCOM_NO_PIPE;
}

VOID ForgetSelection(PVCOM_DEVICE_EXTENSION Ext) {
    VCOMUSB_FreeInterfaceInfo(Ext);
    Ext->BulkInPipe = VCOM_NO_PIPE;
    Ext->BulkOutPipe = VCOM_NO_PIPE;
    Ext->DataInterface = 0;
}

} // namespace

ULONG VCOMUSB_BoundConfiguration(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG Received) {
    if (Config == NULL || Received < kConfigHeaderBytes)
        return 0;
    const auto *bytes = reinterpret_cast<const UCHAR *>(Config);
    ULONG total = Config->wTotalLength < Received ? Config->wTotalLength : Received;
    ULONG offset = 0;
    while (offset + 2 <= total) {
        ULONG length = bytes[offset];
        if (length < 2 || length > total - offset)
            break;
        offset += length;
    }
    total = offset; // a stray byte or a descriptor that cannot be right ends the configuration
    if (total < kConfigHeaderBytes || Config->bLength < kConfigHeaderBytes ||
        Config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return 0;
    Config->wTotalLength = static_cast<USHORT>(total);
    return total;
}

NTSTATUS VCOMUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Config) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    ForgetSelection(ext);
    ext->LinkMode = VCOM_LINK_UNUSABLE; // until the selection shows otherwise
    if (Config == NULL)
        return STATUS_UNSUCCESSFUL;

    // The interfaces to select: an alternate setting with endpoints stands in for the entry before
    // it (its setting 0), any other setting is a new entry. One entry stays free as the end mark.
    USBD_INTERFACE_LIST_ENTRY list[VCOM_MAX_INTERFACES];
    RtlZeroMemory(list, sizeof(list));
    ULONG count = 0;
    PUCHAR position = reinterpret_cast<PUCHAR>(Config);
    for (;;) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(Config, position, -1, -1, -1, -1, -1);
        if (found == NULL)
            break;
        // The bounded configuration holds every descriptor whole, with a length of at least 2.
        position = reinterpret_cast<PUCHAR>(found) + (found->bLength >= 2 ? found->bLength : 2);
        if (found->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        if (found->bAlternateSetting != 0 && found->bNumEndpoints >= 1 && count > 0) {
            list[count - 1].InterfaceDescriptor = found;
            continue;
        }
        if (count + 1 >= VCOM_MAX_INTERFACES)
            return STATUS_UNSUCCESSFUL;
        list[count++].InterfaceDescriptor = found;
    }

    PURB urb = USBD_CreateConfigurationRequestEx(Config, list);
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    ULONG pipes = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (list[i].Interface == NULL) {
            ExFreePool(urb);
            return STATUS_NO_MEMORY;
        }
        pipes += list[i].InterfaceDescriptor->bNumEndpoints;
    }
    if (pipes > kMaxPipes) {
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A bus that holds transfers to the pipe's largest size must take the configured bulk-in size.
    ULONG transferSize = kPipeTransferSize;
    if (ext->Defaults.BulkInTransferSize > transferSize)
        transferSize = ext->Defaults.BulkInTransferSize;
    for (ULONG i = 0; i < count; ++i) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = list[i].InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        for (ULONG j = 0; j < descriptor->bNumEndpoints; ++j)
            info->Pipes[j].MaximumTransferSize = transferSize;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
    }

    NTSTATUS status = VCOMUSB_Submit(DeviceObject, urb);
    BOOLEAN selected = UrbSucceeded(status, urb);
    BOOLEAN anyBulkIn = FALSE;
    if (selected) {
        ULONG interfaces = Config->bNumInterfaces < count ? Config->bNumInterfaces : count;
        for (ULONG i = 0; i < interfaces; ++i) {
            PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            ULONG reserved = list[i].InterfaceDescriptor->bNumEndpoints;
            UCHAR number = info->InterfaceNumber;
            if (number >= VCOM_MAX_INTERFACES)
                continue; // no place to keep it, so none of its pipes can carry data
            SIZE_T bytes = GET_USBD_INTERFACE_SIZE(reserved);
            SIZE_T room =
                bytes > sizeof(USBD_INTERFACE_INFORMATION) ? bytes : sizeof(USBD_INTERFACE_INFORMATION);
            auto *copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroed(room));
            if (copy == NULL) {
                status = STATUS_NO_MEMORY;
                break;
            }
            RtlCopyMemory(copy, info, bytes);
            copy->Length = static_cast<USHORT>(bytes);
            if (copy->NumberOfPipes > reserved)
                copy->NumberOfPipes = reserved; // the bus cannot have filled more than the room given
            FreeBlock(ext->InterfaceInfo[number]);
            ext->InterfaceInfo[number] = copy;
            for (ULONG j = 0; j < copy->NumberOfPipes; ++j) {
                const USBD_PIPE_INFORMATION &pipe = copy->Pipes[j];
                if (pipe.PipeType != UsbdPipeTypeBulk)
                    continue;
                if (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)) {
                    anyBulkIn = TRUE;
                } else if (ext->BulkOutPipe == VCOM_NO_PIPE) {
                    // The packet size is that of the pipe the data goes out on.
                    ext->BulkOutPipe = static_cast<UCHAR>(j);
                    ext->DataInterface = number;
                    ext->BulkOutPacketSize = pipe.MaximumPacketSize;
                    if (pipe.MaximumPacketSize > ext->MaxPacketSize)
                        ext->MaxPacketSize = pipe.MaximumPacketSize;
                }
            }
        }
        // Both pipe indexes refer to the data interface, so the bulk-in pipe is taken from there.
        if (NT_SUCCESS(status) && ext->BulkOutPipe != VCOM_NO_PIPE)
            ext->BulkInPipe = FirstBulkIn(ext->InterfaceInfo[ext->DataInterface]);
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    ExFreePool(urb);

    if (NT_SUCCESS(status)) {
        BOOLEAN haveOut = ext->BulkOutPipe != VCOM_NO_PIPE;
        BOOLEAN haveIn = ext->BulkInPipe != VCOM_NO_PIPE;
        if (!haveOut && !anyBulkIn) {
            ext->LinkMode = VCOM_LINK_NO_PIPES;
        } else if (!haveOut || !haveIn) {
            ext->LinkMode = VCOM_LINK_UNUSABLE;
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ext->LinkMode = VCOM_LINK_BULK_PAIR;
            if (ext->BulkOutPacketSize == 0)
                status = STATUS_UNSUCCESSFUL;
            else
                VCOMDEV_FitBulkInSize(
                    ext, ext->InterfaceInfo[ext->DataInterface]->Pipes[ext->BulkInPipe].MaximumPacketSize);
        }
    }
    if (!NT_SUCCESS(status)) {
        ForgetSelection(ext);
        // The bus has taken the configuration: give it back rather than leave it half in use.
        if (selected)
            VCOMUSB_Unconfigure(DeviceObject);
    }
    return status;
}

NTSTATUS VCOMUSB_Unconfigure(PDEVICE_OBJECT DeviceObject) {
    auto *urb = static_cast<PURB>(AllocateZeroed(sizeof(struct _URB_SELECT_CONFIGURATION)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    NTSTATUS status = VCOMUSB_Submit(DeviceObject, urb);
    if (NT_SUCCESS(status) && !UrbSucceeded(status, urb))
        status = STATUS_UNSUCCESSFUL;
    FreeBlock(urb);
    return status;
}

NTSTATUS VCOMUSB_Configure(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    VCOMDEV_AssignFlags(ext, DF_PRESENT);
    FreeBlock(ext->ConfigDescriptor);
    ext->ConfigDescriptor = NULL;
    VCOMUSB_FreeInterfaceInfo(ext);

    RtlZeroMemory(&ext->DeviceDescriptor, sizeof(ext->DeviceDescriptor));
    ULONG received = 0;
    NTSTATUS status = ReadDescriptor(ext, USB_DEVICE_DESCRIPTOR_TYPE, &ext->DeviceDescriptor,
                                     sizeof(ext->DeviceDescriptor), &received);
    if (NT_SUCCESS(status) && (received == 0 || ext->DeviceDescriptor.bLength == 0))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        status = ReadConfiguration(ext, &ext->ConfigDescriptor);
    if (NT_SUCCESS(status))
        status = VCOMUSB_SelectConfiguration(DeviceObject, ext->ConfigDescriptor);
    if (!NT_SUCCESS(status)) {
        VCOMDEV_ClearFlags(ext, DF_PRESENT | DF_CONFIGURED | DF_STARTED);
        return status;
    }

    if (ext->ConfigDescriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) {
        auto *urb = static_cast<PURB>(AllocateZeroed(sizeof(struct _URB_CONTROL_FEATURE_REQUEST)));
        if (urb != NULL) {
            UsbBuildFeatureRequest(urb, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0,
                                   NULL);
            VCOMUSB_Submit(DeviceObject, urb); // a device that keeps the feature still works
            FreeBlock(urb);
        }
    }
    VCOMDEV_SetFlags(ext, DF_CONFIGURED);
    VCOMDEV_SetGone(ext, 0);
    ext->SurpriseStopped = 0;
    // The serial channel starts switched off; an open port switches it on again (restart).
    Usb_VendorRequest(ext, VCOM_CHANNEL_REQUEST, 0);
    ext->VendorEnabled = 0;
    StartInterruptService(DeviceObject);
    return STATUS_SUCCESS;
}
