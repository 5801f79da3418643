// The Plug and Play requests of a port, handled on its dispatch thread.
#include "kernel_api.h"

#include "vcompnp.h"
#include "vcompwr.h"
#include "vcomser.h"
#include "vcomser_read.h"
#include "vcomusb_threads.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomdev_create.h"
#include "vcomlog.h"
#include "vcomnam.h"
#include "vcomser_close.h"
#include "vcomsvc.h"
#include "vcomusb.h"

namespace {

// How long a request whose lower call failed is waited for before it is completed here.
constexpr LONGLONG kFailedForwardWait = 1000 * VCOM_MS;
constexpr USHORT kEventDsr = 0x0010; // SERIAL_EV_DSR

// Sends the request down and waits until it is ours again. A lower call that fails is waited for
// at most 1 s (unless Unbounded) and *LowerFailed is set; the result is the status the request
// carries back.
NTSTATUS ForwardSynchronously(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, BOOLEAN Unbounded, BOOLEAN *LowerFailed) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, VCOMDEV_SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Ext->LowerDeviceObject, Irp);
    if (!NT_SUCCESS(status) && !Unbounded) {
        *LowerFailed = TRUE;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kFailedForwardWait;
        NTSTATUS waited = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout);
        if (waited != STATUS_SUCCESS) {
            // The completion routine signals the event on this stack: it must have run before the
            // function returns. Ask the lower driver to give the request up and wait for it.
            IoCancelIrp(Irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            return status;
        }
        if (!NT_SUCCESS(Irp->IoStatus.Status))
            return Irp->IoStatus.Status;
        return status;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
    // A lower driver that took the request and failed it later failed it all the same.
    *LowerFailed = !NT_SUCCESS(status);
    return status;
}

NTSTATUS CompleteAdmitted(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
    VCOMDEV_Release(Ext, Irp, VCOM_KIND_GENERAL);
    return VCOMDEV_Complete(Irp, Status, 0);
}

NTSTATUS PassDownWithStatus(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    return VCOMDEV_PassDown(Ext, Irp);
}

VOID LogStartStep(int Step) {
    VCOMLOG_Print("%s-%d\n", "VCOMDSP_Dispatch", Step);
}

// What every start and restart resets before the data services may run again.
VOID ResumeDataPath(PVCOM_DEVICE_EXTENSION Ext) {
    Ext->ReadErrorCount = 0;
    Ext->WriteErrorCount = 0;
    Ext->ReadStopRequested = 0;
    Ext->BulkInPaused = 0;
    Ext->BulkOutPaused = 0;
}

VOID WakeDataThreads(PVCOM_DEVICE_EXTENSION Ext) {
    if (VCOMDEV_PortOpen(Ext) == 1) {
        // The configuration switched the handset's channel off; the open port needs it on.
        if (VCOMDEV_Flags(Ext) & DF_CONFIGURED)
            Usb_EnableDevice(Ext);
        StartServices(Ext);
    }
    KeSetEvent(&Ext->NewReadEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    LogStartStep(1626);
    BOOLEAN lowerFailed = FALSE;
    NTSTATUS status = ForwardSynchronously(Ext, Irp, FALSE, &lowerFailed);
    if (lowerFailed) {
        LogStartStep(1650);
        return CompleteAdmitted(Ext, Irp, status);
    }
    LogStartStep(1670);
    status = VCOMUSB_Configure(DeviceObject);
    if (!NT_SUCCESS(status)) {
        LogStartStep(1707);
        return CompleteAdmitted(Ext, Irp, status);
    }
    LogStartStep(1680);
    VCOMDEV_SetGone(Ext, 0);
    Ext->SurpriseStopped = 0;
    VCOMDEV_SetFlags(Ext, DF_PRESENT | DF_STARTED);
    ResumeDataPath(Ext);
    WakeDataThreads(Ext);
    if (!VCOMNAM_CreateLink(DeviceObject))
        LogStartStep(1699);
    LogStartStep(1707);
    return CompleteAdmitted(Ext, Irp, STATUS_SUCCESS);
}

// Stop and query-stop: the device stops at once. The result of the deconfiguration.
NTSTATUS StopDevice(PDEVICE_OBJECT DeviceObject, PVCOM_DEVICE_EXTENSION Ext) {
    StopInterruptService(Ext);
    VCOMPNP_StopDataServices(DeviceObject);
    return VCOMUSB_Unconfigure(DeviceObject);
}

VOID MarkStopped(PVCOM_DEVICE_EXTENSION Ext) {
    VCOMDEV_ClearFlags(Ext, DF_STARTED);
    VCOMDEV_SetFlags(Ext, DF_STOPPED);
}

NTSTATUS QueryCapabilities(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack) {
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == NULL || capabilities->Version < 1)
        return VCOMDEV_PassDown(Ext, Irp);
    BOOLEAN lowerFailed = FALSE;
    NTSTATUS status = ForwardSynchronously(Ext, Irp, TRUE, &lowerFailed);
    if (!NT_SUCCESS(status))
        return CompleteAdmitted(Ext, Irp, status);
    // The port may go away at any time without harm, and it is not a removable disk-like device.
    capabilities->D1Latency = VCOM_D1_LATENCY;
    capabilities->D2Latency = VCOM_D2_LATENCY;
    capabilities->EjectSupported = 0;
    capabilities->Removable = 0;
    capabilities->SurpriseRemovalOK = 1;
    RtlCopyMemory(&Ext->Capabilities, capabilities, sizeof(Ext->Capabilities));
    Ext->Capabilities.SystemWake = PowerSystemWorking;
    VCOMPWR_NormaliseStates(Ext);
    return CompleteAdmitted(Ext, Irp, status);
}

