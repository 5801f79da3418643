// Preparing the hardware: accept the device by its ids, select its configuration, find the bulk
// pipes, run the line-state hook for preparation, and set up the continuous reader when wanted.
#include "usbcomm_ops.h"

#include "usbcomm_accepted.h"
#include "usbcomm_pipes.h"

NTSTATUS CheckAcceptedDevice(PUSBCOMM_DEVICE_CONTEXT Context) {
    return IsAcceptedDevice(AcceptedDevices, Context->DeviceDescriptor.idVendor,
                            Context->DeviceDescriptor.idProduct)
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

namespace {

NTSTATUS ReadConfigDescriptor(PUSBCOMM_DEVICE_CONTEXT Context) {
    USHORT size = 0;
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(Context->UsbDevice, NULL, &size);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        // Asking without a buffer can only answer with the size; anything else is a failure.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (size == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A restart of the device reads the descriptor again; the copy of the last start goes.
    if (Context->ConfigDescriptorMemory != NULL) {
        WdfObjectDelete(Context->ConfigDescriptorMemory);
        Context->ConfigDescriptorMemory = NULL;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    PVOID buffer = NULL;
    status = WdfMemoryCreate(&attributes, NonPagedPool, USBCOMM_POOL_TAG, size,
                             &Context->ConfigDescriptorMemory, &buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WdfUsbTargetDeviceRetrieveConfigDescriptor(Context->UsbDevice, buffer, &size);
}

// The pipe list can hold up to 255 entries, too many for the kernel stack: it comes from pool
// for the choice only, and the chosen pipes' handles are looked up again by their index.
NTSTATUS FindBulkPipes(PUSBCOMM_DEVICE_CONTEXT Context) {
    UCHAR count = Context->ConfiguredPipeCount;
    WDFMEMORY memory = NULL;
    USBCOMM_PIPE_DESC *pipes = NULL;
    if (count != 0) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Context->Device;
        NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPool, USBCOMM_POOL_TAG,
                                          sizeof(USBCOMM_PIPE_DESC) * count, &memory, (PVOID *)&pipes);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    for (UCHAR i = 0; i < count; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        (void)WdfUsbInterfaceGetConfiguredPipe(Context->UsbInterface, i, &info);
        pipes[i].Kind = info.PipeType == WdfUsbPipeTypeBulk ? UsbCommPipeBulk : UsbCommPipeOther;
        pipes[i].EndpointAddress = info.EndpointAddress;
    }
    USBCOMM_PIPE_CHOICE choice = ChooseBulkPipes(pipes, count);
    if (memory != NULL) {
        WdfObjectDelete(memory);
    }
    if (!PipeChoiceUsable(&choice, count)) {
        return STATUS_UNSUCCESSFUL;
    }
    Context->BulkInPipe = WdfUsbInterfaceGetConfiguredPipe(Context->UsbInterface, choice.BulkIn, NULL);
    Context->BulkOutPipe = WdfUsbInterfaceGetConfiguredPipe(Context->UsbInterface, choice.BulkOut, NULL);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS UsbCommEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                         WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(Device);

    NTSTATUS status;
    // After a stop and restart the existing USB target is reused.
    if (context->UsbDevice == NULL) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    WdfUsbTargetDeviceGetDeviceDescriptor(context->UsbDevice, &context->DeviceDescriptor);
    status = CheckAcceptedDevice(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadConfigDescriptor(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->UsbInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    context->ConfiguredPipeCount = params.Types.SingleInterface.NumberConfiguredPipes;
    status = FindBulkPipes(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->InterfaceNumber = WdfUsbInterfaceGetInterfaceNumber(context->UsbInterface);

    status = RunLineStateHook(context, context->LineStateInit);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (context->ContinuousReadEnabled) {
        // Configured, not running: it reads while the bulk IN pipe's target is started.
        WDF_USB_CONTINUOUS_READER_CONFIG readerConfig;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&readerConfig, StoreReceivedChunk, context,
                                              USBCOMM_TRANSFER_BYTES);
        readerConfig.EvtUsbTargetPipeReadersFailed = ReadersFailed;
        return WdfUsbTargetPipeConfigContinuousReader(context->BulkInPipe, &readerConfig);
    }
    return STATUS_SUCCESS;
}
