// Device creation from the device-init settings, and what a device announces: its name,
// symbolic links, device interfaces, capabilities and static stop/remove state.
#include "fx_internal.h"

#define FX_DEVICE_EXTENSION_MAGIC 0x46784465u

// ---- Device init --------------------------------------------------------------------------------

static PWDFDEVICE_INIT FxCheckInit(PWDFDEVICE_INIT DeviceInit, const char *Api) {
    if (DeviceInit == NULL) {
        FxVerifierReport(FxRuleInvalidParameter, "%s: NULL device init", Api);
    }
    return DeviceInit;
}

extern "C" NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitAssignName") == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceName == NULL) {
        DeviceInit->HasName = FALSE;
        return STATUS_SUCCESS;
    }
    if (DeviceName->Length > sizeof(DeviceInit->NameBuffer) - sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(DeviceInit->NameBuffer, DeviceName->Buffer, DeviceName->Length);
    DeviceInit->NameBuffer[DeviceName->Length / sizeof(WCHAR)] = 0;
    DeviceInit->Name.Buffer = DeviceInit->NameBuffer;
    DeviceInit->Name.Length = DeviceName->Length;
    DeviceInit->Name.MaximumLength = sizeof(DeviceInit->NameBuffer);
    DeviceInit->HasName = TRUE;
    return STATUS_SUCCESS;
}

extern "C" VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetDeviceType") != NULL) {
        DeviceInit->DeviceType = DeviceType;
    }
}

extern "C" VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics,
                                                BOOLEAN OrInValues) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetCharacteristics") != NULL) {
        DeviceInit->Characteristics =
            OrInValues ? (DeviceInit->Characteristics | DeviceCharacteristics) : DeviceCharacteristics;
    }
}

extern "C" VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                       PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks") == NULL ||
        PnpPowerEventCallbacks == NULL) {
        return;
    }
    if (PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfDeviceInitSetPnpPowerEventCallbacks: wrong Size");
        return;
    }
    DeviceInit->PnpPower = *PnpPowerEventCallbacks;
}

extern "C" VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit,
                                                  PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetRequestAttributes") == NULL || RequestAttributes == NULL) {
        return;
    }
    if (RequestAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES) || RequestAttributes->ParentObject != NULL) {
        FxVerifierReport(
            FxRuleInvalidParameter,
            "WdfDeviceInitSetRequestAttributes: wrong Size or a ParentObject (requests have none)");
        return;
    }
    DeviceInit->RequestAttributes = *RequestAttributes;
    DeviceInit->HasRequestAttributes = TRUE;
}

extern "C" VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit,
                                                 PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                                 PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetFileObjectConfig") == NULL || FileObjectConfig == NULL) {
        return;
    }
    if (FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG)) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfDeviceInitSetFileObjectConfig: wrong Size");
        return;
    }
    DeviceInit->FileConfig = *FileObjectConfig;
    DeviceInit->HasFileConfig = TRUE;
    if (FileObjectAttributes != NULL) {
        DeviceInit->FileAttributes = *FileObjectAttributes;
        DeviceInit->HasFileAttributes = TRUE;
    }
}

extern "C" VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetExclusive") != NULL) {
        DeviceInit->Exclusive = IsExclusive;
    }
}

extern "C" VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetIoType") != NULL) {
        DeviceInit->IoType = IoType;
    }
}

extern "C" VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetPowerPolicyOwnership") != NULL) {
        DeviceInit->PowerPolicyOwner = IsPowerPolicyOwner;
    }
}

extern "C" VOID WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT DeviceInit) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetPowerPageable") != NULL) {
        DeviceInit->PowerPageable = TRUE;
    }
}

extern "C" VOID WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT DeviceInit) {
    if (FxCheckInit(DeviceInit, "WdfDeviceInitSetPowerNotPageable") != NULL) {
        DeviceInit->PowerPageable = FALSE;
    }
}

// ---- AddDevice ----------------------------------------------------------------------------------

