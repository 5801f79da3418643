// The framework driver object: takes over the image's dispatch table, AddDevice and unload.
#include "fx_internal.h"

// Which framework driver belongs to which driver object: a small table, since one image holds
// one driver but a test process loads several.
#define FX_MAX_DRIVERS 32

// Creates the framework driver object, records it in a table keyed by DRIVER_OBJECT, and points
// the image's entry points at the framework. WdfDriverCreate builds and commits the object first,
// then registers it, and only then changes the DRIVER_OBJECT, so a failed create leaves the
// image's dispatch table untouched. Unload looks the object up again, calls the driver and takes
// the registration down. The table arrays are read and written under g_DriverTableLock, whereas
// g_LastDriver is accessed atomically without it.
static KSPIN_LOCK g_DriverTableLock;
static volatile LONG g_DriverTableReady;
static PDRIVER_OBJECT g_DriverObjects[FX_MAX_DRIVERS];
static FxDriver *g_Drivers[FX_MAX_DRIVERS];
static FxDriver *volatile g_LastDriver;

// Initializes the spin lock once without needing another lock. The flag goes from 0 to 1 for the
// caller that wins the exchange and to 2 when the lock is usable. Callers that lose spin until
// they see 2, so none can acquire a lock that is still being set up.
static VOID FxDriverTableInit() {
    if (InterlockedCompareExchange(&g_DriverTableReady, 1, 0) == 0) {
        KeInitializeSpinLock(&g_DriverTableLock);
        FxWriteLong(&g_DriverTableReady, 2);
    }
    while (FxReadLong(&g_DriverTableReady) != 2) {
    }
}

// Returns NULL for an unregistered driver object, which WdfDriverCreate relies on to detect a
// second create.
FxDriver *FxDriverFromDriverObject(PDRIVER_OBJECT DriverObject) {
    FxDriverTableInit();
    FxDriver *driver = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_DriverTableLock, &irql);
    for (int i = 0; i < FX_MAX_DRIVERS; i++) {
        if (g_DriverObjects[i] == DriverObject) {
            driver = g_Drivers[i];
            break;
        }
    }
    KeReleaseSpinLock(&g_DriverTableLock, irql);
    return driver;
}

// Adds an entry when Driver is given and removes one when it is NULL. Adding takes the first free
// slot; with all 32 in use it returns STATUS_INSUFFICIENT_RESOURCES. Removing clears the slot that
// matches DriverObject, making it reusable. Adding does not look for duplicates, so the caller
// must check first.
static NTSTATUS FxDriverTableSet(PDRIVER_OBJECT DriverObject, FxDriver *Driver) {
    FxDriverTableInit();
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&g_DriverTableLock, &irql);
    for (int i = 0; i < FX_MAX_DRIVERS; i++) {
        if (Driver != NULL ? g_DriverObjects[i] == NULL : g_DriverObjects[i] == DriverObject) {
            g_DriverObjects[i] = Driver != NULL ? DriverObject : NULL;
            g_Drivers[i] = Driver;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseSpinLock(&g_DriverTableLock, irql);
    return status;
}

// A configured tag of 0 counts as not set and selects the framework's own tag, as does a NULL
// driver.
ULONG FxDriverPoolTag(FxDriver *Driver) {
    if (Driver != NULL && Driver->Config.DriverPoolTag != 0) {
        return Driver->Config.DriverPoolTag;
    }
    return FX_POOL_TAG;
}

static VOID FxDriverDispose(FxObject *Object) {
    FxDriver *driver = (FxDriver *)Object;
    FxFree(driver->RegistryPath.Buffer);
    driver->RegistryPath.Buffer = NULL;
}

static VOID NTAPI FxDriverUnload(PDRIVER_OBJECT DriverObject) {
    FxDriver *driver = FxDriverFromDriverObject(DriverObject);
    if (driver == NULL) {
        return;
    }
    if (driver->Config.EvtDriverUnload != NULL) {
        // Called while the driver is still registered and its object alive, so the callback can
        // use its handle and WdfGetDriver.
        driver->Config.EvtDriverUnload((WDFDRIVER)driver);
    }
    // Cleared only if it still names this driver. If A and then B were created, unloading A leaves
    // B in place.
    if (FxReadPointer((PVOID volatile *)&g_LastDriver) == driver) {
        FxWritePointer((PVOID volatile *)&g_LastDriver, NULL);
    }
    FxDriverTableSet(DriverObject, NULL);
    FxObjectDeleteInternal(&driver->Obj);
    // Comes last so that objects deleted just above, whose freeing may have been put off, are
    // included in the flush.
    FxTombstoneFlush();
}

extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                    WDFDRIVER *Driver) {
    if (Driver != NULL) {
        *Driver = NULL;
    }
    if (!FxVerifierCheckPassive("WdfDriverCreate")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DriverObject == NULL || DriverConfig == NULL || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfDriverCreate: missing driver object or bad config");
        return STATUS_INVALID_PARAMETER;
    }
    if (FxDriverFromDriverObject(DriverObject) != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    FxDriver *driver = (FxDriver *)FxObjectAllocate(FxTypeDriver, sizeof(FxDriver), NULL);
    if (driver == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The driver object is its own Driver, and it is allocated with NULL because no driver exists
    // yet to name.
    driver->Obj.Driver = driver;
    driver->Obj.FrameworkOwned = TRUE;
    // Set before the registry path is allocated, so that deleting the object on a later failure
    // also frees the path.
    driver->Obj.Dispose = FxDriverDispose;
    driver->Obj.SyncScope = WdfSynchronizationScopeNone;
    driver->DriverObject = DriverObject;
    driver->Config = *DriverConfig;
    if (RegistryPath != NULL && RegistryPath->Length > 0) {
        // Lengths are in bytes. A path of 50 characters has Length 100, so 102 bytes are allocated
        // and MaximumLength becomes 102, leaving room for one more WCHAR.
        driver->RegistryPath.Buffer = (PWSTR)FxAllocate(RegistryPath->Length + sizeof(WCHAR));
        if (driver->RegistryPath.Buffer == NULL) {
            FxObjectDeleteInternal(&driver->Obj);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(driver->RegistryPath.Buffer, RegistryPath->Buffer, RegistryPath->Length);
        driver->RegistryPath.Length = RegistryPath->Length;
        driver->RegistryPath.MaximumLength = (USHORT)(RegistryPath->Length + sizeof(WCHAR));
    }
    NTSTATUS status = FxObjectCommit(&driver->Obj, DriverAttributes, NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&driver->Obj);
        return status;
    }
    status = FxDriverTableSet(DriverObject, driver);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&driver->Obj);
        return status;
    }

    // With WdfDriverInitNoDispatchOverride the driver keeps its own dispatch table, but AddDevice
    // and DriverUnload below are still handled separately from this flag.
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride)) {
        // Fills the whole table first, including the last index, so that functions not named below
        // are forwarded or failed by FxDispatchOther. The specific entries must follow this loop
        // or it would overwrite them.
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
            DriverObject->MajorFunction[i] = FxDispatchOther;
        }
        DriverObject->MajorFunction[IRP_MJ_CREATE] = FxDispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = FxDispatchClose;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = FxDispatchCleanup;
        DriverObject->MajorFunction[IRP_MJ_READ] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_WRITE] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = FxDispatchIo;
        DriverObject->MajorFunction[IRP_MJ_PNP] = FxDispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_POWER] = FxDispatchPower;
    }
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver)) {
        // A non-PnP driver gets no AddDevice routine from the framework, since it creates its
        // devices itself.
        DriverObject->DriverExtension->AddDevice = FxDriverAddDevice;
    }
    DriverObject->DriverUnload = FxDriverUnload;
    // Published after the last point of failure, so WdfGetDriver cannot return a driver whose
    // creation was rolled back.
    FxWritePointer((PVOID volatile *)&g_LastDriver, driver);
    if (Driver != NULL) {
        *Driver = (WDFDRIVER)driver;
    }
    return STATUS_SUCCESS;
}

