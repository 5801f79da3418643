// The framework's own test driver (see fx_testdriver.h).
#include "fx_testdriver.h"

FXT_GLOBALS g_Fxt;

#define FXT_MAX_PARKED 256

typedef struct _FXT_DEVICE_CONTEXT {
    WDFDEVICE Device;
    WDFQUEUE ManualQueue;
    WDFDPC ReleaseDpc;
    WDFTIMER Timer;
    WDFUSBDEVICE UsbDevice;
    WDFUSBPIPE BulkIn;
    WDFREQUEST Parked[FXT_MAX_PARKED];
    ULONG ParkedCount;
} FXT_DEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FXT_DEVICE_CONTEXT, FxtGetContext)

typedef struct _FXT_REQUEST_CONTEXT {
    BOOLEAN Marked;
} FXT_REQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FXT_REQUEST_CONTEXT, FxtGetRequestContext)

// Every serialized callback runs between these: two at once of one device is a framework fault.
static VOID FxtEnter(VOID) {
    if (InterlockedIncrement(&g_Fxt.Stats.Inside) != 1) {
        InterlockedIncrement(&g_Fxt.Stats.Overlaps);
    }
    InterlockedIncrement(&g_Fxt.Stats.Serialized);
    // Stay inside a little, so that an overlap has a window to show.
    for (int i = 0; i < 200; i++) {
        (void)InterlockedCompareExchange(&g_Fxt.Stats.Inside, 0, 0);
    }
}

static VOID FxtLeave(VOID) {
    InterlockedDecrement(&g_Fxt.Stats.Inside);
}

static VOID FxtRemoveParked(FXT_DEVICE_CONTEXT *Context, WDFREQUEST Request) {
    for (ULONG i = 0; i < Context->ParkedCount; i++) {
        if (Context->Parked[i] == Request) {
            Context->Parked[i] = Context->Parked[--Context->ParkedCount];
            return;
        }
    }
}

static VOID FxtCancelParked(WDFREQUEST Request) {
    FxtEnter();
    InterlockedIncrement(&g_Fxt.Stats.Cancels);
    WDFQUEUE queue = WdfRequestGetIoQueue(Request);
    FXT_DEVICE_CONTEXT *context = FxtGetContext(WdfIoQueueGetDevice(queue));
    FxtGetRequestContext(Request)->Marked = FALSE;
    if (g_Fxt.Fault != FxtCancelHandsOn) {
        FxtRemoveParked(context, Request);
        WdfRequestComplete(Request, STATUS_CANCELLED);
    }
    FxtLeave();
}

static VOID FxtReleaseDpc(WDFDPC Dpc) {
    FxtEnter();
    InterlockedIncrement(&g_Fxt.Stats.DpcRuns);
    FXT_DEVICE_CONTEXT *context = FxtGetContext(WdfDpcGetParentObject(Dpc));
    while (context->ParkedCount > 0) {
        WDFREQUEST request = context->Parked[--context->ParkedCount];
        NTSTATUS status = STATUS_SUCCESS;
        if (FxtGetRequestContext(request)->Marked) {
            FxtGetRequestContext(request)->Marked = FALSE;
            status = WdfRequestUnmarkCancelable(request);
        }
        if (status == STATUS_CANCELLED) {
            continue; // its cancel callback is due: it completes or keeps it
        }
        InterlockedIncrement(&g_Fxt.Stats.Completed);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    }
    FxtLeave();
}

static VOID FxtTimer(WDFTIMER Timer) {
    FxtEnter();
    InterlockedIncrement(&g_Fxt.Stats.TimerTicks);
    if (g_Fxt.Fault == FxtFaultPassiveAtDispatch) {
        WdfTimerStop(Timer, TRUE); // at DISPATCH_LEVEL, from its own callback: both wrong
    }
    FxtLeave();
}