NTSTATUS NTAPI FxDriverAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
    FxDriver *driver = FxDriverFromDriverObject(DriverObject);
    if (driver == NULL || driver->Config.EvtDriverDeviceAdd == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PWDFDEVICE_INIT init = (PWDFDEVICE_INIT)FxAllocate(sizeof(WDFDEVICE_INIT));
    if (init == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    init->Driver = driver;
    init->Pdo = Pdo;
    init->DeviceType = FILE_DEVICE_UNKNOWN;
    init->IoType = WdfDeviceIoBuffered;
    init->PowerPolicyOwner = TRUE;
    init->PowerPageable = TRUE;
    NTSTATUS status = driver->Config.EvtDriverDeviceAdd((WDFDRIVER)driver, init);
    FxDevice *device = init->Created;
    FxFree(init);
    if (device == NULL) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (!NT_SUCCESS(status)) {
        // The half-built device goes away with its children; its cleanup runs.
        FxObjectDeleteInternal(&device->Obj);
        return status;
    }
    device->DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// ---- Device -------------------------------------------------------------------------------------

FxDevice *FxDeviceFromDeviceObject(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL || DeviceObject->DeviceExtension == NULL) {
        return NULL;
    }
    FxDeviceExtension *extension = (FxDeviceExtension *)DeviceObject->DeviceExtension;
    return extension->Magic == FX_DEVICE_EXTENSION_MAGIC ? extension->Device : NULL;
}

VOID FxDeviceDeleteLinks(FxDevice *Device) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Device->StateLock, &irql);
        if (IsListEmpty(&Device->Links)) {
            KeReleaseSpinLock(&Device->StateLock, irql);
            break;
        }
        FxLinkEntry *entry = CONTAINING_RECORD(RemoveHeadList(&Device->Links), FxLinkEntry, Link);
        KeReleaseSpinLock(&Device->StateLock, irql);
        if (entry->IsInterface) {
            if (entry->Enabled) {
                IoSetDeviceInterfaceState(&entry->Name, FALSE);
            }
            RtlFreeUnicodeString(&entry->Name);
        } else {
            IoDeleteSymbolicLink(&entry->Name);
            FxFree(entry->Name.Buffer);
        }
        FxFree(entry);
    }
}

