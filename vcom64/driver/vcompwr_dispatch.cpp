// Power requests of a running port.
//
// A system request goes down first; on its way back it is held while a device request for the
// state the capability map gives is asked of the power manager, and it completes with that
// request's status. A device set to a lower state runs the power-down steps before it goes
// down; a set to D0 runs the power-up sequence in a work item once the bus has powered the
// device. Completion routines only record state, complete or hand work on: everything that
// talks to the device runs on the dispatch thread or in the power-up work at passive level.
#include "kernel_api.h"

#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcompwr.h"
#include "vcompwr_rules.h"
#include "vcomsvc.h"
#include "vcomusb.h"
#include "vcomusb_threads.h"

namespace {

constexpr LONGLONG kChannelSwitchPause = 1000 * VCOM_MS;
constexpr LONGLONG kResumeLimit = 60000 * VCOM_MS;

// The remove-lock tag of the reference each device request the driver asks for holds; the
// request itself is not known before the power manager may already have completed it.
PVOID DeviceRequestTag(PVCOM_DEVICE_EXTENSION Ext) {
    return &Ext->PowerContext;
}

VOID Release(PVCOM_DEVICE_EXTENSION Ext, PVOID Tag) {
    InterlockedDecrement(&Ext->OutstandingCount);
    IoReleaseRemoveLock(Ext->RemoveLockRef, Tag);
}

// Suspended and DevicePowerState change under QueueLock, where the dispatch thread decides
// whether a request waits for power.
VOID SetPowerBookkeeping(PVCOM_DEVICE_EXTENSION Ext, UCHAR Suspended, DEVICE_POWER_STATE State) {
    KIRQL irql = VCOMDEV_Lock(&Ext->QueueLock);
    __atomic_store_n(&Ext->Suspended, Suspended, __ATOMIC_SEQ_CST);
    __atomic_store_n(&Ext->DevicePowerState, State, __ATOMIC_SEQ_CST);
    VCOMDEV_Unlock(&Ext->QueueLock, irql);
}

VOID ReportDeviceState(PVCOM_DEVICE_EXTENSION Ext, DEVICE_POWER_STATE State) {
    POWER_STATE state;
    state.DeviceState = State;
    PoSetPowerState(Ext->Self, DevicePowerState, state);
}

VOID SetReadSideActive(PVCOM_DEVICE_EXTENSION Ext, UCHAR Active) {
    // The bulk-in thread reads it under ReadLock when it decides whether a result is delivered.
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->ReadSideActive = Active;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

// Fails a request the power code answers itself: next power request, status, reference.
NTSTATUS Refuse(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    Release(Ext, Irp);
    return Status;
}

// Passes the request down with a completion routine that gets the device record; the routine,
// or what it starts, gives back the request's reference.
NTSTATUS Forward(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_COMPLETION_ROUTINE Routine) {
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, Ext, TRUE, TRUE, TRUE);
    (void)PoCallDriver(Ext->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}

// Lets a forwarded request go on upward from its completion routine.
NTSTATUS LetComplete(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PoStartNextPowerIrp(Irp);
    Release(Ext, Irp);
    return STATUS_SUCCESS;
}

NTSTATUS WaitWakeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PoStartNextPowerIrp(Irp);
    Release(ext, Irp);
    return STATUS_SUCCESS;
}

// Callback of a device request the driver asked for. Context is the device record when a
// system request waits for this one, and none when nothing waits (a set to the working state
// on a platform with driver model 6.0, whose system request has completed already): so a late
// device request never finishes a system request that came after it.
VOID DevicePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                     PIO_STATUS_BLOCK IoStatus) {
    (void)DeviceObject;
    (void)MinorFunction;
    (void)PowerState;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    if (ext == NULL || ext->HeldSystemIrp == NULL)
        return;
    PIRP system = ext->HeldSystemIrp;
    ext->HeldSystemIrp = NULL;
    system->IoStatus.Status = IoStatus->Status;
    system->IoStatus.Information = 0;
    PoStartNextPowerIrp(system);
    IoCompleteRequest(system, IO_NO_INCREMENT);
    Release(ext, system);
    Release(ext, DeviceRequestTag(ext));
}