static VOID FxtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    FxtEnter();
    FXT_DEVICE_CONTEXT *context = FxtGetContext(WdfIoQueueGetDevice(Queue));
    switch (IoControlCode) {
    case IOCTL_FXT_PING:
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
        if (g_Fxt.Fault == FxtFaultDoubleCompletion) {
            WdfRequestComplete(Request, STATUS_SUCCESS);
        }
        break;
    case IOCTL_FXT_PARK: {
        if (context->ParkedCount >= FXT_MAX_PARKED) {
            WdfRequestComplete(Request, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        if (g_Fxt.Fault == FxtFaultLeakAtRemoval) {
            context->Parked[context->ParkedCount++] = Request; // never completed
            break;
        }
        NTSTATUS status = WdfRequestMarkCancelableEx(Request, FxtCancelParked);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
            break;
        }
        FxtGetRequestContext(Request)->Marked = TRUE;
        if (g_Fxt.Fault == FxtFaultCompleteCancelable) {
            WdfRequestComplete(Request, STATUS_SUCCESS);
            break;
        }
        context->Parked[context->ParkedCount++] = Request;
        InterlockedExchangePointer((PVOID volatile *)&g_Fxt.LastParked, Request);
        break;
    }
    case IOCTL_FXT_RELEASE:
        WdfDpcEnqueue(context->ReleaseDpc);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        break;
    case IOCTL_FXT_REGISTRY: {
        WDFKEY key;
        NTSTATUS status = WdfDeviceOpenRegistryKey(context->Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                                   WDF_NO_OBJECT_ATTRIBUTES, &key);
        if (NT_SUCCESS(status)) {
            WdfRegistryClose(key);
        }
        WdfRequestComplete(Request, status);
        break;
    }
    case IOCTL_FXT_SERVE_READS: {
        WDFREQUEST read;
        ULONG served = 0;
        while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(context->ManualQueue, &read))) {
            PVOID buffer;
            size_t length;
            NTSTATUS status = WdfRequestRetrieveOutputBuffer(read, 1, &buffer, &length);
            if (NT_SUCCESS(status)) {
                RtlFillMemory(buffer, length, 'R');
            }
            WdfRequestCompleteWithInformation(read, status, NT_SUCCESS(status) ? length : 0);
            served++;
        }
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, served);
        break;
    }
    default:
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
    FxtLeave();
}

static VOID FxtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Length);
    FxtEnter();
    FXT_DEVICE_CONTEXT *context = FxtGetContext(WdfIoQueueGetDevice(Queue));
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, context->ManualQueue);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
    FxtLeave();
}

static VOID FxtWriteComplete(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                             WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Context);
    WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, Params->IoStatus.Information);
}

// Writes go to the bulk OUT pipe as they are, one transfer each, completed from the pipe.
static VOID FxtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Queue);
    FxtEnter();
    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveInputMemory(Request, &memory);
    if (NT_SUCCESS(status) && g_Fxt.BulkOut == NULL) {
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
    } else if (NT_SUCCESS(status)) {
        status = WdfUsbTargetPipeFormatRequestForWrite(g_Fxt.BulkOut, Request, memory, NULL);
        if (NT_SUCCESS(status)) {
            WdfRequestSetCompletionRoutine(Request, FxtWriteComplete, NULL);
            if (!WdfRequestSend(Request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), WDF_NO_SEND_OPTIONS)) {
                WdfRequestComplete(Request, WdfRequestGetStatus(Request));
            }
        } else {
            WdfRequestComplete(Request, status);
        }
    } else {
        WdfRequestComplete(Request, status);
    }
    FxtLeave();
}

