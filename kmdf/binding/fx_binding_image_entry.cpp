// The entry point of a real framework driver image: bind to the framework loader's services,
// then run the driver's own DriverEntry.
#include "fx_binding.h"

extern "C" {
// The framework loader's exports.
NTSTATUS NTAPI WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                              PWDF_BIND_INFO BindInfo, PWDF_COMPONENT_GLOBALS *ComponentGlobals);
NTSTATUS NTAPI WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                PWDF_COMPONENT_GLOBALS ComponentGlobals);

DRIVER_INITIALIZE DriverEntry;
DRIVER_INITIALIZE FxDriverEntry;
}

extern "C" NTSTATUS NTAPI FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    FX_LOADER loader;
    loader.Bind = WdfVersionBind;
    loader.Unbind = WdfVersionUnbind;
    return FxBindingStart(DriverObject, RegistryPath, &loader, DriverEntry);
}
