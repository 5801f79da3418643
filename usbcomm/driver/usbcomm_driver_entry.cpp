// Driver entry and device add: the framework objects of a port, its name and its announcement
// as a serial port, and what the device's cleanup undoes.
#include "usbcomm_ops.h"
#include "usbcomm_trace.h"

#include "usbcomm_settings.h"

#ifdef FT_REAL_KERNEL
// The platform's headers declare the COM port interface class; its one definition in the image.
extern "C" const GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
#endif

namespace {

// Numbers the device objects; never lowered, so names are not reused after a device goes away.
volatile LONG DeviceCounter = 0;

const WCHAR DeviceNamePrefix[] = L"\\Device\\UsbComm";
const WCHAR LinkNamePrefix[] = L"\\DosDevices\\";
const WCHAR SerialCommKey[] = L"SERIALCOMM";

// Attributes of the objects created under the device: parent the device, execution level and
// synchronization scope inherited from it.
void InitChildAttributes(PWDF_OBJECT_ATTRIBUTES Attributes, WDFDEVICE Device) {
    WDF_OBJECT_ATTRIBUTES_INIT(Attributes);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
    Attributes->ParentObject = Device;
}

// A DPC of the device; Serialized puts it under the device's lock like the queue callbacks.
NTSTATUS CreateChildDpc(WDFDEVICE Device, PFN_WDF_DPC Routine, BOOLEAN Serialized, WDFDPC *Dpc,
                        const char *What) {
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, Routine);
    config.AutomaticSerialization = Serialized;
    WDF_OBJECT_ATTRIBUTES attributes;
    InitChildAttributes(&attributes, Device);
    NTSTATUS status = WdfDpcCreate(&config, &attributes, Dpc);
    if (!NT_SUCCESS(status)) {
        TraceFailure(What, status);
    }
    return status;
}

void InitPortQueueConfig(PWDF_IO_QUEUE_CONFIG Config) {
    Config->PowerManaged = WdfUseDefault;
    Config->AllowZeroLengthRequests = FALSE;
    Config->EvtIoStop = UsbCommEvtIoStop;
    Config->EvtIoResume = UsbCommEvtIoResume;
    Config->EvtIoCanceledOnQueue = UsbCommEvtIoCanceledOnQueue;
}

// A manual queue of the port, from which a service DPC takes its requests.
NTSTATUS CreateManualQueue(WDFDEVICE Device, WDFQUEUE *Queue, const char *What) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    InitPortQueueConfig(&config);
    NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, Queue);
    if (!NT_SUCCESS(status)) {
        TraceFailure(What, status);
    }
    return status;
}

// The device object's name as a terminated string (the registry calls take terminated names;
// the framework string need not be terminated).
void CopyTerminated(PCUNICODE_STRING Source, WCHAR *Target, size_t TargetChars) {
    size_t chars = Source->Length / sizeof(WCHAR);
    if (chars >= TargetChars) {
        chars = TargetChars - 1;
    }
    RtlCopyMemory(Target, Source->Buffer, chars * sizeof(WCHAR));
    Target[chars] = L'\0';
}