static VOID FxtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    UNREFERENCED_PARAMETER(Queue);
    FxtEnter();
    InterlockedIncrement(&g_Fxt.Stats.IoStop);
    InterlockedIncrement((ActionFlags & WdfRequestStopActionPurge) ? &g_Fxt.Stats.IoStopPurges
                                                                   : &g_Fxt.Stats.IoStopSuspends);
    if (ActionFlags & WdfRequestStopActionSuspend) {
        if ((ActionFlags & WdfRequestStopRequestCancelable) && FxtGetRequestContext(Request)->Marked) {
            if (WdfRequestUnmarkCancelable(Request) == STATUS_CANCELLED) {
                FxtLeave();
                return; // cancelled meanwhile; its callback completes it
            }
            FxtGetRequestContext(Request)->Marked = FALSE;
        }
        WdfRequestStopAcknowledge(Request, FALSE);
    } else if (ActionFlags & WdfRequestStopActionPurge) {
        WdfRequestCancelSentRequest(Request); // a write in flight comes back cancelled
    }
    FxtLeave();
}

static VOID FxtIoResume(WDFQUEUE Queue, WDFREQUEST Request) {
    FxtEnter();
    InterlockedIncrement(&g_Fxt.Stats.IoResume);
    FXT_DEVICE_CONTEXT *context = FxtGetContext(WdfIoQueueGetDevice(Queue));
    BOOLEAN parked = FALSE;
    for (ULONG i = 0; i < context->ParkedCount; i++) {
        parked = parked || context->Parked[i] == Request;
    }
    if (parked && !FxtGetRequestContext(Request)->Marked) {
        if (NT_SUCCESS(WdfRequestMarkCancelableEx(Request, FxtCancelParked))) {
            FxtGetRequestContext(Request)->Marked = TRUE;
        } else {
            FxtRemoveParked(context, Request);
            WdfRequestComplete(Request, STATUS_CANCELLED);
        }
    }
    FxtLeave();
}

static VOID FxtCanceledOnQueue(WDFQUEUE Queue, WDFREQUEST Request) {
    UNREFERENCED_PARAMETER(Queue);
    FxtEnter();
    InterlockedIncrement(&g_Fxt.Stats.CanceledOnQueue);
    InterlockedExchange(&g_Fxt.Stats.CanceledOnQueueStatus, WdfRequestGetStatus(Request));
    WdfRequestComplete(Request, STATUS_CANCELLED);
    FxtLeave();
}

// ---- USB ----------------------------------------------------------------------------------------

static VOID FxtReadComplete(WDFUSBPIPE Pipe, WDFMEMORY Buffer, size_t NumBytesTransferred,
                            WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Pipe);
    FXT_DEVICE_CONTEXT *context = (FXT_DEVICE_CONTEXT *)Context;
    WdfObjectAcquireLock(context->Device);
    FxtEnter();
    PUCHAR data = (PUCHAR)WdfMemoryGetBuffer(Buffer, NULL);
    LONG at = InterlockedCompareExchange(&g_Fxt.ReceivedCount, 0, 0);
    for (size_t i = 0; i < NumBytesTransferred && at < FXT_RECEIVE_CAPACITY; i++) {
        g_Fxt.Received[at++] = data[i];
    }
    InterlockedExchange(&g_Fxt.ReceivedCount, at);
    InterlockedIncrement(&g_Fxt.Stats.ReaderChunks);
    FxtLeave();
    WdfObjectReleaseLock(context->Device);
}

static BOOLEAN FxtReadersFailed(WDFUSBPIPE Pipe, NTSTATUS Status, USBD_STATUS UsbdStatus) {
    UNREFERENCED_PARAMETER(Pipe);
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(UsbdStatus);
    InterlockedIncrement(&g_Fxt.Stats.ReadersFailed);
    return TRUE;
}

