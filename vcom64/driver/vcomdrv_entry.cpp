// Driver load and unload.
#include "kernel_api.h"

#include "vcom_driver.h"
#include "vcomdsp.h"
#include "vcomlog.h"
#include "vcomser_read.h"
#include "vcomser_write.h"
#include "vcompnp.h"
#include "vcomusb.h"

VCOM_DRIVER_STATE VcomDriver;

namespace {

VOID InstallDispatchTable(PDRIVER_OBJECT DriverObject) {
    const UCHAR routed[] = {
        IRP_MJ_CREATE,
        IRP_MJ_CLOSE,
        IRP_MJ_QUERY_INFORMATION,
        IRP_MJ_SET_INFORMATION,
        IRP_MJ_DEVICE_CONTROL,
        IRP_MJ_INTERNAL_DEVICE_CONTROL,
        IRP_MJ_CLEANUP,
        IRP_MJ_POWER,
        IRP_MJ_SYSTEM_CONTROL,
        IRP_MJ_PNP,
    };
    for (UCHAR major : routed)
        DriverObject->MajorFunction[major] = VCOMDSP_Entry;
    DriverObject->MajorFunction[IRP_MJ_READ] = VCOMSER_Read;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = VCOMSER_Write;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = VCOMSER_Write;
    DriverObject->DriverUnload = VCOMDRV_Unload;
    DriverObject->DriverExtension->AddDevice = VCOMPNP_AddDevice;
}

} // namespace

VOID VCOMDRV_SetCreationDefaults() {
    VCOM_CREATION_DEFAULTS &d = VcomDriver.CreationDefaults;
    d.RxFullOption = 1;
    d.ErrorStopOption = 1;
    d.MaxPacketSize = 64;
    d.RxRingSize = 131072;
    d.ErrorLimit = 3;
    d.BulkInTransferSize = 512;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Driver-wide state starts from zero at every load.
    if (VcomDriver.SlotTable == NULL && VcomDriver.ReaperHandle == NULL && VcomDriver.ReaperThread == NULL)
        RtlZeroMemory(&VcomDriver, sizeof(VcomDriver));

    VCOMLOG_ReadSetting(RegistryPath);
    VCOMLOG_Print("[Velmora] USB Diag driver ---> built on Aug 21 2012 at 12:49:04\n");
    RtlZeroMemory(&VcomDriver.CreationDefaults, sizeof(VcomDriver.CreationDefaults));
    InstallDispatchTable(DriverObject);

    if (VcomDriver.SlotTable == NULL) {
        VcomDriver.SlotTable = static_cast<PDISPATCH_SLOT>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(DISPATCH_SLOT) * VCOM_SLOT_COUNT, VCOM_POOL_TAG));
        if (VcomDriver.SlotTable == NULL)
            return STATUS_UNSUCCESSFUL;
    }
    if (VCOMDRV_StartReaper() < 0)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

VOID VCOMDRV_Unload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    VCOMLOG_Print("[Velmora] USB Serial Unload !\n");
    if (VcomDriver.ReaperHandle != NULL || VcomDriver.ReaperThread != NULL) {
        KeClearEvent(&VcomDriver.ReaperExitedEvent);
        KeSetEvent(&VcomDriver.UnloadEvent, IO_NO_INCREMENT, FALSE);
        if (VcomDriver.ReaperThread != NULL) {
            KeWaitForSingleObject(VcomDriver.ReaperThread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(VcomDriver.ReaperThread);
        } else {
            KeWaitForSingleObject(&VcomDriver.ReaperExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&VcomDriver.ReaperExitedEvent);
        if (VcomDriver.ReaperHandle != NULL)
            ZwClose(VcomDriver.ReaperHandle);
        VcomDriver.ReaperHandle = NULL;
        VcomDriver.ReaperThread = NULL;
    }
    if (VcomDriver.SlotTable != NULL)
        ExFreePoolWithTag(VcomDriver.SlotTable, VCOM_POOL_TAG);
    VcomDriver.SlotTable = NULL;
}