// An empty counted string over a caller's buffer.
void InitCountedString(PUNICODE_STRING String, WCHAR *Buffer, USHORT BufferBytes) {
    String->Length = 0;
    String->MaximumLength = BufferBytes;
    String->Buffer = Buffer;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Numbering starts afresh with each load of the image (the statics of a reloaded image are
    // fresh anyway; this keeps it so where the image stays mapped).
    InterlockedExchange(&DeviceCounter, 0);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, UsbCommEvtDeviceAdd);
    config.EvtDriverUnload = UsbCommEvtDriverUnload;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

void UsbCommEvtDriverUnload(WDFDRIVER Driver) {
    // Every device is gone by now and nothing else is global.
    UNREFERENCED_PARAMETER(Driver);
}

NTSTATUS UsbCommEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);

    // A device add that fails later still uses up its number.
    LONG number = InterlockedIncrement(&DeviceCounter);
    WCHAR nameBuffer[NameBufferChars];
    UNICODE_STRING name;
    InitCountedString(&name, nameBuffer, sizeof(nameBuffer));
    NTSTATUS status = RtlUnicodeStringPrintf(&name, L"%ws%d", DeviceNamePrefix, number);
    if (!NT_SUCCESS(status)) {
        TraceFailure("RtlUnicodeStringPrintf", status);
        return status;
    }
    status = WdfDeviceInitAssignName(DeviceInit, &name);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfDeviceInitAssignName", status);
        return status;
    }
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_SERIAL_PORT);

    // The function driver owns power policy; no idle or wake settings, so the device leaves D0
    // only when the system sleeps or the device is stopped or removed.
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = UsbCommEvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = UsbCommEvtDeviceD0Exit;
    pnpPower.EvtDeviceSelfManagedIoRestart = UsbCommEvtDeviceSelfManagedIoRestart;
    pnpPower.EvtDevicePrepareHardware = UsbCommEvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = UsbCommEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPower);

    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, USBCOMM_REQUEST_CONTEXT);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    // Create and close are not serialized with the I/O callbacks; they use interlocked flags.
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, UsbCommEvtDeviceFileCreate, UsbCommEvtFileClose,
                               UsbCommEvtFileCleanup);
    fileConfig.AutoForwardCleanupClose = WdfUseDefault;
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    WdfDeviceInitSetExclusive(DeviceInit, TRUE);
    // Direct I/O for reads and writes: a read's bytes land in the caller's buffer as they are
    // copied, so a read that ends cancelled or failed still hands over the bytes it holds (with
    // buffered I/O the platform copies a request's buffer back only when it did not fail). The
    // control requests are buffered by their codes either way.
    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

    // Device scope: queue callbacks, DPCs, the timer and cancel callbacks run one at a time under
    // the device's lock.
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, USBCOMM_DEVICE_CONTEXT);
    deviceAttributes.EvtCleanupCallback = UsbCommEvtDeviceCleanup;
    deviceAttributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    deviceAttributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    WDFDEVICE device = NULL;
    status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfDeviceCreate", status);
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.Removable = WdfTrue;
    capabilities.SurpriseRemovalOK = WdfTrue;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(device);
    status = InitDeviceContext(context);
    if (!NT_SUCCESS(status)) {
        TraceFailure("InitDeviceContext", status);
        return status;
    }
    status = PublishPort(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }

    // Last step, so that a failed add never changes the count.
    PCONFIGURATION_INFORMATION configuration = IoGetConfigurationInformation();
    InterlockedIncrement((volatile LONG *)&configuration->SerialCount);
    context->SerialCountTaken = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS InitDeviceContext(PUSBCOMM_DEVICE_CONTEXT Context) {
    WDFDEVICE device = (WDFDEVICE)WdfObjectContextGetObject(Context);
    RtlZeroMemory(Context, sizeof(*Context));
    Context->Device = device;

    ReadDeviceSettings(Context);
    Context->RxRingSize = Context->RxFifoBytes;
    KeInitializeEvent(&Context->ReaderIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Context->PipeResetIdleEvent, NotificationEvent, TRUE);

    NTSTATUS status =
        CreateChildDpc(device, ServiceWrites, TRUE, &Context->WriteDpc, "WdfDpcCreate (WriteDpc)");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateChildDpc(device, ServiceReads, TRUE, &Context->ReadDpc, "WdfDpcCreate (ReadDpc)");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Not serialized: it sends the bulk read, which must not happen under the device's lock.
    status = CreateChildDpc(device, RestartReader, FALSE, &Context->ReaderRestartDpc,
                            "WdfDpcCreate (ReaderRestartDpc)");
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Started at open, not here.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, PollTimerFunc, 100);
    timerConfig.AutomaticSerialization = TRUE;
    timerConfig.TolerableDelay = 0;
    InitChildAttributes(&attributes, device);
    status = WdfTimerCreate(&timerConfig, &attributes, &Context->PollTimer);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfTimerCreate (PollTimer)", status);
        return status;
    }

    // The bulk read request: created with no I/O target, used only without the continuous reader.
    InitChildAttributes(&attributes, device);
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(&attributes, USBCOMM_BULK_REQUEST_CONTEXT);
    status = WdfRequestCreate(&attributes, NULL, &Context->BulkReadRequest);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfRequestCreate (BulkReadRequest)", status);
        return status;
    }
    PUSBCOMM_BULK_REQUEST_CONTEXT bulkContext = UsbCommGetBulkRequestContext(Context->BulkReadRequest);
    bulkContext->Device = device;
    InitChildAttributes(&attributes, device);
    status = WdfMemoryCreate(&attributes, NonPagedPool, USBCOMM_POOL_TAG, USBCOMM_TRANSFER_BYTES,
                             &bulkContext->Memory, NULL);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfMemoryCreate (bulk read buffer)", status);
        return status;
    }

    status = CreateManualQueue(device, &Context->ReadQueue, "WdfIoQueueCreate (ReadQueue)");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateManualQueue(device, &Context->WriteQueue, "WdfIoQueueCreate (WriteQueue)");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    InitPortQueueConfig(&queueConfig);
    queueConfig.EvtIoRead = UsbCommEvtIoRead;
    queueConfig.EvtIoWrite = UsbCommEvtIoWrite;
    queueConfig.EvtIoDeviceControl = UsbCommEvtIoDeviceControl;
    queueConfig.EvtIoDefault = UsbCommEvtIoDefault; // flushes
    WDFQUEUE defaultQueue = NULL;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &defaultQueue);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfIoQueueCreate (defaultQueue)", status);
        return status;
    }

    // The ring's storage is allocated once and kept until the device is removed.
    PVOID ringStorage = NULL;
    InitChildAttributes(&attributes, device);
    status = WdfMemoryCreate(&attributes, NonPagedPool, USBCOMM_POOL_TAG, Context->RxRingSize,
                             &Context->RxRingMemory, &ringStorage);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfMemoryCreate (RxRingMemory)", status);
        return status;
    }
    RingInit(&Context->RxRing, (uint8_t *)ringStorage, Context->RxRingSize);
    return status;
}