// Returns the most recently created driver, or NULL before the first create and after that driver
// unloads, even if an earlier one is still loaded.
extern "C" WDFDRIVER WdfGetDriver(VOID) {
    return (WDFDRIVER)FxReadPointer((PVOID volatile *)&g_LastDriver);
}

extern "C" PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    FxDriver *driver = (FxDriver *)FxObjectFromHandle(Driver, FxTypeDriver, "WdfDriverWdmGetDriverObject");
    return driver != NULL ? driver->DriverObject : NULL;
}

// Returns the driver object's own buffer, not a copy. The caller must not free it or use it after
// the driver object is disposed of; it is NULL when no path was given at creation.
extern "C" PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) {
    FxDriver *driver = (FxDriver *)FxObjectFromHandle(Driver, FxTypeDriver, "WdfDriverGetRegistryPath");
    return driver != NULL ? driver->RegistryPath.Buffer : NULL;
}

extern "C" NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                                       PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key) {
    *Key = NULL;
    FxDriver *driver =
        (FxDriver *)FxObjectFromHandle(Driver, FxTypeDriver, "WdfDriverOpenParametersRegistryKey");
    if (driver == NULL || !FxVerifierCheckPassive("WdfDriverOpenParametersRegistryKey")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WCHAR buffer[512];
    UNICODE_STRING path;
    path.Buffer = buffer;
    path.Length = 0;
    path.MaximumLength = sizeof(buffer);
    if (driver->RegistryPath.Length + 32 > path.MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyUnicodeString(&path, &driver->RegistryPath);
    NTSTATUS status = RtlAppendUnicodeToString(&path, L"\\Parameters");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE handle = NULL;
    ULONG disposition = 0;
    status = ZwCreateKey(&handle, FxKernelKeyAccess(DesiredAccess), &attributes, 0, NULL,
                         REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FxKey *key = (FxKey *)FxObjectAllocate(FxTypeKey, sizeof(FxKey), driver);
    if (key == NULL) {
        ZwClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    key->Handle = handle;
    key->Obj.Dispose = FxKeyDispose;
    status = FxObjectCommit(&key->Obj, KeyAttributes, &driver->Obj, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&key->Obj);
        return status;
    }
    *Key = (WDFKEY)key;
    return STATUS_SUCCESS;
}
