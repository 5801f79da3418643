// USB targets: the device with its descriptors and configuration, its interfaces and pipes,
// control transfers, and the formatting of bulk and interrupt transfers.
#include "fx_internal.h"

static FxUsbDevice *FxUsbDeviceFromHandle(WDFUSBDEVICE Handle, const char *Api) {
    return (FxUsbDevice *)FxObjectFromHandle(Handle, FxTypeUsbDevice, Api);
}

static FxUsbPipe *FxUsbPipeFromHandle(WDFUSBPIPE Handle, const char *Api) {
    return (FxUsbPipe *)FxObjectFromHandle(Handle, FxTypeUsbPipe, Api);
}

static FxUsbInterface *FxUsbInterfaceFromHandle(WDFUSBINTERFACE Handle, const char *Api) {
    return (FxUsbInterface *)FxObjectFromHandle(Handle, FxTypeUsbInterface, Api);
}

static VOID FxUsbTargetDispose(FxObject *Object) {
    FxIoTarget *target = (FxIoTarget *)Object;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        FxIoTargetStopInternal(target, WdfIoTargetCancelSentIo, WdfIoTargetDeleted);
    } else {
        FxWriteLong(&target->State, WdfIoTargetDeleted);
    }
    if (target->Reader != NULL) {
        FxUsbReaderDispose(target->Reader);
        target->Reader = NULL;
    }
}

static VOID FxUsbDeviceDispose(FxObject *Object) {
    FxUsbDevice *usb = (FxUsbDevice *)Object;
    FxUsbTargetDispose(Object);
    FxFree(usb->ConfigDescriptor);
    usb->ConfigDescriptor = NULL;
    FxFree(usb->Interfaces);
    usb->Interfaces = NULL;
}

static VOID FxUsbInterfaceDispose(FxObject *Object) {
    FxUsbInterface *usbInterface = (FxUsbInterface *)Object;
    FxFree(usbInterface->Pipes);
    usbInterface->Pipes = NULL;
}

static NTSTATUS FxUsbGetDescriptor(FxUsbDevice *Usb, UCHAR Type, PVOID Buffer, ULONG Length,
                                   ULONG *Returned) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, 0, 0,
                                 Buffer, NULL, Length, NULL);
    NTSTATUS status = FxSubmitUrbSynchronously(&Usb->Target, &urb, 0);
    if (Returned != NULL) {
        *Returned = urb.UrbControlDescriptorRequest.TransferBufferLength;
    }
    return status;
}

