// Entry of the bus driver when the bus code is built as a real driver image: the PDO dispatch
// routines serve every major function. (Enumerating children needs a bus FDO that creates the
// PDOs; this image proves that the bus code builds and links against the kernel alone.)
#include "usbbus/sim_bus.h"

static VOID NTAPI SimBusUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    SimBusInitializeDriver(DriverObject);
    DriverObject->DriverUnload = SimBusUnload;
    return STATUS_SUCCESS;
}
