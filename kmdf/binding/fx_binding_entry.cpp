// The image's start and end on the framework: bind before the driver's DriverEntry runs, unbind
// when DriverEntry fails or, later, after the driver object's unload routine has run.
#include "fx_binding.h"

extern "C" {
WDFFUNC FxFunctionTable[FX_TABLE_ENTRIES_V1_9];
PWDF_DRIVER_GLOBALS FxDriverGlobals = NULL;
}

namespace {

// Our pool tag for the one allocation of the layer, "UcoB" in memory order.
const ULONG BindingPoolTag = 0x426F6355;

WCHAR ComponentName[] = FX_FRAMEWORK_COMPONENT;
WDF_BIND_INFO BindInfo = {
    sizeof(WDF_BIND_INFO), ComponentName,   {FX_FRAMEWORK_MAJOR, FX_FRAMEWORK_MINOR, FX_FRAMEWORK_BUILD},
    FX_TABLE_ENTRIES_V1_9, FxFunctionTable, NULL};

// What the unbind needs after DriverEntry has returned: the loader, and a copy of the registry
// path (the caller's string lives only as long as DriverEntry).
FX_LOADER BoundLoader;
UNICODE_STRING BoundRegistryPath;
PDRIVER_UNLOAD DisplacedUnload = NULL;

void ForgetTable() {
    RtlZeroMemory(FxFunctionTable, sizeof(FxFunctionTable));
    FxDriverGlobals = NULL;
}

// The bind served every entry this image calls (a bind that reports success and leaves one out
// would make that call jump through nothing).
bool EveryCalledEntryServed() {
#define FX_ENTRY_SERVED(Name, Index, Count, Source)                                                          \
    if (FxFunctionTable[Index] == NULL) {                                                                    \
        return false;                                                                                        \
    }
    FX_BOUND_FUNCTIONS(FX_ENTRY_SERVED)
    return true;
}

NTSTATUS KeepRegistryPath(PCUNICODE_STRING RegistryPath) {
    USHORT bytes = RegistryPath->Length;
    PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(PagedPool, (SIZE_T)bytes + sizeof(WCHAR), BindingPoolTag);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, RegistryPath->Buffer, bytes);
    copy[bytes / sizeof(WCHAR)] = L'\0';
    BoundRegistryPath.Buffer = copy;
    BoundRegistryPath.Length = bytes;
    BoundRegistryPath.MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void ForgetRegistryPath() {
    if (BoundRegistryPath.Buffer != NULL) {
        ExFreePoolWithTag(BoundRegistryPath.Buffer, BindingPoolTag);
    }
    RtlZeroMemory(&BoundRegistryPath, sizeof(BoundRegistryPath));
}

void Unbind() {
    BoundLoader.Unbind(&BoundRegistryPath, &BindInfo, (PWDF_COMPONENT_GLOBALS)FxDriverGlobals);
    // Any call after this point is a defect; let it fault on the table, not run stale code.
    ForgetTable();
    ForgetRegistryPath();
}

VOID NTAPI UnloadThenUnbind(PDRIVER_OBJECT DriverObject) {
    PDRIVER_UNLOAD unload = DisplacedUnload;
    DisplacedUnload = NULL;
    if (unload != NULL) {
        unload(DriverObject);
    }
    Unbind();
}

} // namespace

extern "C" PWDF_BIND_INFO FxBindingInfo(VOID) {
    return &BindInfo;
}

extern "C" NTSTATUS FxBindingStart(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   const FX_LOADER *Loader, PDRIVER_INITIALIZE DriverInitialize) {
    // The loader keeps its own note in Module; the rest of the record never changes.
    BindInfo.Module = NULL;
    ForgetTable();
    BoundLoader = *Loader;
    DisplacedUnload = NULL;
    NTSTATUS status = KeepRegistryPath(RegistryPath);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status =
        BoundLoader.Bind(DriverObject, RegistryPath, &BindInfo, (PWDF_COMPONENT_GLOBALS *)&FxDriverGlobals);
    if (!NT_SUCCESS(status)) {
        ForgetTable();
        ForgetRegistryPath();
        return status;
    }
    if (!EveryCalledEntryServed() || FxDriverGlobals == NULL) {
        Unbind();
        return STATUS_UNSUCCESSFUL;
    }

    status = DriverInitialize(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        Unbind();
        return status;
    }
    if (FxDriverGlobals->DisplaceDriverUnload) {
        DisplacedUnload = DriverObject->DriverUnload;
        DriverObject->DriverUnload = UnloadThenUnbind;
    } else {
        // Nothing will unbind this image, so nothing needs the path.
        ForgetRegistryPath();
    }
    return status;
}