extern "C" NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes,
                                             WDFUSBDEVICE *UsbDevice) {
    *UsbDevice = NULL;
    FxDevice *device = (FxDevice *)FxObjectFromHandle(Device, FxTypeDevice, "WdfUsbTargetDeviceCreate");
    if (device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfUsbTargetDeviceCreate")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    FxUsbDevice *usb =
        (FxUsbDevice *)FxObjectAllocate(FxTypeUsbDevice, sizeof(FxUsbDevice), device->Obj.Driver);
    if (usb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FxIoTargetInit(&usb->Target, device->Lower);
    usb->Target.Obj.Dispose = FxUsbDeviceDispose;
    NTSTATUS status = FxObjectCommit(&usb->Target.Obj, Attributes, &device->Obj, TRUE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&usb->Target.Obj);
        return status;
    }
    ULONG got = 0;
    status = FxUsbGetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, &usb->DeviceDescriptor,
                                sizeof(USB_DEVICE_DESCRIPTOR), &got);
    if (NT_SUCCESS(status) && got < sizeof(USB_DEVICE_DESCRIPTOR)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    USB_CONFIGURATION_DESCRIPTOR head;
    if (NT_SUCCESS(status)) {
        status = FxUsbGetDescriptor(usb, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof(head), &got);
        if (NT_SUCCESS(status) && (got < sizeof(head) || head.wTotalLength < sizeof(head))) {
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    if (NT_SUCCESS(status)) {
        usb->ConfigDescriptor = (PUSB_CONFIGURATION_DESCRIPTOR)FxAllocate(head.wTotalLength);
        status = usb->ConfigDescriptor == NULL
                     ? STATUS_INSUFFICIENT_RESOURCES
                     : FxUsbGetDescriptor(usb, USB_CONFIGURATION_DESCRIPTOR_TYPE, usb->ConfigDescriptor,
                                          head.wTotalLength, &got);
        if (NT_SUCCESS(status) && got < head.wTotalLength) {
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&usb->Target.Obj);
        return status;
    }
    *UsbDevice = (WDFUSBDEVICE)usb;
    return STATUS_SUCCESS;
}

extern "C" VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice,
                                                      PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor) {
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor");
    if (usb != NULL && UsbDeviceDescriptor != NULL) {
        RtlCopyMemory(UsbDeviceDescriptor, &usb->DeviceDescriptor, sizeof(USB_DEVICE_DESCRIPTOR));
    }
}

extern "C" NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                               PUSHORT ConfigDescriptorLength) {
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
    if (usb == NULL || ConfigDescriptorLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT total = usb->ConfigDescriptor->wTotalLength;
    if (ConfigDescriptor == NULL || *ConfigDescriptorLength < total) {
        *ConfigDescriptorLength = total;
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(ConfigDescriptor, usb->ConfigDescriptor, total);
    *ConfigDescriptorLength = total;
    return STATUS_SUCCESS;
}

static WDF_USB_PIPE_TYPE FxPipeType(USBD_PIPE_TYPE Type) {
    switch (Type) {
    case UsbdPipeTypeControl:
        return WdfUsbPipeTypeControl;
    case UsbdPipeTypeIsochronous:
        return WdfUsbPipeTypeIsochronous;
    case UsbdPipeTypeBulk:
        return WdfUsbPipeTypeBulk;
    case UsbdPipeTypeInterrupt:
        return WdfUsbPipeTypeInterrupt;
    default:
        return WdfUsbPipeTypeInvalid;
    }
}

static VOID FxUsbDropInterfaces(FxUsbDevice *Usb) {
    for (UCHAR i = 0; i < Usb->NumInterfaces; i++) {
        if (Usb->Interfaces[i] != NULL) {
            FxObjectDeleteInternal(&Usb->Interfaces[i]->Obj);
        }
    }
    FxFree(Usb->Interfaces);
    Usb->Interfaces = NULL;
    Usb->NumInterfaces = 0;
}

static UCHAR FxCountSettings(PUSB_CONFIGURATION_DESCRIPTOR Config, UCHAR InterfaceNumber) {
    UCHAR n = 0;
    for (PUSB_INTERFACE_DESCRIPTOR d =
             USBD_ParseConfigurationDescriptorEx(Config, Config, InterfaceNumber, -1, -1, -1, -1);
         d != NULL; d = USBD_ParseConfigurationDescriptorEx(Config, (PUCHAR)d + d->bLength, InterfaceNumber,
                                                            -1, -1, -1, -1)) {
        n++;
    }
    return n;
}

// Selects the configuration with the listed interface settings and builds the interface and pipe
// objects from what the bus reports.
static NTSTATUS FxUsbSelect(FxUsbDevice *Usb, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                            PUSB_INTERFACE_DESCRIPTOR *Descriptors, ULONG Count) {
    PUSBD_INTERFACE_LIST_ENTRY list =
        (PUSBD_INTERFACE_LIST_ENTRY)FxAllocate(sizeof(USBD_INTERFACE_LIST_ENTRY) * (Count + 1));
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < Count; i++) {
        list[i].InterfaceDescriptor = Descriptors[i];
    }
    PURB urb = USBD_CreateConfigurationRequestEx(Usb->ConfigDescriptor, list);
    if (urb == NULL) {
        FxFree(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = FxSubmitUrbSynchronously(&Usb->Target, urb, 0);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        FxFree(list);
        return status;
    }
    FxUsbDropInterfaces(Usb);
    Usb->ConfigHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    Usb->Interfaces = (FxUsbInterface **)FxAllocate(sizeof(FxUsbInterface *) * Count);
    status = Usb->Interfaces == NULL ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    FxDriver *driver = Usb->Target.Obj.Driver;
    for (ULONG i = 0; NT_SUCCESS(status) && i < Count; i++) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        FxUsbInterface *usbInterface =
            (FxUsbInterface *)FxObjectAllocate(FxTypeUsbInterface, sizeof(FxUsbInterface), driver);
        if (usbInterface == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        usbInterface->Obj.FrameworkOwned = TRUE;
        usbInterface->Obj.Dispose = FxUsbInterfaceDispose;
        usbInterface->UsbDevice = Usb;
        usbInterface->InterfaceNumber = info->InterfaceNumber;
        usbInterface->SettingIndex = info->AlternateSetting;
        usbInterface->NumSettings = FxCountSettings(Usb->ConfigDescriptor, info->InterfaceNumber);
        usbInterface->Handle = info->InterfaceHandle;
        status = FxObjectCommit(&usbInterface->Obj, NULL, &Usb->Target.Obj, TRUE);
        if (!NT_SUCCESS(status)) {
            FxObjectDeleteInternal(&usbInterface->Obj);
            break;
        }
        Usb->Interfaces[i] = usbInterface;
        Usb->NumInterfaces = (UCHAR)(i + 1);
        usbInterface->Pipes = info->NumberOfPipes > 0
                                  ? (FxUsbPipe **)FxAllocate(sizeof(FxUsbPipe *) * info->NumberOfPipes)
                                  : NULL;
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            FxUsbPipe *pipe = (FxUsbPipe *)FxObjectAllocate(FxTypeUsbPipe, sizeof(FxUsbPipe), driver);
            if (pipe == NULL || usbInterface->Pipes == NULL) {
                FxFree(pipe);
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            FxIoTargetInit(&pipe->Target, Usb->Target.TargetDevice);
            pipe->Target.Pipe = pipe;
            pipe->Target.Obj.FrameworkOwned = TRUE;
            pipe->Target.Obj.Dispose = FxUsbTargetDispose;
            pipe->Interface = usbInterface;
            pipe->UsbDevice = Usb;
            pipe->Handle = info->Pipes[p].PipeHandle;
            WDF_USB_PIPE_INFORMATION_INIT(&pipe->Info);
            pipe->Info.MaximumPacketSize = info->Pipes[p].MaximumPacketSize;
            pipe->Info.EndpointAddress = info->Pipes[p].EndpointAddress;
            pipe->Info.Interval = info->Pipes[p].Interval;
            pipe->Info.SettingIndex = info->AlternateSetting;
            pipe->Info.PipeType = FxPipeType(info->Pipes[p].PipeType);
            pipe->Info.MaximumTransferSize = info->Pipes[p].MaximumTransferSize;
            status = FxObjectCommit(&pipe->Target.Obj, PipeAttributes, &usbInterface->Obj, TRUE);
            if (!NT_SUCCESS(status)) {
                FxObjectDeleteInternal(&pipe->Target.Obj);
                break;
            }
            usbInterface->Pipes[p] = pipe;
            usbInterface->NumPipes = (UCHAR)(p + 1);
        }
    }
    ExFreePool(urb);
    FxFree(list);
    if (!NT_SUCCESS(status)) {
        FxUsbDropInterfaces(Usb);
    }
    return status;
}

extern "C" NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice,
                                                   PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                                   PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params) {
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceSelectConfig");
    if (usb == NULL || Params == NULL || Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfUsbTargetDeviceSelectConfig")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PUSB_CONFIGURATION_DESCRIPTOR config = usb->ConfigDescriptor;
    UCHAR count = config->bNumInterfaces;
    if (count == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptors[32];
    if (count > 32) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status;
    switch (Params->Type) {
    case WdfUsbTargetDeviceSelectConfigTypeSingleInterface: {
        if (count != 1) {
            return STATUS_INVALID_PARAMETER; // the device has more than one interface
        }
        descriptors[0] = USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, -1, -1, -1);
        if (descriptors[0] == NULL) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        status = FxUsbSelect(usb, PipeAttributes, descriptors, 1);
        if (NT_SUCCESS(status)) {
            Params->Types.SingleInterface.ConfiguredUsbInterface = (WDFUSBINTERFACE)usb->Interfaces[0];
            Params->Types.SingleInterface.NumberConfiguredPipes = usb->Interfaces[0]->NumPipes;
        }
        return status;
    }
    case WdfUsbTargetDeviceSelectConfigTypeMultiInterface:
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs: {
        // Every interface in setting 0, or in the setting each pair names.
        ULONG n = 0;
        PUCHAR position = (PUCHAR)config;
        for (PUSB_INTERFACE_DESCRIPTOR d =
                 USBD_ParseConfigurationDescriptorEx(config, position, -1, 0, -1, -1, -1);
             d != NULL && n < count;
             d = USBD_ParseConfigurationDescriptorEx(config, (PUCHAR)d + d->bLength, -1, 0, -1, -1, -1)) {
            UCHAR setting = 0;
            if (Params->Type == WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs) {
                for (UCHAR p = 0; p < Params->Types.MultiInterface.NumberInterfaces; p++) {
                    FxUsbInterface *wanted =
                        (FxUsbInterface *)Params->Types.MultiInterface.Pairs[p].UsbInterface;
                    if (wanted != NULL && wanted->InterfaceNumber == d->bInterfaceNumber) {
                        setting = Params->Types.MultiInterface.Pairs[p].SettingIndex;
                    }
                }
            }
            PUSB_INTERFACE_DESCRIPTOR chosen =
                setting == 0 ? d
                             : USBD_ParseConfigurationDescriptorEx(config, config, d->bInterfaceNumber,
                                                                   setting, -1, -1, -1);
            if (chosen == NULL) {
                return STATUS_INVALID_PARAMETER;
            }
            descriptors[n++] = chosen;
        }
        if (n == 0) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        status = FxUsbSelect(usb, PipeAttributes, descriptors, n);
        if (NT_SUCCESS(status)) {
            Params->Types.MultiInterface.NumberOfConfiguredInterfaces = usb->NumInterfaces;
        }
        return status;
    }
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesDescriptor:
        if (Params->Types.Descriptor.NumInterfaceDescriptors == 0 ||
            Params->Types.Descriptor.NumInterfaceDescriptors > 32) {
            return STATUS_INVALID_PARAMETER;
        }
        return FxUsbSelect(usb, PipeAttributes, Params->Types.Descriptor.InterfaceDescriptors,
                           Params->Types.Descriptor.NumInterfaceDescriptors);
    case WdfUsbTargetDeviceSelectConfigTypeDeconfig: {
        URB urb;
        RtlZeroMemory(&urb, sizeof(urb));
        UsbBuildSelectConfigurationRequest(&urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
        status = FxSubmitUrbSynchronously(&usb->Target, &urb, 0);
        if (NT_SUCCESS(status)) {
            FxUsbDropInterfaces(usb);
        }
        return status;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

extern "C" UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice) {
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceGetNumInterfaces");
    return usb != NULL ? usb->ConfigDescriptor->bNumInterfaces : 0;
}

extern "C" WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex) {
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceGetInterface");
    if (usb == NULL || InterfaceIndex >= usb->NumInterfaces) {
        return NULL;
    }
    return (WDFUSBINTERFACE)usb->Interfaces[InterfaceIndex];
}

extern "C" WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice) {
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceGetIoTarget");
    return (WDFIOTARGET)usb;
}

static NTSTATUS FxDescriptorBuffer(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID *Buffer, ULONG *Length) {
    *Buffer = NULL;
    *Length = 0;
    if (Descriptor == NULL) {
        return STATUS_SUCCESS;
    }
    switch (Descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        *Buffer = Descriptor->u.BufferType.Buffer;
        *Length = Descriptor->u.BufferType.Length;
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle: {
        FxMemory *memory = FxMemoryFromHandle(Descriptor->u.HandleType.Memory, "memory descriptor");
        if (memory == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        SIZE_T offset =
            Descriptor->u.HandleType.Offsets != NULL ? Descriptor->u.HandleType.Offsets->BufferOffset : 0;
        SIZE_T length =
            Descriptor->u.HandleType.Offsets != NULL && Descriptor->u.HandleType.Offsets->BufferLength != 0
                ? Descriptor->u.HandleType.Offsets->BufferLength
                : memory->Size - offset;
        if (offset > memory->Size || length > memory->Size - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        *Buffer = (PUCHAR)memory->Buffer + offset;
        *Length = (ULONG)length;
        return STATUS_SUCCESS;
    }
    case WdfMemoryDescriptorTypeMdl:
        *Buffer = MmGetSystemAddressForMdlSafe(Descriptor->u.MdlType.Mdl, NormalPagePriority);
        *Length = Descriptor->u.MdlType.BufferLength;
        return *Buffer != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

static LONGLONG FxSendTimeout(PWDF_REQUEST_SEND_OPTIONS Options) {
    if (Options == NULL || !(Options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT)) {
        return 0;
    }
    return Options->Timeout;
}

extern "C" NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(
    WDFUSBDEVICE UsbDevice, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
    PWDF_USB_CONTROL_SETUP_PACKET SetupPacket, PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
    PULONG BytesTransferred) {
    UNREFERENCED_PARAMETER(Request);
    if (BytesTransferred != NULL) {
        *BytesTransferred = 0;
    }
    FxUsbDevice *usb = FxUsbDeviceFromHandle(UsbDevice, "WdfUsbTargetDeviceSendControlTransferSynchronously");
    if (usb == NULL || SetupPacket == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfUsbTargetDeviceSendControlTransferSynchronously")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PVOID buffer;
    ULONG length;
    NTSTATUS status = FxDescriptorBuffer(MemoryDescriptor, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_TRANSFER);
    urb.UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER;
    if (SetupPacket->Packet.bm.Request.Dir == BmRequestDeviceToHost) {
        urb.UrbControlTransfer.TransferFlags |= USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    }
    SetupPacket->Packet.wLength = (USHORT)length;
    urb.UrbControlTransfer.TransferBuffer = length != 0 ? buffer : NULL;
    urb.UrbControlTransfer.TransferBufferLength = length;
    RtlCopyMemory(urb.UrbControlTransfer.SetupPacket, SetupPacket->Generic.Bytes, 8);
    status = FxSubmitUrbSynchronously(&usb->Target, &urb, FxSendTimeout(RequestOptions));
    if (BytesTransferred != NULL && NT_SUCCESS(status)) {
        *BytesTransferred = urb.UrbControlTransfer.TransferBufferLength;
    }
    return status;
}

// ---- Interfaces ---------------------------------------------------------------------------------

extern "C" BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface) {
    FxUsbInterface *i = FxUsbInterfaceFromHandle(UsbInterface, "WdfUsbInterfaceGetInterfaceNumber");
    return i != NULL ? i->InterfaceNumber : 0;
}

extern "C" BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface) {
    FxUsbInterface *i = FxUsbInterfaceFromHandle(UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes");
    return i != NULL ? i->NumPipes : 0;
}

extern "C" BYTE WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface) {
    FxUsbInterface *i = FxUsbInterfaceFromHandle(UsbInterface, "WdfUsbInterfaceGetNumSettings");
    return i != NULL ? i->NumSettings : 0;
}

extern "C" BYTE WdfUsbInterfaceGetNumEndpoints(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex) {
    FxUsbInterface *i = FxUsbInterfaceFromHandle(UsbInterface, "WdfUsbInterfaceGetNumEndpoints");
    if (i == NULL) {
        return 0;
    }
    PUSB_CONFIGURATION_DESCRIPTOR config = i->UsbDevice->ConfigDescriptor;
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(config, config, i->InterfaceNumber, SettingIndex, -1, -1, -1);
    return d != NULL ? d->bNumEndpoints : 0;
}

extern "C" VOID WdfUsbInterfaceGetDescriptor(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                             PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor) {
    FxUsbInterface *i = FxUsbInterfaceFromHandle(UsbInterface, "WdfUsbInterfaceGetDescriptor");
    if (i == NULL || InterfaceDescriptor == NULL) {
        return;
    }
    PUSB_CONFIGURATION_DESCRIPTOR config = i->UsbDevice->ConfigDescriptor;
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(config, config, i->InterfaceNumber, SettingIndex, -1, -1, -1);
    if (d != NULL) {
        RtlCopyMemory(InterfaceDescriptor, d, sizeof(USB_INTERFACE_DESCRIPTOR));
    } else {
        RtlZeroMemory(InterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR));
    }
}

extern "C" WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                                       PWDF_USB_PIPE_INFORMATION PipeInfo) {
    FxUsbInterface *i = FxUsbInterfaceFromHandle(UsbInterface, "WdfUsbInterfaceGetConfiguredPipe");
    if (i == NULL || PipeIndex >= i->NumPipes) {
        return NULL;
    }
    FxUsbPipe *pipe = i->Pipes[PipeIndex];
    if (PipeInfo != NULL) {
        *PipeInfo = pipe->Info;
    }
    return (WDFUSBPIPE)pipe;
}

// ---- Pipes --------------------------------------------------------------------------------------

extern "C" VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeGetInformation");
    if (pipe != NULL && PipeInformation != NULL) {
        *PipeInformation = pipe->Info;
    }
}

extern "C" WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeGetType");
    return pipe != NULL ? pipe->Info.PipeType : WdfUsbPipeTypeInvalid;
}

extern "C" BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeIsInEndpoint");
    return pipe != NULL && (pipe->Info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
}

extern "C" BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeIsOutEndpoint");
    return pipe != NULL && (pipe->Info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == 0;
}

extern "C" WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeGetIoTarget");
    return (WDFIOTARGET)pipe;
}

extern "C" VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck");
    if (pipe != NULL) {
        pipe->NoMaxPacketCheck = TRUE;
    }
}

static NTSTATUS FxFormatTransfer(FxUsbPipe *Pipe, FxRequest *Request, WDFMEMORY Memory,
                                 PWDFMEMORY_OFFSET Offset, BOOLEAN In) {
    if (FxReadPointer((PVOID volatile *)&Request->Target) != NULL) {
        FxVerifierReport(FxRuleRequestNotOwned, "formatting request %p while it is sent", (PVOID)Request);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (In != ((Pipe->Info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    FxMemory *memory = FxMemoryFromHandle(Memory, In ? "WdfUsbTargetPipeFormatRequestForRead"
                                                     : "WdfUsbTargetPipeFormatRequestForWrite");
    if (memory == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T offset = Offset != NULL ? Offset->BufferOffset : 0;
    SIZE_T length =
        Offset != NULL && Offset->BufferLength != 0 ? Offset->BufferLength : memory->Size - offset;
    if (offset > memory->Size || length > memory->Size - offset) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (In && !Pipe->NoMaxPacketCheck && Pipe->Info.MaximumPacketSize != 0 &&
        length % Pipe->Info.MaximumPacketSize != 0) {
        return STATUS_INVALID_BUFFER_SIZE; // a read must take whole packets
    }
    NTSTATUS status = FxRequestPrepareIrp(Request, &Pipe->Target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(&Request->Urb, sizeof(Request->Urb));
    UsbBuildInterruptOrBulkTransferRequest(
        &Request->Urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe->Handle,
        (PUCHAR)memory->Buffer + offset, NULL, (ULONG)length,
        In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT, NULL);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Request->Irp);
    RtlZeroMemory(next, sizeof(IO_STACK_LOCATION));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &Request->Urb;
    Request->Formatted = TRUE;
    Request->FormatType = WdfRequestTypeUsb;
    Request->UsbType = In ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite;
    Request->FormatMemory = Memory;
    Request->FormatOffset = offset;
    Request->FormatLength = length;
    Request->FormatTarget = &Pipe->Target;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                         WDFMEMORY ReadMemory, PWDFMEMORY_OFFSET ReadOffset) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeFormatRequestForRead");
    FxRequest *request = FxRequestFromHandle(Request, "WdfUsbTargetPipeFormatRequestForRead");
    if (pipe == NULL || request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxFormatTransfer(pipe, request, ReadMemory, ReadOffset, TRUE);
}

extern "C" NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                          WDFMEMORY WriteMemory,
                                                          PWDFMEMORY_OFFSET WriteOffset) {
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeFormatRequestForWrite");
    FxRequest *request = FxRequestFromHandle(Request, "WdfUsbTargetPipeFormatRequestForWrite");
    if (pipe == NULL || request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxFormatTransfer(pipe, request, WriteMemory, WriteOffset, FALSE);
}

static NTSTATUS FxPipeTransferSynchronously(FxUsbPipe *Pipe, PWDF_REQUEST_SEND_OPTIONS Options,
                                            PWDF_MEMORY_DESCRIPTOR Descriptor, PULONG Bytes, BOOLEAN In) {
    if (Bytes != NULL) {
        *Bytes = 0;
    }
    PVOID buffer;
    ULONG length;
    NTSTATUS status = FxDescriptorBuffer(Descriptor, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe->Handle, buffer, NULL, length,
        In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT, NULL);
    status = FxSubmitUrbSynchronously(&Pipe->Target, &urb, FxSendTimeout(Options));
    if (Bytes != NULL) {
        *Bytes = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    return status;
}

extern "C" NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                      PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                      PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                      PULONG BytesRead) {
    UNREFERENCED_PARAMETER(Request);
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeReadSynchronously");
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxPipeTransferSynchronously(pipe, RequestOptions, MemoryDescriptor, BytesRead, TRUE);
}

extern "C" NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                       PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                       PULONG BytesWritten) {
    UNREFERENCED_PARAMETER(Request);
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeWriteSynchronously");
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxPipeTransferSynchronously(pipe, RequestOptions, MemoryDescriptor, BytesWritten, FALSE);
}

static NTSTATUS FxPipeRequest(FxUsbPipe *Pipe, USHORT Function, PWDF_REQUEST_SEND_OPTIONS Options) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbHeader.Function = Function;
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.PipeHandle = Pipe->Handle;
    return FxSubmitUrbSynchronously(&Pipe->Target, &urb, FxSendTimeout(Options));
}

extern "C" NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
    UNREFERENCED_PARAMETER(Request);
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeResetSynchronously");
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxPipeRequest(pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, RequestOptions);
}

extern "C" NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
    UNREFERENCED_PARAMETER(Request);
    FxUsbPipe *pipe = FxUsbPipeFromHandle(Pipe, "WdfUsbTargetPipeAbortSynchronously");
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return FxPipeRequest(pipe, URB_FUNCTION_ABORT_PIPE, RequestOptions);
}

NTSTATUS FxUsbPipeResetForReader(FxUsbPipe *Pipe) {
    return FxPipeRequest(Pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, NULL);
}
