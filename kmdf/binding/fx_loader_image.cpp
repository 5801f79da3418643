// Our framework stand-in as a kernel image that serves the bind: it exports the framework
// loader's two services and fills each bound driver's table as the framework does
// (fx_bind_service.h), from a table whose 1.9 entries call the stand-in's own functions (the
// driver globals they are given first are not needed there). For kernels without the platform's
// framework (the Wine bench); not shipped.
#include "fx_bind_service.h"
#include "fx_host_kernel.h"

namespace {

// The table entry for a stand-in function: the platform's entry signature in front of it.
template <typename Signature, Signature *Function> struct FxStandInEntry;
template <typename Result, typename... Parameters, Result (*Function)(Parameters...)>
struct FxStandInEntry<Result(Parameters...), Function> {
    static Result NTAPI Call(PWDF_DRIVER_GLOBALS Globals, Parameters... parameters) {
        UNREFERENCED_PARAMETER(Globals);
        return Function(parameters...);
    }
};

// An entry no bound driver calls: the framework's own bug check for a driver that breaks its
// rules.
const ULONG WdfViolationBugCheck = 0x10D;
VOID NTAPI FxUnservedEntry(PWDF_DRIVER_GLOBALS Globals) {
    KeBugCheckEx(WdfViolationBugCheck, 0x1000, (ULONG_PTR)Globals, 0, 0);
}

template <typename Entry> WDFFUNC AsTableEntry(Entry entry) {
    return (WDFFUNC)(ULONG_PTR)entry;
}

// As long as the 1.15 table, so that clients above the copied sizes are served as the framework
// serves them; entries past the 1.9 table's are never served.
const ULONG TableEntries = FX_TABLE_ENTRIES_V1_15;
WDFFUNC Table[TableEntries];
WDF_DRIVER_GLOBALS Globals;
LONG Clients = 0;

void FillTable() {
    for (ULONG i = 0; i < TableEntries; ++i) {
        Table[i] = AsTableEntry(&FxUnservedEntry);
    }
#define FX_SERVE_ROW(Name, Index, Count, Source)                                                             \
    Table[Index] = AsTableEntry(&FxStandInEntry<decltype(Name), &Name>::Call);
    FX_BOUND_FUNCTIONS(FX_SERVE_ROW)
}

} // namespace

extern "C" {

__declspec(dllexport) NTSTATUS NTAPI
    WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                   PWDF_COMPONENT_GLOBALS *ComponentGlobals) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    // One client at a time: the stand-in keeps one driver's state.
    if (BindInfo == NULL || ComponentGlobals == NULL || BindInfo->Size < sizeof(WDF_BIND_INFO) ||
        BindInfo->Version.Major != FX_FRAMEWORK_MAJOR || BindInfo->Version.Minor > FX_FRAMEWORK_MINOR) {
        return STATUS_REVISION_MISMATCH;
    }
    if (InterlockedIncrement(&Clients) != 1) {
        InterlockedDecrement(&Clients);
        return STATUS_TOO_MANY_SESSIONS;
    }
    FillTable();
    NTSTATUS status = FxServeClientTable(BindInfo, Table, TableEntries);
    if (!NT_SUCCESS(status)) {
        InterlockedDecrement(&Clients);
        return status;
    }
    RtlZeroMemory(&Globals, sizeof(Globals));
    Globals.DisplaceDriverUnload = TRUE;
    *ComponentGlobals = (PWDF_COMPONENT_GLOBALS)&Globals;
    return STATUS_SUCCESS;
}

__declspec(dllexport) NTSTATUS NTAPI WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                                      PWDF_COMPONENT_GLOBALS ComponentGlobals) {
    UNREFERENCED_PARAMETER(RegistryPath);
    UNREFERENCED_PARAMETER(BindInfo);
    if ((PVOID)ComponentGlobals != (PVOID)&Globals) {
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedDecrement(&Clients);
    FxKernelDpcShutdown();
    return STATUS_SUCCESS;
}

DRIVER_INITIALIZE DriverEntry;
// Loaded as a service of its own it does nothing; drivers reach it through their imports.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    return STATUS_SUCCESS;
}

} // extern "C"