static NTSTATUS FxtPrepareUsb(FXT_DEVICE_CONTEXT *Context) {
    NTSTATUS status = STATUS_SUCCESS;
    if (Context->UsbDevice == NULL) {
        status = WdfUsbTargetDeviceCreate(Context->Device, WDF_NO_OBJECT_ATTRIBUTES, &Context->UsbDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    if (g_Fxt.SelectSingle) {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    } else {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, NULL);
    }
    status = WdfUsbTargetDeviceSelectConfig(Context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    g_Fxt.SelectStatus = status;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    g_Fxt.UsbDevice = Context->UsbDevice;
    Context->BulkIn = NULL;
    g_Fxt.BulkOut = NULL;
    g_Fxt.SecondBulkIn = NULL;
    for (UCHAR i = 0; i < WdfUsbTargetDeviceGetNumInterfaces(Context->UsbDevice); i++) {
        WDFUSBINTERFACE usbInterface = WdfUsbTargetDeviceGetInterface(Context->UsbDevice, i);
        for (UCHAR p = 0; usbInterface != NULL && p < WdfUsbInterfaceGetNumConfiguredPipes(usbInterface);
             p++) {
            WDF_USB_PIPE_INFORMATION info;
            WDF_USB_PIPE_INFORMATION_INIT(&info);
            WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usbInterface, p, &info);
            if (info.PipeType == WdfUsbPipeTypeBulk && WdfUsbTargetPipeIsOutEndpoint(pipe) &&
                g_Fxt.BulkOut == NULL) {
                g_Fxt.BulkOut = pipe;
            }
            if (info.PipeType == WdfUsbPipeTypeBulk && WdfUsbTargetPipeIsInEndpoint(pipe)) {
                if (Context->BulkIn == NULL) {
                    Context->BulkIn = pipe;
                } else if (g_Fxt.SecondBulkIn == NULL) {
                    g_Fxt.SecondBulkIn = pipe;
                }
            }
        }
    }
    if (Context->BulkIn == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    g_Fxt.BulkIn = Context->BulkIn;
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, FxtReadComplete, Context, 4096);
    config.EvtUsbTargetPipeReadersFailed = FxtReadersFailed;
    return WdfUsbTargetPipeConfigContinuousReader(Context->BulkIn, &config);
}

// ---- PnP and power ------------------------------------------------------------------------------

static NTSTATUS FxtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST Raw, WDFCMRESLIST Translated) {
    UNREFERENCED_PARAMETER(Raw);
    UNREFERENCED_PARAMETER(Translated);
    InterlockedIncrement(&g_Fxt.Stats.Prepare);
    return g_Fxt.UseUsb ? FxtPrepareUsb(FxtGetContext(Device)) : STATUS_SUCCESS;
}

static NTSTATUS FxtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST Translated) {
    UNREFERENCED_PARAMETER(Translated);
    InterlockedIncrement(&g_Fxt.Stats.Release);
    InterlockedExchange(&g_Fxt.Stats.PurgesAtRelease, g_Fxt.Stats.IoStopPurges);
    FXT_DEVICE_CONTEXT *context = FxtGetContext(Device);
    // What is still parked goes back now, as a real driver's release of the hardware does.
    WdfObjectAcquireLock(Device);
    while (g_Fxt.Fault != FxtFaultLeakAtRemoval && g_Fxt.Fault != FxtCancelHandsOn &&
           context->ParkedCount > 0) {
        WDFREQUEST request = context->Parked[--context->ParkedCount];
        if (FxtGetRequestContext(request)->Marked) {
            FxtGetRequestContext(request)->Marked = FALSE;
            if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
                continue;
            }
        }
        WdfRequestComplete(request, STATUS_CANCELLED);
    }
    WdfObjectReleaseLock(Device);
    return STATUS_SUCCESS;
}

static NTSTATUS FxtD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(PreviousState);
    InterlockedIncrement(&g_Fxt.Stats.D0Entry);
    FXT_DEVICE_CONTEXT *context = FxtGetContext(Device);
    WdfTimerStart(context->Timer, WDF_REL_TIMEOUT_IN_MS(5));
    if (context->BulkIn != NULL) {
        return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(context->BulkIn));
    }
    return STATUS_SUCCESS;
}