// At surprise removal the framework deletes the device's symbolic links at once, while an open
// handle may keep the device object for a long time: a device plugged in again can then create
// the same link name.
VOID FxDeviceDeleteSymbolicLinks(FxDevice *Device) {
    LIST_ENTRY links;
    InitializeListHead(&links);
    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    for (PLIST_ENTRY e = Device->Links.Flink; e != &Device->Links;) {
        FxLinkEntry *entry = CONTAINING_RECORD(e, FxLinkEntry, Link);
        e = e->Flink;
        if (!entry->IsInterface) {
            RemoveEntryList(&entry->Link);
            InsertTailList(&links, &entry->Link);
        }
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    while (!IsListEmpty(&links)) {
        FxLinkEntry *entry = CONTAINING_RECORD(RemoveHeadList(&links), FxLinkEntry, Link);
        IoDeleteSymbolicLink(&entry->Name);
        FxFree(entry->Name.Buffer);
        FxFree(entry);
    }
}

NTSTATUS FxDeviceEnableInterfaces(FxDevice *Device, BOOLEAN Enable) {
    NTSTATUS result = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    for (PLIST_ENTRY e = Device->Links.Flink; e != &Device->Links; e = e->Flink) {
        FxLinkEntry *entry = CONTAINING_RECORD(e, FxLinkEntry, Link);
        if (entry->IsInterface && entry->Enabled != Enable) {
            entry->Enabled = Enable;
            KeReleaseSpinLock(&Device->StateLock, irql);
            NTSTATUS status = IoSetDeviceInterfaceState(&entry->Name, Enable);
            if (!NT_SUCCESS(status)) {
                result = status;
            }
            KeAcquireSpinLock(&Device->StateLock, &irql);
            e = &Device->Links; // the list may have changed: start over
        }
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    return result;
}

static VOID FxDeviceDispose(FxObject *Object) {
    FxDevice *device = (FxDevice *)Object;
    FxDeviceDeleteLinks(device);
    if (device->Lower != NULL) {
        IoDetachDevice(device->Lower);
        device->Lower = NULL;
    }
    if (device->DeviceObject != NULL) {
        ((FxDeviceExtension *)device->DeviceObject->DeviceExtension)->Magic = 0;
        IoDeleteDevice(device->DeviceObject);
        device->DeviceObject = NULL;
    }
    FxFree(device->Name.Buffer);
    device->Name.Buffer = NULL;
}

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                    WDFDEVICE *Device) {
    *Device = NULL;
    if (DeviceInit == NULL || *DeviceInit == NULL) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfDeviceCreate: NULL device init");
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfDeviceCreate")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PWDFDEVICE_INIT init = *DeviceInit;
    if (init->Created != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    FxDriver *driver = init->Driver;
    FxDevice *device = (FxDevice *)FxObjectAllocate(FxTypeDevice, sizeof(FxDevice), driver);
    if (device == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->Obj.Device = device;
    device->Obj.FrameworkOwned = TRUE;
    device->Obj.Dispose = FxDeviceDispose;
    FxSyncLockInit(&device->Lock, device);
    KeInitializeSpinLock(&device->StateLock);
    InitializeListHead(&device->Queues);
    InitializeListHead(&device->Files);
    InitializeListHead(&device->Links);
    InitializeListHead(&device->LiveRequests);
    KeInitializeEvent(&device->StopAckEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&device->RequestsDoneEvent, NotificationEvent, TRUE);
    device->PnpPower = init->PnpPower;
    device->RequestAttributes = init->RequestAttributes;
    device->HasRequestAttributes = init->HasRequestAttributes;
    device->FileConfig = init->FileConfig;
    device->HasFileConfig = init->HasFileConfig;
    device->FileSyncScope =
        init->HasFileAttributes && init->FileAttributes.SynchronizationScope != WdfSynchronizationScopeInvalid
            ? init->FileAttributes.SynchronizationScope
            : WdfSynchronizationScopeInheritFromParent;
    device->FileAttributes = init->FileAttributes;
    device->HasFileAttributes = init->HasFileAttributes;
    device->IoType = init->IoType;
    device->PowerPolicyOwner = init->PowerPolicyOwner;
    device->Pdo = init->Pdo;
    device->DevicePowerState = PowerDeviceD3;
    device->PnpState = FxPnpAdded;

    // Tie the framework device into the driver's tree before anything can fail, so that a
    // failure deletes it (and runs its cleanup) the normal way.
    NTSTATUS status = FxObjectCommit(&device->Obj, DeviceAttributes, &driver->Obj, FALSE);
    if (!NT_SUCCESS(status)) {
        device->Obj.EvtCleanup = NULL; // the driver's cleanup never saw a device
        FxObjectDeleteInternal(&device->Obj);
        return status;
    }
    if (init->HasName) {
        device->Name.Buffer = (PWSTR)FxAllocate(init->Name.Length + sizeof(WCHAR));
        if (device->Name.Buffer == NULL) {
            FxObjectDeleteInternal(&device->Obj);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(device->Name.Buffer, init->Name.Buffer, init->Name.Length);
        device->Name.Length = init->Name.Length;
        device->Name.MaximumLength = (USHORT)(init->Name.Length + sizeof(WCHAR));
    }
    PDEVICE_OBJECT deviceObject = NULL;
    status =
        IoCreateDevice(driver->DriverObject, sizeof(FxDeviceExtension), init->HasName ? &device->Name : NULL,
                       init->DeviceType, init->Characteristics, init->Exclusive, &deviceObject);
    if (!NT_SUCCESS(status)) {
        init->Created = device; // AddDevice deletes it with its cleanup
        *DeviceInit = NULL;
        return status;
    }
    FxDeviceExtension *extension = (FxDeviceExtension *)deviceObject->DeviceExtension;
    extension->Magic = FX_DEVICE_EXTENSION_MAGIC;
    extension->Device = device;
    device->DeviceObject = deviceObject;
    init->Created = device;
    *DeviceInit = NULL;

    if (init->IoType == WdfDeviceIoBuffered) {
        deviceObject->Flags |= DO_BUFFERED_IO;
    } else if (init->IoType == WdfDeviceIoDirect) {
        deviceObject->Flags |= DO_DIRECT_IO;
    }
    if (init->PowerPageable) {
        deviceObject->Flags |= DO_POWER_PAGABLE;
    }
    if (init->Pdo != NULL) {
        device->Lower = IoAttachDeviceToDeviceStack(deviceObject, init->Pdo);
        if (device->Lower == NULL) {
            return STATUS_NO_SUCH_DEVICE;
        }
    }
    FxIoTarget *target = (FxIoTarget *)FxObjectAllocate(FxTypeIoTarget, sizeof(FxIoTarget), driver);
    if (target == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FxIoTargetInit(target, device->Lower);
    target->Obj.FrameworkOwned = TRUE;
    status = FxObjectCommit(&target->Obj, NULL, &device->Obj, TRUE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&target->Obj);
        return status;
    }
    device->DefaultTarget = target;
    *Device = (WDFDEVICE)device;
    return STATUS_SUCCESS;
}

static FxDevice *FxDeviceFromHandle(WDFDEVICE Handle, const char *Api) {
    return (FxDevice *)FxObjectFromHandle(Handle, FxTypeDevice, Api);
}

extern "C" WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceGetDriver");
    return device != NULL ? (WDFDRIVER)device->Obj.Driver : NULL;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceWdmGetDeviceObject");
    return device != NULL ? device->DeviceObject : NULL;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceWdmGetAttachedDevice");
    return device != NULL ? device->Lower : NULL;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceWdmGetPhysicalDevice");
    return device != NULL ? device->Pdo : NULL;
}

extern "C" WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceGetIoTarget");
    return device != NULL ? (WDFIOTARGET)device->DefaultTarget : NULL;
}

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceGetDefaultQueue");
    return device != NULL ? (WDFQUEUE)device->DefaultQueue : NULL;
}

extern "C" NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue,
                                                         WDF_REQUEST_TYPE RequestType) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceConfigureRequestDispatching");
    FxQueue *queue = FxQueueFromHandle(Queue, "WdfDeviceConfigureRequestDispatching");
    if (device == NULL || queue == NULL || queue->Obj.Device != device) {
        return STATUS_INVALID_PARAMETER;
    }
    int major = (int)RequestType;
    if (major < 0 || major > IRP_MJ_MAXIMUM_FUNCTION || major == IRP_MJ_PNP || major == IRP_MJ_POWER ||
        major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) {
        return STATUS_INVALID_PARAMETER;
    }
    if (device->Dispatch[major] != NULL) {
        return STATUS_WDF_BUSY;
    }
    device->Dispatch[major] = queue;
    return STATUS_SUCCESS;
}