NTSTATUS SurpriseRemoval(PDEVICE_OBJECT DeviceObject, PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    VCOMLOG_Print("<%s> -> IRP_MN_SURPRISE_REMOVAL\n", Ext->PortNameA);
    VCOMDEV_ClearFlags(Ext, DF_PRESENT | DF_STARTED);
    VCOMDEV_SetFlags(Ext, DF_SURPRISE_REMOVED);
    if (Ext->InterfaceLinkName.Buffer != NULL)
        IoSetDeviceInterfaceState(&Ext->InterfaceLinkName, FALSE);
    StopInterruptService(Ext);
    VCOMLOG_Print("<%s> interrupt service stopped.\n", Ext->PortNameA);
    VCOMDEV_SetGone(Ext, 1);
    Ext->SurpriseStopped = 1;
    // Power never comes back to a device that is gone: nothing may wait for it any more (a close
    // parked while the system sleeps, the wake that follows passed straight down).
    VCOMPWR_ForgetPowerWait(Ext);
    VCOMPNP_StopDataServices(DeviceObject);
    // Nothing will carry the waiting reads and writes any more: they fail now rather than when
    // the application closes its handle, which a thread blocked in one of them cannot do.
    VCOMSER_FlushQueuedNodes(Ext);
    if (Ext->NamesCreated == 1)
        VCOMNAM_DeleteLink(DeviceObject);
    VCOMLOG_Print("<%s> <- IRP_MN_SURPRISE_REMOVAL\n", Ext->PortNameA);
    return PassDownWithStatus(Ext, Irp, STATUS_SUCCESS);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PUCHAR Removed) {
    VCOMLOG_Print("<%s> -> IRP_MN_REMOVE_DEVICE\n", Ext->PortNameA);
    StopInterruptService(Ext);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
    VCOMDEV_ClearFlags(Ext, DF_PRESENT | DF_CONFIGURED | DF_STARTED);
    VCOMDEV_SetFlags(Ext, DF_REMOVED);
    KeReleaseSpinLock(&Ext->QueueLock, irql);
    VCOMSER_Cleanup(DeviceObject, Irp);
    *Removed = 1;
    if (Ext->NamesCreated == 1)
        VCOMNAM_DeleteLink(DeviceObject);
    VCOMPNP_RemoveCleanup(DeviceObject, Irp);
    VCOMPNP_FinishRemove(DeviceObject, Irp); // the record is gone from here on
    return STATUS_SUCCESS;
}

// Finishes what the queue still holds at removal and frees its entries. A request whose cancel
// routine already runs stays for that routine.
VOID DrainQueue(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
    while (!IsListEmpty(&Ext->EntryFreeList))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&Ext->EntryFreeList), DISPATCH_ENTRY, Link),
                          VCOM_POOL_TAG);
    PLIST_ENTRY link = Ext->DispatchQueue.Flink;
    while (link != &Ext->DispatchQueue) {
        PDISPATCH_ENTRY entry = CONTAINING_RECORD(link, DISPATCH_ENTRY, Link);
        link = link->Flink;
        if (IoSetCancelRoutine(entry->Irp, NULL) == NULL)
            continue;
        RemoveEntryList(&entry->Link);
        KeReleaseSpinLock(&Ext->QueueLock, irql);
        if (IoGetCurrentIrpStackLocation(entry->Irp)->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(entry->Irp);
        VCOMDEV_Release(Ext, entry->Irp, VCOM_KIND_GENERAL);
        VCOMDEV_Complete(entry->Irp, STATUS_CANCELLED, 0);
        if (!entry->Reserved)
            ExFreePoolWithTag(entry, VCOM_POOL_TAG);
        irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
        link = Ext->DispatchQueue.Flink;
    }
    KeReleaseSpinLock(&Ext->QueueLock, irql);
}

} // namespace

