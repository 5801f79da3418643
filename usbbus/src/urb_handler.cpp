// Decoding of the URBs a client driver submits to the simulated device's PDO.
//
// Every control-pipe URB is turned into the setup packet the device would see on the wire and
// recorded; the outcome is decided at once and the request completes through the default pipe's
// waiting list (so a slow device or a hung control request delays it, and it can be cancelled).
// Bulk and interrupt transfers wait on their endpoint until the device can serve them.
#include "sim_internal.h"

namespace {

struct Setup {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};

NTSTATUS CompleteNow(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        // A transfer refused at once moved nothing, as the platform's bus driver reports it.
        if (!NT_SUCCESS(status) && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Fail(PIRP irp, PURB urb, USBD_STATUS usbd) {
    return CompleteNow(irp, urb, SimUsbNtStatusFor(usbd), usbd);
}

void LogControl(PSIMUSB_DEVICE dev, const Setup &setup, USBD_STATUS result, const UCHAR *data,
                ULONG dataLength) {
    if (dev->ControlLogCount == SIMUSB_CONTROL_LOG) {
        // The oldest record makes room; the loss is counted.
        dev->ControlLogStart = (dev->ControlLogStart + 1) % SIMUSB_CONTROL_LOG;
        dev->ControlLogCount--;
        dev->ControlLogDropped++;
    }
    SIMUSB_CONTROL_RECORD *r =
        &dev->ControlLog[(dev->ControlLogStart + dev->ControlLogCount) % SIMUSB_CONTROL_LOG];
    r->RequestType = setup.RequestType;
    r->Request = setup.Request;
    r->Value = setup.Value;
    r->Index = setup.Index;
    r->Length = setup.Length;
    r->Result = result;
    r->DataLength = 0;
    if (data != nullptr && (setup.RequestType & 0x80) == 0) {
        ULONG keep = dataLength < SIMUSB_CONTROL_DATA_BYTES ? dataLength : SIMUSB_CONTROL_DATA_BYTES;
        RtlCopyMemory(r->Data, data, keep);
        r->DataLength = (UCHAR)keep;
    }
    dev->ControlLogCount++;
}

ULONG CopyOut(PUCHAR to, ULONG room, const UCHAR *from, ULONG length) {
    ULONG n = length < room ? length : room;
    if (n != 0) {
        RtlCopyMemory(to, from, n);
    }
    return n;
}

SIMUSB_ENDPOINT *EndpointByAddress(PSIMUSB_DEVICE dev, USHORT address) {
    if ((address & 0x0F) == 0 || (address & ~0x8F) != 0) {
        return nullptr;
    }
    SIMUSB_ENDPOINT *ep = &dev->Endpoints[SimUsbEndpointIndex((UCHAR)address)];
    return ep->Address == address ? ep : nullptr;
}

// Standard requests the bus lets through on the default pipe.
USBD_STATUS StandardLocked(PSIMUSB_DEVICE dev, const Setup &s, PUCHAR buffer, ULONG *length) {
    UCHAR recipient = s.RequestType & 0x1F;
    ULONG room = *length;
    *length = 0;
    switch (s.Request) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        UCHAR type = (UCHAR)(s.Value >> 8);
        UCHAR index = (UCHAR)(s.Value & 0xFF);
        if (recipient != 0) {
            return USBD_STATUS_STALL_PID;
        }
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            *length = CopyOut(buffer, room, dev->DeviceDescriptor, sizeof dev->DeviceDescriptor);
        } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
            *length = CopyOut(buffer, room, dev->Config, dev->ConfigLength);
        } else if (type == USB_STRING_DESCRIPTOR_TYPE && index < 4 && dev->Strings[index] != nullptr) {
            *length = CopyOut(buffer, room, dev->Strings[index], dev->StringLengths[index]);
        } else {
            return USBD_STATUS_STALL_PID;
        }
        return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: {
        BOOLEAN set = s.Request == USB_REQUEST_SET_FEATURE;
        if (recipient == 0 && s.Value == USB_FEATURE_REMOTE_WAKEUP) {
            dev->RemoteWakeup = set;
            return USBD_STATUS_SUCCESS;
        }
        if (recipient == 2 && s.Value == USB_FEATURE_ENDPOINT_STALL) {
            SIMUSB_ENDPOINT *ep = EndpointByAddress(dev, s.Index);
            if (ep == nullptr) {
                return USBD_STATUS_STALL_PID;
            }
            ep->Halted = set;
            return USBD_STATUS_SUCCESS;
        }
        return recipient == 1 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    }
    case USB_REQUEST_GET_STATUS: {
        USHORT status = 0;
        if (recipient == 0) {
            bool self_powered = dev->ConfigLength > 7 && (dev->Config[7] & USB_CONFIG_SELF_POWERED) != 0;
            status = (USHORT)((self_powered ? 1 : 0) | (dev->RemoteWakeup ? 2 : 0));
        } else if (recipient == 2) {
            SIMUSB_ENDPOINT *ep = EndpointByAddress(dev, s.Index);
            if (ep == nullptr) {
                return USBD_STATUS_STALL_PID;
            }
            status = ep->Halted ? 1 : 0;
        }
        UCHAR bytes[2] = {(UCHAR)(status & 0xFF), (UCHAR)(status >> 8)};
        *length = CopyOut(buffer, room, bytes, 2);
        return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_CONFIGURATION: {
        UCHAR value = dev->Configured ? dev->ConfigurationValue : 0;
        *length = CopyOut(buffer, room, &value, 1);
        return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_INTERFACE: {
        if (!dev->Configured || s.Index >= SIMUSB_MAX_INTERFACES) {
            return USBD_STATUS_STALL_PID;
        }
        *length = CopyOut(buffer, room, &dev->AlternateSetting[s.Index], 1);
        return USBD_STATUS_SUCCESS;
    }
    default:
        // Configuration and address changes go through their own URBs, never a raw setup packet.
        return USBD_STATUS_INVALID_PARAMETER;
    }
}

// Class and vendor requests: faults first, then scripted IN replies; OUT requests are accepted.
USBD_STATUS ClassVendorLocked(PSIMUSB_DEVICE dev, const Setup &s, PUCHAR buffer, ULONG *length, bool *hang) {
    SIMUSB_FAULT *fault = &dev->ControlFault;
    if (fault->Kind != SimUsbFaultNone &&
        (dev->ControlFaultRequest == -1 || dev->ControlFaultRequest == s.Request)) {
        SIMUSB_FAULT_KIND kind = fault->Kind;
        if (fault->Remaining != 0 && --fault->Remaining == 0) {
            fault->Kind = SimUsbFaultNone;
        }
        if (kind == SimUsbFaultHang) {
            *hang = true;
        } else {
            *length = 0;
            return fault->UsbdStatus;
        }
    }
    if ((s.RequestType & 0x80) == 0) {
        return USBD_STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < dev->ControlReplyCount; i++) {
        const SIMUSB_CONTROL_REPLY *reply = &dev->ControlReplies[i];
        if (reply->Request == s.Request) {
            *length = CopyOut(buffer, *length, reply->Data, reply->Length);
            return USBD_STATUS_SUCCESS;
        }
    }
    // A request the device does not know is stalled.
    *length = 0;
    return USBD_STATUS_STALL_PID;
}

// One control transfer on the default pipe. *length: in, the data stage's size; out, bytes moved.
NTSTATUS ControlTransfer(PSIMUSB_DEVICE dev, PIRP irp, PURB urb, Setup setup, PVOID transferBuffer, PMDL mdl,
                         ULONG *length) {
    PUCHAR buffer = SimUsbTransferBuffer(irp, transferBuffer, mdl);
    if (*length != 0 && buffer == nullptr) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    setup.Length = (USHORT)(*length > 0xFFFF ? 0xFFFF : *length);
    KIRQL irql;
    KeAcquireSpinLock(&dev->Lock, &irql);
    bool hang = false;
    USBD_STATUS result;
    const UCHAR *outData = (setup.RequestType & 0x80) ? nullptr : buffer;
    if (((setup.RequestType >> 5) & 3) == 0) {
        result = StandardLocked(dev, setup, buffer, length);
    } else {
        result = ClassVendorLocked(dev, setup, buffer, length, &hang);
    }
    LogControl(dev, setup, result, outData, setup.Length);
    urb->UrbHeader.Status = result;
    irp->IoStatus.Status = SimUsbNtStatusFor(result);
    irp->IoStatus.Information = 0;
    NTSTATUS status = SimUsbQueueLocked(dev, &dev->Endpoints[0], irp);
    SimUsbIrpSetHung(irp, hang);
    KeReleaseSpinLock(&dev->Lock, irql);
    SimUsbKick(dev);
    return status;
}

UCHAR Recipient(USHORT function) {
    switch (function) {
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        return 1;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return 2;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return 3;
    default:
        return 0;
    }
}

bool LengthAtLeast(PURB urb, ULONG size) {
    return urb->UrbHeader.Length >= size;
}

// The endpoint a pipe handle stands for, when it is a pipe of the current configuration.
SIMUSB_ENDPOINT *PipeLocked(PSIMUSB_DEVICE dev, USBD_PIPE_HANDLE handle) {
    for (ULONG i = 1; i < SIMUSB_MAX_ENDPOINTS; i++) {
        if (handle == (USBD_PIPE_HANDLE)&dev->Endpoints[i]) {
            return dev->Endpoints[i].Open ? &dev->Endpoints[i] : nullptr;
        }
    }
    return nullptr;
}

// Checks one interface information block against the device's descriptors; on success *offset
// is its interface descriptor and *pipes its endpoint count.
USBD_STATUS CheckInterface(PSIMUSB_DEVICE dev, ULONG configLength, const USBD_INTERFACE_INFORMATION *info,
                           ULONG room, ULONG *offset, ULONG *pipes) {
    if (room < (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) || info->Length > room ||
        info->Length < (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (info->InterfaceNumber >= SIMUSB_MAX_INTERFACES) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    ULONG found = UsbDescFindInterface(dev->Config, configLength, 0, info->InterfaceNumber,
                                       info->AlternateSetting, -1, -1, -1);
    if (found >= configLength) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    ULONG declared = 0;
    ULONG count =
        UsbDescInterfaceEndpoints(dev->Config, configLength, found, nullptr, SIMUSB_MAX_ENDPOINTS, &declared);
    if (count != declared) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    if (info->Length < GET_USBD_INTERFACE_SIZE(count)) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    *offset = found;
    *pipes = count;
    return USBD_STATUS_SUCCESS;
}

// Closes the pipes of one interface (every interface for 0xFF), ending their waiting transfers.
void ClosePipesLocked(PSIMUSB_DEVICE dev, UCHAR number) {
    for (ULONG i = 1; i < SIMUSB_MAX_ENDPOINTS; i++) {
        SIMUSB_ENDPOINT *ep = &dev->Endpoints[i];
        if (ep->Open && (number == 0xFF || ep->InterfaceNumber == number)) {
            SimUsbFlushEndpointLocked(dev, ep, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            ep->Open = FALSE;
        }
    }
}

// Opens the pipes of a checked interface and fills in what the client learns about them.
void OpenInterfaceLocked(PSIMUSB_DEVICE dev, ULONG configLength, ULONG offset,
                         PUSBD_INTERFACE_INFORMATION info) {
    const USB_INTERFACE_DESCRIPTOR *d = (const USB_INTERFACE_DESCRIPTOR *)(dev->Config + offset);
    ULONG endpoints[SIMUSB_MAX_ENDPOINTS];
    ULONG count = UsbDescInterfaceEndpoints(dev->Config, configLength, offset, endpoints,
                                            SIMUSB_MAX_ENDPOINTS, nullptr);
    info->Class = d->bInterfaceClass;
    info->SubClass = d->bInterfaceSubClass;
    info->Protocol = d->bInterfaceProtocol;
    info->InterfaceHandle = &dev->InterfaceHandles[d->bInterfaceNumber];
    info->NumberOfPipes = count;
    dev->AlternateSetting[d->bInterfaceNumber] = d->bAlternateSetting;
    for (ULONG i = 0; i < count; i++) {
        const USB_ENDPOINT_DESCRIPTOR *e = (const USB_ENDPOINT_DESCRIPTOR *)(dev->Config + endpoints[i]);
        PUSBD_PIPE_INFORMATION pipe = &info->Pipes[i];
        pipe->MaximumPacketSize = e->wMaxPacketSize & 0x7FF;
        pipe->EndpointAddress = e->bEndpointAddress;
        pipe->Interval = e->bInterval;
        pipe->PipeType = (USBD_PIPE_TYPE)(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->PipeHandle = nullptr;
        if ((e->bEndpointAddress & 0x0F) == 0) {
            continue;
        }
        SIMUSB_ENDPOINT *ep = &dev->Endpoints[SimUsbEndpointIndex(e->bEndpointAddress)];
        ep->Type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        ep->MaxPacketSize = pipe->MaximumPacketSize;
        ep->Interval = e->bInterval;
        ep->InterfaceNumber = d->bInterfaceNumber;
        ep->Open = TRUE;
        pipe->PipeHandle = (USBD_PIPE_HANDLE)ep;
    }
}

NTSTATUS SelectConfiguration(PSIMUSB_DEVICE dev, PIRP irp, PURB urb) {
    struct _URB_SELECT_CONFIGURATION *select = &urb->UrbSelectConfiguration;
    if (!LengthAtLeast(urb, FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface))) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    KIRQL irql;
    KeAcquireSpinLock(&dev->Lock, &irql);
    USBD_STATUS result = USBD_STATUS_SUCCESS;
    Setup setup = {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
    ULONG configLength = UsbDescConfigLength(dev->Config, dev->ConfigLength);
    if (select->ConfigurationDescriptor == nullptr) {
        ClosePipesLocked(dev, 0xFF);
        dev->Configured = FALSE;
        LogControl(dev, setup, result, nullptr, 0);
    } else if (configLength == 0 || select->ConfigurationDescriptor->bConfigurationValue != dev->Config[5]) {
        result = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    } else {
        // Check every interface block before anything changes.
        ULONG interfaces = dev->Config[4];
        PUCHAR base = (PUCHAR)&select->Interface;
        PUCHAR end = (PUCHAR)urb + urb->UrbHeader.Length;
        PUCHAR cursor = base;
        ULONG seen = 0; // interface numbers below 32 already described
        for (ULONG i = 0; i < interfaces && result == USBD_STATUS_SUCCESS; i++) {
            ULONG offset = 0;
            ULONG pipes = 0;
            PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)cursor;
            result = CheckInterface(dev, configLength, info, cursor < end ? (ULONG)(end - cursor) : 0,
                                    &offset, &pipes);
            if (result == USBD_STATUS_SUCCESS) {
                if (seen & (1u << info->InterfaceNumber)) {
                    result = USBD_STATUS_INVALID_PARAMETER;
                }
                seen |= 1u << info->InterfaceNumber;
                cursor += info->Length;
            }
        }
        if (result == USBD_STATUS_SUCCESS) {
            ClosePipesLocked(dev, 0xFF);
            setup.Value = dev->Config[5];
            LogControl(dev, setup, result, nullptr, 0);
            cursor = base;
            for (ULONG i = 0; i < interfaces; i++) {
                PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)cursor;
                ULONG offset = UsbDescFindInterface(dev->Config, configLength, 0, info->InterfaceNumber,
                                                    info->AlternateSetting, -1, -1, -1);
                OpenInterfaceLocked(dev, configLength, offset, info);
                if (info->AlternateSetting != 0) {
                    Setup alt = {0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                                 info->InterfaceNumber, 0};
                    LogControl(dev, alt, result, nullptr, 0);
                }
                cursor += info->Length;
            }
            select->ConfigurationHandle = &dev->ConfigurationHandle;
            dev->Configured = TRUE;
            dev->ConfigurationValue = dev->Config[5];
        }
    }
    urb->UrbHeader.Status = result;
    irp->IoStatus.Status = SimUsbNtStatusFor(result);
    irp->IoStatus.Information = 0;
    NTSTATUS status = SimUsbQueueLocked(dev, &dev->Endpoints[0], irp);
    KeReleaseSpinLock(&dev->Lock, irql);
    SimUsbKick(dev);
    return status;
}

NTSTATUS SelectInterface(PSIMUSB_DEVICE dev, PIRP irp, PURB urb) {
    struct _URB_SELECT_INTERFACE *select = &urb->UrbSelectInterface;
    if (!LengthAtLeast(urb, FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface))) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    KIRQL irql;
    KeAcquireSpinLock(&dev->Lock, &irql);
    USBD_STATUS result;
    ULONG configLength = UsbDescConfigLength(dev->Config, dev->ConfigLength);
    ULONG offset = 0;
    ULONG pipes = 0;
    PUSBD_INTERFACE_INFORMATION info = &select->Interface;
    if (!dev->Configured ||
        select->ConfigurationHandle != (USBD_CONFIGURATION_HANDLE)&dev->ConfigurationHandle) {
        result = USBD_STATUS_INVALID_PARAMETER;
    } else {
        ULONG room = urb->UrbHeader.Length - (ULONG)FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
        result = CheckInterface(dev, configLength, info, room, &offset, &pipes);
    }
    if (result == USBD_STATUS_SUCCESS) {
        ClosePipesLocked(dev, info->InterfaceNumber);
        OpenInterfaceLocked(dev, configLength, offset, info);
        Setup alt = {0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0};
        LogControl(dev, alt, result, nullptr, 0);
    }
    urb->UrbHeader.Status = result;
    irp->IoStatus.Status = SimUsbNtStatusFor(result);
    irp->IoStatus.Information = 0;
    NTSTATUS status = SimUsbQueueLocked(dev, &dev->Endpoints[0], irp);
    KeReleaseSpinLock(&dev->Lock, irql);
    SimUsbKick(dev);
    return status;
}

NTSTATUS PipeRequest(PSIMUSB_DEVICE dev, PIRP irp, PURB urb) {
    if (!LengthAtLeast(urb, sizeof(struct _URB_PIPE_REQUEST))) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    USHORT function = urb->UrbHeader.Function;
    KIRQL irql;
    KeAcquireSpinLock(&dev->Lock, &irql);
    SIMUSB_ENDPOINT *ep = PipeLocked(dev, urb->UrbPipeRequest.PipeHandle);
    if (ep == nullptr) {
        KeReleaseSpinLock(&dev->Lock, irql);
        return Fail(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // Waiting transfers end first, as cancelled; then the pipe is reset.
    SimUsbFlushEndpointLocked(dev, ep, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    if (function == URB_FUNCTION_ABORT_PIPE) {
        ep->Stats.Aborts++;
    } else {
        ep->Stats.Resets++;
        if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
            ep->Halted = FALSE;
            Setup clear = {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, ep->Address, 0};
            LogControl(dev, clear, USBD_STATUS_SUCCESS, nullptr, 0);
        }
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    NTSTATUS status = SimUsbQueueLocked(dev, &dev->Endpoints[0], irp);
    KeReleaseSpinLock(&dev->Lock, irql);
    SimUsbKick(dev);
    return status;
}

NTSTATUS BulkOrInterrupt(PSIMUSB_DEVICE dev, PIRP irp, PURB urb) {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *transfer = &urb->UrbBulkOrInterruptTransfer;
    if (!LengthAtLeast(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    if (transfer->TransferBufferLength != 0 && transfer->TransferBuffer == nullptr &&
        transfer->TransferBufferMDL == nullptr) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    KIRQL irql;
    KeAcquireSpinLock(&dev->Lock, &irql);
    SIMUSB_ENDPOINT *ep = PipeLocked(dev, transfer->PipeHandle);
    if (ep == nullptr || (ep->Type != USB_ENDPOINT_TYPE_BULK && ep->Type != USB_ENDPOINT_TYPE_INTERRUPT)) {
        KeReleaseSpinLock(&dev->Lock, irql);
        return Fail(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // The direction is the endpoint's, as the platform's bus takes it.
    if (USB_ENDPOINT_DIRECTION_IN(ep->Address)) {
        transfer->TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    } else {
        transfer->TransferFlags &= ~(ULONG)USBD_TRANSFER_DIRECTION_IN;
    }
    transfer->Hdr.Status = USBD_STATUS_PENDING;
    NTSTATUS status = SimUsbQueueLocked(dev, ep, irp);
    KeReleaseSpinLock(&dev->Lock, irql);
    SimUsbKick(dev);
    return status;
}

NTSTATUS SubmitUrb(PSIMUSB_DEVICE dev, PIRP irp, PURB urb) {
    if (urb == nullptr) {
        return CompleteNow(irp, nullptr, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    if (!dev->Present) {
        return CompleteNow(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
    USHORT function = urb->UrbHeader.Function;
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(dev, irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(dev, irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkOrInterrupt(dev, irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return PipeRequest(dev, irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST *r = &urb->UrbControlDescriptorRequest;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        Setup s = {(UCHAR)(0x80 | Recipient(function)), USB_REQUEST_GET_DESCRIPTOR,
                   (USHORT)((r->DescriptorType << 8) | r->Index), r->LanguageId, 0};
        return ControlTransfer(dev, irp, urb, s, r->TransferBuffer, r->TransferBufferMDL,
                               &r->TransferBufferLength);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
        struct _URB_CONTROL_FEATURE_REQUEST *r = &urb->UrbControlFeatureRequest;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ||
                   function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                   function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT ||
                   function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
        Setup s = {Recipient(function), (UCHAR)(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                   r->FeatureSelector, r->Index, 0};
        ULONG none = 0;
        return ControlTransfer(dev, irp, urb, s, nullptr, nullptr, &none);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        struct _URB_CONTROL_GET_STATUS_REQUEST *r = &urb->UrbControlGetStatusRequest;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        Setup s = {(UCHAR)(0x80 | Recipient(function)), USB_REQUEST_GET_STATUS, 0, r->Index, 0};
        return ControlTransfer(dev, irp, urb, s, r->TransferBuffer, r->TransferBufferMDL,
                               &r->TransferBufferLength);
    }
    case URB_FUNCTION_GET_CONFIGURATION: {
        struct _URB_CONTROL_GET_CONFIGURATION_REQUEST *r = &urb->UrbControlGetConfigurationRequest;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        Setup s = {0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 0};
        return ControlTransfer(dev, irp, urb, s, r->TransferBuffer, r->TransferBufferMDL,
                               &r->TransferBufferLength);
    }
    case URB_FUNCTION_GET_INTERFACE: {
        struct _URB_CONTROL_GET_INTERFACE_REQUEST *r = &urb->UrbControlGetInterfaceRequest;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        Setup s = {0x81, USB_REQUEST_GET_INTERFACE, 0, r->Interface, 0};
        return ControlTransfer(dev, irp, urb, s, r->TransferBuffer, r->TransferBufferMDL,
                               &r->TransferBufferLength);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *r = &urb->UrbControlVendorClassRequest;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                      function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        UCHAR type = (UCHAR)((vendor ? 0x40 : 0x20) | Recipient(function) |
                             ((r->TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                             (r->RequestTypeReservedBits & 0x1C));
        Setup s = {type, r->Request, r->Value, r->Index, 0};
        return ControlTransfer(dev, irp, urb, s, r->TransferBuffer, r->TransferBufferMDL,
                               &r->TransferBufferLength);
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        struct _URB_CONTROL_TRANSFER *r = &urb->UrbControlTransfer;
        if (!LengthAtLeast(urb, sizeof *r)) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        const UCHAR *p = r->SetupPacket;
        Setup s = {p[0], p[1], (USHORT)(p[2] | (p[3] << 8)), (USHORT)(p[4] | (p[5] << 8)), 0};
        if (r->TransferBufferLength > (ULONG)(p[6] | (p[7] << 8))) {
            r->TransferBufferLength = (ULONG)(p[6] | (p[7] << 8));
        }
        return ControlTransfer(dev, irp, urb, s, r->TransferBuffer, r->TransferBufferMDL,
                               &r->TransferBufferLength);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
        if (!LengthAtLeast(urb, sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        urb->UrbGetCurrentFrameNumber.FrameNumber = (ULONG)(KeQueryInterruptTime() / 10000);
        return CompleteNow(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    default:
        return Fail(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

} // namespace

extern "C" NTSTATUS SimUsbInternalDeviceControl(PSIMUSB_DEVICE Device, PDEVICE_OBJECT DeviceObject,
                                                PIRP Irp) {
    (void)DeviceObject;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(Device, Irp, (PURB)stack->Parameters.Others.Argument1);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        PULONG portStatus = (PULONG)stack->Parameters.Others.Argument1;
        if (portStatus == nullptr) {
            return CompleteNow(Irp, nullptr, STATUS_INVALID_PARAMETER, 0);
        }
        *portStatus = Device->Present ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return CompleteNow(Irp, nullptr, STATUS_SUCCESS, 0);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return CompleteNow(Irp, nullptr, Device->Present ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED, 0);
    default:
        return CompleteNow(Irp, nullptr, STATUS_NOT_SUPPORTED, 0);
    }
}