static NTSTATUS FxCopyUnicode(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    Destination->Buffer = (PWSTR)FxAllocate(Source->Length + sizeof(WCHAR));
    if (Destination->Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(Destination->Buffer, Source->Buffer, Source->Length);
    Destination->Length = Source->Length;
    Destination->MaximumLength = (USHORT)(Source->Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceCreateSymbolicLink");
    if (device == NULL || SymbolicLinkName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfDeviceCreateSymbolicLink")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (device->Name.Buffer == NULL) {
        return STATUS_INVALID_DEVICE_STATE; // a link needs a named device
    }
    FxLinkEntry *entry = (FxLinkEntry *)FxAllocate(sizeof(FxLinkEntry));
    if (entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = FxCopyUnicode(&entry->Name, SymbolicLinkName);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&entry->Name, &device->Name);
    }
    if (!NT_SUCCESS(status)) {
        FxFree(entry->Name.Buffer);
        FxFree(entry);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    InsertTailList(&device->Links, &entry->Link);
    KeReleaseSpinLock(&device->StateLock, irql);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, CONST GUID *InterfaceClassGUID,
                                                   PCUNICODE_STRING ReferenceString) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceCreateDeviceInterface");
    if (device == NULL || InterfaceClassGUID == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfDeviceCreateDeviceInterface")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    FxLinkEntry *entry = (FxLinkEntry *)FxAllocate(sizeof(FxLinkEntry));
    if (entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IoRegisterDeviceInterface(device->Pdo, InterfaceClassGUID,
                                                (PUNICODE_STRING)ReferenceString, &entry->Name);
    if (!NT_SUCCESS(status)) {
        FxFree(entry);
        return status;
    }
    entry->IsInterface = TRUE;
    entry->InterfaceClass = *InterfaceClassGUID;
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    InsertTailList(&device->Links, &entry->Link);
    KeReleaseSpinLock(&device->StateLock, irql);
    if (FxReadLong(&device->PnpState) == FxPnpStarted) {
        FxDeviceEnableInterfaces(device, TRUE);
    }
    return STATUS_SUCCESS;
}

extern "C" VOID WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, CONST GUID *InterfaceClassGUID,
                                                 PCUNICODE_STRING ReferenceString,
                                                 BOOLEAN IsInterfaceEnabled) {
    UNREFERENCED_PARAMETER(ReferenceString);
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceSetDeviceInterfaceState");
    if (device == NULL || InterfaceClassGUID == NULL) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&device->StateLock, &irql);
    for (PLIST_ENTRY e = device->Links.Flink; e != &device->Links; e = e->Flink) {
        FxLinkEntry *entry = CONTAINING_RECORD(e, FxLinkEntry, Link);
        if (entry->IsInterface &&
            RtlCompareMemory(&entry->InterfaceClass, InterfaceClassGUID, sizeof(GUID)) == sizeof(GUID) &&
            entry->Enabled != IsInterfaceEnabled) {
            entry->Enabled = IsInterfaceEnabled;
            KeReleaseSpinLock(&device->StateLock, irql);
            IoSetDeviceInterfaceState(&entry->Name, IsInterfaceEnabled);
            return;
        }
    }
    KeReleaseSpinLock(&device->StateLock, irql);
}

extern "C" VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceSetPnpCapabilities");
    if (device == NULL || PnpCapabilities == NULL) {
        return;
    }
    if (PnpCapabilities->Size != sizeof(WDF_DEVICE_PNP_CAPABILITIES)) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfDeviceSetPnpCapabilities: wrong Size");
        return;
    }
    device->PnpCaps = *PnpCapabilities;
    device->HasPnpCaps = TRUE;
}