VOID VCOMPNP_StopDataServices(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (VCOMDEV_Flags(ext) & DF_OPEN_ACTIVE) {
        KIRQL irql = VCOMDEV_Lock(&ext->EventLock);
        BOOLEAN waiting = ext->PendingWait != NULL;
        if (waiting && !((ext->WaitMask & kEventDsr) && (ext->EventState & kEventDsr))) {
            ext->WaitMask |= kEventDsr;
            ext->EventState |= kEventDsr;
        }
        VCOMDEV_Unlock(&ext->EventLock, irql);
        // DSR drops, so the application's wait ends with the DSR change as the device goes.
        if (waiting)
            VCOMSER_UpdateEventState(ext, 0, kEventDsr, FALSE);
    }
    CancelReadThread(ext, 0);
    CancelWriteThread(ext, 0);
}

NTSTATUS VCOMPNP_Restart(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)Irp;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    NTSTATUS status = VCOMUSB_Configure(DeviceObject);
    if (NT_SUCCESS(status)) {
        VCOMDEV_ClearFlags(ext, DF_STOPPED);
        VCOMDEV_SetFlags(ext, DF_STARTED);
    }
    ResumeDataPath(ext);
    VCOMDEV_SetGone(ext, 0);
    ext->SurpriseStopped = 0;
    WakeDataThreads(ext);
    return VCOMNAM_CreateLink(DeviceObject) ? status : STATUS_UNSUCCESSFUL;
}

VOID VCOMPNP_RemoveCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    // The reaper stops the dispatch thread once this request has been handled.
    VCOMDRV_ReleaseSlot(ext->SlotIndex);
    InterlockedDecrement(&ext->OutstandingCount);
    // Requests queued behind the removal hold remove-lock references and the dispatch thread that
    // would handle them is this one: finish them before waiting for the references to go.
    // (DF_REMOVED, set under QueueLock, keeps new ones off the queue.)
    DrainQueue(ext);
    IoReleaseRemoveLockAndWait(ext->RemoveLockRef, Irp);
    VCOMSVC_EndThread(ext);
    VCOMDEV_FreeResources(DeviceObject);
}

VOID VCOMPNP_FinishRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    BOOLEAN lowerFailed = FALSE;
    ForwardSynchronously(ext, Irp, TRUE, &lowerFailed);
    IoDetachDevice(ext->LowerDeviceObject);
    VCOMLOG_Print("<- IRP_MN_REMOVE_DEVICE, ntStatus(%08x)\n", 0u);
    // The request leaves the device before the device object goes: its stack location names it.
    VCOMDEV_Complete(Irp, STATUS_SUCCESS, 0);
    IoDeleteDevice(DeviceObject);
}

NTSTATUS VCOMPNP_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR Removed) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    *Removed = 0;
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(DeviceObject, ext, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->QueueLock);
        if (VCOMDEV_PortOpen(ext) == 1) {
            KeReleaseSpinLock(&ext->QueueLock, irql);
            return CompleteAdmitted(ext, Irp, STATUS_UNSUCCESSFUL);
        }
        VCOMDEV_SetFlags(ext, DF_REMOVE_PENDING);
        KeReleaseSpinLock(&ext->QueueLock, irql);
        return PassDownWithStatus(ext, Irp, STATUS_SUCCESS);
    }
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(DeviceObject, ext, Irp, Removed);
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        BOOLEAN lowerFailed = FALSE;
        NTSTATUS status = ForwardSynchronously(ext, Irp, FALSE, &lowerFailed);
        // The removal is off whatever the lower drivers answered: opens are admitted again.
        if (VCOMDEV_Flags(ext) & DF_REMOVE_PENDING)
            VCOMDEV_ClearFlags(ext, DF_REMOVE_PENDING);
        else if (!lowerFailed)
            status = STATUS_SUCCESS;
        return CompleteAdmitted(ext, Irp, status);
    }
    case IRP_MN_STOP_DEVICE: {
        if (VCOMDEV_Flags(ext) & DF_STOPPED)
            return PassDownWithStatus(ext, Irp, STATUS_SUCCESS);
        NTSTATUS status = StopDevice(DeviceObject, ext);
        if (NT_SUCCESS(status))
            MarkStopped(ext);
        return PassDownWithStatus(ext, Irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        StopDevice(DeviceObject, ext); // a query-stop is never refused
        MarkStopped(ext);
        return PassDownWithStatus(ext, Irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_STOP_DEVICE: {
        BOOLEAN lowerFailed = FALSE;
        NTSTATUS status = ForwardSynchronously(ext, Irp, FALSE, &lowerFailed);
        if (!lowerFailed)
            status = (VCOMDEV_Flags(ext) & DF_STOPPED) ? VCOMPNP_Restart(DeviceObject, Irp) : STATUS_SUCCESS;
        return CompleteAdmitted(ext, Irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(ext, Irp, Stack);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(DeviceObject, ext, Irp);
    default:
        return VCOMDEV_PassDown(ext, Irp);
    }
}