NTSTATUS PublishPort(PUSBCOMM_DEVICE_CONTEXT Context) {
    WDF_OBJECT_ATTRIBUTES attributes;
    InitChildAttributes(&attributes, Context->Device);
    WDFSTRING nameString = NULL;
    const char *step = "WdfStringCreate"; // the step that failed, for the trace
    NTSTATUS status = WdfStringCreate(NULL, &attributes, &nameString);
    if (NT_SUCCESS(status)) {
        step = "WdfDeviceRetrieveDeviceName";
        status = WdfDeviceRetrieveDeviceName(Context->Device, nameString);
    }
    if (NT_SUCCESS(status)) {
        WdfStringGetUnicodeString(nameString, &Context->DeviceName);
        CopyTerminated(&Context->DeviceName, Context->SerialCommValueName,
                       RTL_NUMBER_OF(Context->SerialCommValueName));
    }

    WCHAR portBuffer[NameBufferChars];
    RtlZeroMemory(portBuffer, sizeof(portBuffer));
    UNICODE_STRING portName;
    InitCountedString(&portName, portBuffer, sizeof(portBuffer));
    if (NT_SUCCESS(status)) {
        // A missing value is a failure: the port needs its name.
        step = "ReadPortName";
        status = ReadPortName(Context, &portName);
    }
    // The registry copy is counted; terminate it for the %ws format.
    WCHAR portTerminated[NameBufferChars + 1];
    if (NT_SUCCESS(status)) {
        CopyTerminated(&portName, portTerminated, RTL_NUMBER_OF(portTerminated));
    }

    WCHAR linkBuffer[NameBufferChars];
    UNICODE_STRING linkName;
    InitCountedString(&linkName, linkBuffer, sizeof(linkBuffer));
    if (NT_SUCCESS(status)) {
        // Reports the overflow of a port name longer than the buffer leaves room for.
        step = "RtlUnicodeStringPrintf (link name)";
        status = RtlUnicodeStringPrintf(&linkName, L"%ws%ws", LinkNamePrefix, portTerminated);
    }
    if (NT_SUCCESS(status)) {
        step = "WdfDeviceCreateSymbolicLink";
        status = WdfDeviceCreateSymbolicLink(Context->Device, &linkName);
    }
    if (NT_SUCCESS(status)) {
        // The data is the port name's characters without a terminating zero.
        step = "RtlWriteRegistryValue (SERIALCOMM)";
        status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, Context->SerialCommValueName,
                                       REG_SZ, portName.Buffer, portName.Length);
        if (NT_SUCCESS(status)) {
            Context->SerialCommWritten = TRUE;
        }
    }
    if (NT_SUCCESS(status)) {
        step = "WdfDeviceCreateDeviceInterface";
        status = WdfDeviceCreateDeviceInterface(Context->Device, &GUID_DEVINTERFACE_COMPORT, NULL);
    }

    if (!NT_SUCCESS(status)) {
        TraceFailure(step, status);
        // A port that failed to come up must not stay listed in the serial-port map.
        if (Context->SerialCommWritten) {
            RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, Context->SerialCommValueName);
            Context->SerialCommWritten = FALSE;
        }
        InitCountedString(&Context->DeviceName, NULL, 0);
        Context->SerialCommValueName[0] = L'\0';
        return status;
    }
    return STATUS_SUCCESS;
}

void UsbCommEvtDeviceCleanup(WDFOBJECT Object) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext((WDFDEVICE)Object);
    if (context->SerialCountTaken) {
        PCONFIGURATION_INFORMATION configuration = IoGetConfigurationInformation();
        InterlockedDecrement((volatile LONG *)&configuration->SerialCount);
    }
    if (context->SerialCommWritten && context->SerialCommValueName[0] != L'\0') {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, context->SerialCommValueName);
    }
}