// A system request came back from the bus with success: ask for the device request that goes
// with it. Returns TRUE when the system request now waits for it.
BOOLEAN RequestDevicePower(PVCOM_DEVICE_EXTENSION Ext, PIRP SystemIrp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(SystemIrp);
    UCHAR minor = stack->MinorFunction;
    SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
    POWER_STATE device;
    device.DeviceState = VCOMPWR_DeviceStateFor(Ext->Capabilities.DeviceState, system);

    // Decided before the request is asked for: its callback may run before the call returns.
    BOOLEAN held = VCOMPWR_HoldsSystemRequest(Ext->WdmLevel, minor, system);
    Ext->HeldSystemIrp = held ? SystemIrp : NULL;
    Ext->PowerContext = held ? Ext : NULL;
    NTSTATUS status = IoAcquireRemoveLock(Ext->RemoveLockRef, DeviceRequestTag(Ext));
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(&Ext->OutstandingCount);
        status = PoRequestPowerIrp(Ext->PhysicalDeviceObject, minor, device, DevicePowerDone,
                                   Ext->PowerContext, NULL);
        if (NT_SUCCESS(status) && held)
            return TRUE;
        Release(Ext, DeviceRequestTag(Ext));
    }
    Ext->HeldSystemIrp = NULL;
    PoStartNextPowerIrp(SystemIrp);
    SystemIrp->IoStatus.Status = STATUS_SUCCESS;
    SystemIrp->IoStatus.Information = 0;
    Release(Ext, SystemIrp);
    return FALSE;
}

NTSTATUS SystemIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        return LetComplete(ext, Irp);
    if (RequestDevicePower(ext, Irp))
        return STATUS_MORE_PROCESSING_REQUIRED;
    // Not held: completed at once with success, the device request (if any) on its own.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        SetPowerBookkeeping(ext, VCOMDEV_Suspended(ext), state);
        ReportDeviceState(ext, state);
    }
    return LetComplete(ext, Irp);
}

VOID PowerUpWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    PIRP irp = ext->PowerUpIrp;
    ext->PowerUpIrp = NULL;

    SetPowerBookkeeping(ext, 0, PowerDeviceD0);
    ReportDeviceState(ext, PowerDeviceD0);
    if (VCOMDEV_PortOpen(ext)) {
        Usb_EnableDevice(ext);
        VCOMDEV_Sleep(ext, kChannelSwitchPause);
    }

    // The dispatch thread resumes the bulk-in and write threads; it answers even after a
    // removal, and a power-up that is not answered goes on after the limit.
    PDISPATCH_SLOT slot = VCOMDRV_Slot(ext->SlotIndex);
    if (slot != NULL) {
        KeClearEvent(&slot->ResumeDoneEvent);
        KeSetEvent(&slot->ResumeEvent, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER limit;
        limit.QuadPart = -kResumeLimit;
        (void)KeWaitForSingleObject(&slot->ResumeDoneEvent, Executive, KernelMode, FALSE, &limit);
    }

    // Requests that waited for power go on.
    KeSetEvent(&ext->NewReadEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
    if (slot != NULL)
        KeSetEvent(&slot->RequestEvent, IO_NO_INCREMENT, FALSE);

    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    Release(ext, irp);
}

NTSTATUS PowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status) || ext->PowerUpWorkItem == NULL) {
        // The device did not come back to D0: the port is unusable, and what waited for power
        // must not wait for good (a close among it).
        if (!NT_SUCCESS(Irp->IoStatus.Status)) {
            VCOMDEV_SetGone(ext, 1);
            VCOMPWR_ForgetPowerWait(ext);
        }
        return LetComplete(ext, Irp);
    }
    // The work item was reserved with the device: a power-up never waits for memory.
    ext->PowerUpIrp = Irp;
    IoQueueWorkItem(ext->PowerUpWorkItem, PowerUpWork, DelayedWorkQueue, ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Before a device set to a state other than D0 goes down (dispatch thread, passive level).
VOID PowerDown(PVCOM_DEVICE_EXTENSION Ext, DEVICE_POWER_STATE Target) {
    if (VCOMPWR_LeavesWorkingState(VCOMDEV_PowerState(Ext), Target)) {
        SetPowerBookkeeping(Ext, 1, VCOMDEV_PowerState(Ext));
        if (VCOMDEV_IsRunning(Ext)) {
            SetReadSideActive(Ext, 0);
            if (Ext->LinkMode < VCOM_LINK_NO_PIPES) {
                VCOMUSB_PauseBulkIn(Ext);
                VCOMUSB_PauseBulkOut(Ext);
                StopInterruptService(Ext);
            }
            SetReadSideActive(Ext, 1);
            if (VCOMDEV_PortOpen(Ext)) {
                Usb_DisableDevice(Ext);
                VCOMDEV_Sleep(Ext, kChannelSwitchPause);
            }
        }
    }
    SetPowerBookkeeping(Ext, VCOMDEV_Suspended(Ext), Target);
}

} // namespace

NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack) {
    BOOLEAN system = Stack->Parameters.Power.Type == SystemPowerState;
    switch (Stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        // Holds its admission until the lower drivers complete it.
        IoMarkIrpPending(Irp);
        PoStartNextPowerIrp(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, WaitWakeDone, Ext, TRUE, TRUE, TRUE);
        (void)PoCallDriver(Ext->LowerDeviceObject, Irp);
        return STATUS_PENDING;
    case IRP_MN_QUERY_POWER:
        if (system) {
            if (!VCOMPWR_SystemStateQueryable(Stack->Parameters.Power.State.SystemState))
                return Refuse(Ext, Irp, STATUS_INVALID_DEVICE_STATE);
            return Forward(Ext, Irp, SystemIrpDone);
        }
        if (!VCOMPWR_DeviceStateQueryable(Stack->Parameters.Power.State.DeviceState))
            return Refuse(Ext, Irp, STATUS_NOT_SUPPORTED);
        return Forward(Ext, Irp, DeviceIrpDone);
    case IRP_MN_SET_POWER:
        if (system)
            return Forward(Ext, Irp, SystemIrpDone);
        switch (VCOMPWR_DeviceSetAction(VCOMDEV_PowerState(Ext), Stack->Parameters.Power.State.DeviceState)) {
        case VcomDeviceSetPassDown:
            return VCOMDEV_PassDownPower(Ext, Irp);
        case VcomDeviceSetPowerUp:
            return Forward(Ext, Irp, PowerUpDone);
        default:
            PowerDown(Ext, Stack->Parameters.Power.State.DeviceState);
            return Forward(Ext, Irp, DeviceIrpDone);
        }
    default:
        return VCOMDEV_PassDownPower(Ext, Irp);
    }
}

BOOLEAN VCOMPWR_PowerUnreachable(const VCOM_DEVICE_EXTENSION *Ext) {
    return (VCOMDEV_Flags(Ext) & DF_SURPRISE_REMOVED) != 0 || VCOMDEV_Gone(Ext);
}

VOID VCOMPWR_ForgetPowerWait(PVCOM_DEVICE_EXTENSION Ext) {
    SetPowerBookkeeping(Ext, 0, VCOMDEV_PowerState(Ext));
    PDISPATCH_SLOT slot = VCOMDRV_Slot(Ext->SlotIndex);
    if (slot != NULL) {
        KeSetEvent(&slot->PowerRetryEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&slot->RequestEvent, IO_NO_INCREMENT, FALSE);
    }
}

BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    if (Irp != NULL && !VCOMPWR_NeedsPower(IoGetCurrentIrpStackLocation(Irp)->MajorFunction))
        return FALSE;
    if (!VCOMDEV_Suspended(Ext) || VCOMPWR_PowerUnreachable(Ext))
        return FALSE;
    PDISPATCH_SLOT slot = VCOMDRV_Slot(Ext->SlotIndex);
    if (slot != NULL)
        KeSetEvent(&slot->PowerRetryEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}