extern "C" VOID WdfDeviceSetStaticStopRemove(WDFDEVICE Device, BOOLEAN Stoppable) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceSetStaticStopRemove");
    if (device == NULL) {
        return;
    }
    if (!Stoppable) {
        InterlockedIncrement(&device->StaticStopRemove);
        return;
    }
    if (InterlockedDecrement(&device->StaticStopRemove) < 0) {
        InterlockedIncrement(&device->StaticStopRemove);
        FxVerifierReport(FxRuleStaticStopRemoveUnbalanced,
                         "WdfDeviceSetStaticStopRemove(TRUE) without a matching call with FALSE");
    }
}

extern "C" NTSTATUS WdfDeviceRetrieveDeviceName(WDFDEVICE Device, WDFSTRING String) {
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceRetrieveDeviceName");
    FxString *string = (FxString *)FxObjectFromHandle(String, FxTypeString, "WdfDeviceRetrieveDeviceName");
    if (device == NULL || string == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (device->Name.Buffer == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    UNICODE_STRING copy;
    NTSTATUS status = FxCopyUnicode(&copy, &device->Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FxFree(string->String.Buffer);
    string->String = copy;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType,
                                             ACCESS_MASK DesiredAccess, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                             WDFKEY *Key) {
    *Key = NULL;
    FxDevice *device = FxDeviceFromHandle(Device, "WdfDeviceOpenRegistryKey");
    if (device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfDeviceOpenRegistryKey")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    HANDLE handle = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(device->Pdo, DeviceInstanceKeyType,
                                              FxKernelKeyAccess(DesiredAccess), &handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FxKey *key = (FxKey *)FxObjectAllocate(FxTypeKey, sizeof(FxKey), device->Obj.Driver);
    if (key == NULL) {
        ZwClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    key->Handle = handle;
    key->Obj.Dispose = FxKeyDispose;
    status = FxObjectCommit(&key->Obj, KeyAttributes, &device->Obj, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&key->Obj);
        return status;
    }
    *Key = (WDFKEY)key;
    return STATUS_SUCCESS;
}

// ---- File objects -------------------------------------------------------------------------------

FxFileObject *FxFileObjectFind(FxDevice *Device, PFILE_OBJECT FileObject) {
    FxFileObject *found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    for (PLIST_ENTRY e = Device->Files.Flink; e != &Device->Files; e = e->Flink) {
        FxFileObject *file = CONTAINING_RECORD(e, FxFileObject, Link);
        if (file->FileObject == FileObject) {
            found = file;
            break;
        }
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    return found;
}

extern "C" WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
    FxFileObject *file =
        (FxFileObject *)FxObjectFromHandle(FileObject, FxTypeFileObject, "WdfFileObjectGetDevice");
    return file != NULL ? (WDFDEVICE)file->Obj.Device : NULL;
}

extern "C" PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject) {
    FxFileObject *file =
        (FxFileObject *)FxObjectFromHandle(FileObject, FxTypeFileObject, "WdfFileObjectWdmGetFileObject");
    return file != NULL ? file->FileObject : NULL;
}