static NTSTATUS FxtD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    InterlockedIncrement(&g_Fxt.Stats.D0Exit);
    InterlockedExchange(&g_Fxt.Stats.LastD0ExitTarget, (LONG)TargetState);
    InterlockedExchange(&g_Fxt.Stats.SuspendsAtD0Exit, g_Fxt.Stats.IoStopSuspends);
    InterlockedExchange(&g_Fxt.Stats.PurgesAtD0Exit, g_Fxt.Stats.IoStopPurges);
    FXT_DEVICE_CONTEXT *context = FxtGetContext(Device);
    if (g_Fxt.Fault != FxtFaultPassiveAtDispatch) {
        WdfTimerStop(context->Timer, TRUE);
    }
    if (context->BulkIn != NULL) {
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(context->BulkIn), WdfIoTargetCancelSentIo);
    }
    return g_Fxt.Fault == FxtFaultFailD0Exit ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

static VOID FxtFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(FileObject);
    InterlockedIncrement(&g_Fxt.Stats.FileCreates);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static VOID FxtFileClose(WDFFILEOBJECT FileObject) {
    UNREFERENCED_PARAMETER(FileObject);
    InterlockedIncrement(&g_Fxt.Stats.FileCloses);
}

static VOID FxtDeviceCleanup(WDFOBJECT Object) {
    UNREFERENCED_PARAMETER(Object);
    InterlockedIncrement(&g_Fxt.Stats.DeviceCleanups);
}

static NTSTATUS FxtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    LONG number = InterlockedIncrement(&g_Fxt.Devices);
    WCHAR nameBuffer[64];
    UNICODE_STRING name = {0, sizeof(nameBuffer), nameBuffer};
    NTSTATUS status = RtlUnicodeStringPrintf(&name, L"\\Device\\FxTest%d", (int)number);
    if (NT_SUCCESS(status)) {
        status = WdfDeviceInitAssignName(DeviceInit, &name);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_UNKNOWN);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = FxtPrepareHardware;
    pnp.EvtDeviceReleaseHardware = FxtReleaseHardware;
    pnp.EvtDeviceD0Entry = FxtD0Entry;
    pnp.EvtDeviceD0Exit = FxtD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, FXT_REQUEST_CONTEXT);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, FxtFileCreate, FxtFileClose, WDF_NO_EVENT_CALLBACK);
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);
    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoBuffered);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FXT_DEVICE_CONTEXT);
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    attributes.EvtCleanupCallback = FxtDeviceCleanup;
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FXT_DEVICE_CONTEXT *context = FxtGetContext(device);
    context->Device = device;
    g_Fxt.Device = device;
    WCHAR linkBuffer[64];
    UNICODE_STRING link = {0, sizeof(linkBuffer), linkBuffer};
    status = RtlUnicodeStringPrintf(&link, L"\\DosDevices\\FXTEST%d", (int)number);
    if (NT_SUCCESS(status)) {
        status = WdfDeviceCreateSymbolicLink(device, &link);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = FxtIoDeviceControl;
    queueConfig.EvtIoRead = FxtIoRead;
    queueConfig.EvtIoWrite = FxtIoWrite;
    queueConfig.EvtIoStop = FxtIoStop;
    queueConfig.EvtIoResume = FxtIoResume;
    queueConfig.EvtIoCanceledOnQueue = FxtCanceledOnQueue;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.EvtIoCanceledOnQueue = FxtCanceledOnQueue;
    queueConfig.EvtIoStop = FxtIoStop;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &context->ManualQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_OBJECT_ATTRIBUTES childAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&childAttributes);
    childAttributes.ParentObject = device;
    WDF_DPC_CONFIG dpcConfig;
    WDF_DPC_CONFIG_INIT(&dpcConfig, FxtReleaseDpc);
    status = WdfDpcCreate(&dpcConfig, &childAttributes, &context->ReleaseDpc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, FxtTimer, 5);
    status = WdfTimerCreate(&timerConfig, &childAttributes, &context->Timer);
    if (NT_SUCCESS(status)) {
        status = WdfRequestCreate(&childAttributes, NULL, &g_Fxt.AddRequest);
    }
    if (NT_SUCCESS(status) && g_Fxt.Fault == FxtFaultFailAdd) {
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS FxtDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FxtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
