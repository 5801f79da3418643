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

// ---- data threads -------------------------------------------------------------------------------

NTSTATUS VCOMUSB_AllocBulkInSlot(PVCOM_DEVICE_EXTENSION Ext) {
    // The slot's buffer and request; the bulk-in thread that uses them is to come.
    PBULKIN_SLOT slot = Ext->BulkInSlots;
    if (slot == NULL)
        return STATUS_NO_MEMORY;
    Ext->BulkInSubmitIndex = 0;
    Ext->BulkInConsumeIndex = 0;
    Ext->BulkInDoneIndex = 0;
    InitializeListHead(&Ext->BulkInDoneList);
    slot->HasResult = 0;
    slot->Count = 0;
    slot->Status = STATUS_PENDING;
    if (slot->Buffer != NULL)
        return STATUS_SUCCESS;
    slot->Buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, Ext->Defaults.BulkInTransferSize, VCOM_POOL_TAG));
    slot->Irp = slot->Buffer != NULL ? IoAllocateIrp(Ext->Self->StackSize, FALSE) : NULL;
    if (slot->Irp == NULL) {
        if (slot->Buffer != NULL)
            ExFreePoolWithTag(slot->Buffer, VCOM_POOL_TAG);
        slot->Buffer = NULL;
        return STATUS_NO_MEMORY;
    }
    slot->Device = Ext;
    slot->Index = 0;
    slot->State = 0;
    KeInitializeEvent(&slot->DoneEvent, NotificationEvent, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS VCOMUSB_AllocBulkOutSlot(PVCOM_DEVICE_EXTENSION Ext) {
    // The slot and its request; the write thread that uses them is to come.
    InitializeListHead(&Ext->BulkOutFreeSlots);
    InitializeListHead(&Ext->BulkOutInFlight);
    InitializeListHead(&Ext->BulkOutCompleted);
    InitializeListHead(&Ext->BulkOutCancelRequests);
    auto *slot =
        static_cast<PBULKOUT_SLOT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BULKOUT_SLOT), VCOM_POOL_TAG));
    if (slot == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(slot, sizeof(*slot));
    slot->Irp = IoAllocateIrp(Ext->Self->StackSize, FALSE);
    if (slot->Irp == NULL) {
        ExFreePoolWithTag(slot, VCOM_POOL_TAG);
        return STATUS_NO_MEMORY;
    }
    slot->Device = Ext;
    KeInitializeEvent(&slot->DoneEvent, NotificationEvent, FALSE);
    InsertTailList(&Ext->BulkOutFreeSlots, &slot->Link);
    Ext->BulkOutSlotTable[0] = slot;
    Ext->WriteWaitTable[VCOM_WRITE_WAIT_OBJECTS - 1] = &slot->DoneEvent;
    Ext->BulkOutCancelRecords[0].SlotIndex = -1;
    return STATUS_SUCCESS;
}

NTSTATUS StartServices(PVCOM_DEVICE_EXTENSION Ext) {
    // Full form to come: the read, bulk-in and write threads.
    if (Ext->LinkMode > VCOM_LINK_BULK_PAIR)
        return STATUS_UNSUCCESSFUL;
    return StartInterruptService(Ext->Self);
}

NTSTATUS CancelReadThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason) {
    // No read thread is ever started yet, so there is none to stop.
    (void)Ext;
    (void)Reason;
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CancelWriteThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason) {
    (void)Ext;
    (void)Reason;
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VCOMUSB_PauseBulkIn(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->BulkInThreadHandle == NULL && Ext->BulkInThreadObject == NULL)
        return STATUS_UNSUCCESSFUL; // no thread to pause
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS VCOMUSB_PauseBulkOut(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->WriteThreadHandle == NULL && Ext->WriteThreadObject == NULL)
        return STATUS_UNSUCCESSFUL;
    return STATUS_NOT_IMPLEMENTED;
}

// ---- serial control, read, write and wait -------------------------------------------------------

namespace {

// The checks every data request passes before it is admitted; the data path itself is to come.
NTSTATUS RefuseData(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Kind) {
    if (DeviceObject == NULL)
        return VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->PortOpen == 0)
        return VCOMDEV_Complete(Irp, STATUS_UNSUCCESSFUL, 0);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockRef, Irp);
    if (!NT_SUCCESS(status))
        return VCOMDEV_Complete(Irp, status, 0);
    InterlockedIncrement(VCOMDEV_KindCounter(ext, Kind));
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        status = STATUS_UNSUCCESSFUL;
    else if (!VCOMDEV_IsRunning(ext) || ext->Gone)
        status = STATUS_DELETE_PENDING;
    else
        status = STATUS_NOT_IMPLEMENTED;
    VCOMDEV_Release(ext, Irp, Kind);
    return VCOMDEV_Complete(Irp, status, 0);
}

} // namespace

NTSTATUS VCOMSER_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return RefuseData(DeviceObject, Irp, VCOM_KIND_READ);
}

NTSTATUS VCOMSER_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return RefuseData(DeviceObject, Irp, VCOM_KIND_WRITE);
}

VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->RxEmpty = 1;
    Ext->RxRead = Ext->RxRing;
    Ext->RxWrite = Ext->RxRing;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext) {
    // No transfer node is queued before the read and write paths exist.
    (void)Ext;
}

NTSTATUS VCOMSER_ImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The write queue is to come; until then the character is refused like a write.
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    Irp->IoStatus.Information = 0;
    if (!VCOMDEV_IsRunning(ext) || ext->PortOpen == 0 || ext->Gone)
        return STATUS_DELETE_PENDING;
    return STATUS_NOT_IMPLEMENTED;
}

ULONG VCOMSER_PendingWriteBytes(PVCOM_DEVICE_EXTENSION Ext) {
    // Nothing is ever queued for sending before the write path exists.
    (void)Ext;
    return 0;
}

ULONG VCOMSER_MarkReadsForPurge(PVCOM_DEVICE_EXTENSION Ext) {
    // No read is ever queued before the read path exists.
    (void)Ext;
    return 0;
}

VOID VCOMSER_RemovePurgedReads(PVCOM_DEVICE_EXTENSION Ext) {
    (void)Ext;
}

NTSTATUS VCOMSER_QueueRead(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    // No read thread takes a node yet.
    (void)Ext;
    (void)Irp;
    return STATUS_SUCCESS;
}
