// Interim forms of the operations declared in pending_operations.h.
//
// Every operation here does the least that is still true to its contract, so that a device can
// be added, started, opened, closed, stopped and removed, and the driver unloaded, before the
// full behaviour exists. Each says what it leaves out. They are replaced one by one by the
// modules that own them; nothing outside this file depends on their present shortcuts.
#include "kernel_api.h"

#include "pending_operations.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomdsp.h"
#include "vcomlog.h"
#include "vcomser_close.h"
#include "vcomsvc.h"

namespace {

NTSTATUS CapabilitiesDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// ---- power --------------------------------------------------------------------------------------

namespace {

NTSTATUS WaitWakeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    PoStartNextPowerIrp(Irp);
    InterlockedDecrement(&ext->OutstandingCount);
    IoReleaseRemoveLock(ext->RemoveLockRef, Irp);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack) {
    // Full form to come: the system-to-device state map, power-down and power-up sequences.
    // Until then every request but a wait-wake is passed down as it is.
    if (Stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        // Holds its admission until the lower drivers complete it.
        IoMarkIrpPending(Irp);
        PoStartNextPowerIrp(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, WaitWakeDone, Ext, TRUE, TRUE, TRUE);
        PoCallDriver(Ext->LowerDeviceObject, Irp);
        return STATUS_PENDING;
    }
    return VCOMDEV_PassDownPower(Ext, Irp);
}

BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    if (Irp != NULL) {
        UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
        if (major != IRP_MJ_CREATE && major != IRP_MJ_WRITE && major != IRP_MJ_CLEANUP)
            return FALSE;
    }
    if (!Ext->Suspended)
        return FALSE;
    PDISPATCH_SLOT slot = VCOMDRV_Slot(Ext->SlotIndex);
    if (slot != NULL)
        KeSetEvent(&slot->PowerRetryEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

NTSTATUS VCOMPWR_QueryCapabilities(PVCOM_DEVICE_EXTENSION Ext) {
    // Asks the bus for the capabilities into the record itself; the answer shapes the power map.
    PDEVICE_OBJECT pdo = Ext->PhysicalDeviceObject;
    DEVICE_CAPABILITIES &caps = Ext->Capabilities;
    RtlZeroMemory(&caps, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    caps.Removable = 0;
    caps.SurpriseRemovalOK = 1;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
    if (irp != NULL) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        next->Parameters.DeviceCapabilities.Capabilities = &caps;
        IoSetCompletionRoutine(irp, CapabilitiesDone, &done, TRUE, TRUE, TRUE);
        status = IoCallDriver(pdo, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
        IoFreeIrp(irp);
    }
    caps.D1Latency = 4000;
    caps.D2Latency = 5000;
    VCOMPWR_NormaliseStates(Ext);
    return status;
}

VOID VCOMPWR_NormaliseStates(PVCOM_DEVICE_EXTENSION Ext) {
    DEVICE_POWER_STATE *map = Ext->Capabilities.DeviceState;
    map[PowerSystemWorking] = PowerDeviceD0;
    if (map[PowerSystemSleeping1] > PowerDeviceD0 && map[PowerSystemSleeping2] > PowerDeviceD0 &&
        map[PowerSystemSleeping3] > PowerDeviceD0)
        return;
    map[PowerSystemSleeping1] = PowerDeviceD3;
    map[PowerSystemSleeping2] = PowerDeviceD3;
    map[PowerSystemSleeping3] = PowerDeviceD3;
    map[PowerSystemHibernate] = PowerDeviceD3;
    map[PowerSystemShutdown] = PowerDeviceD3;
}
