// The framework's Plug and Play and power sequence as the driver sees it: prepare hardware,
// D0 entry, queues started; queues stopped, D0 exit, release hardware; surprise removal and
// removal with the purge of what is left.
#include "fx_internal.h"

// Drives a device through start, stop, removal and power changes by calling the driver's callbacks
// in a fixed order around its queues. FxDispatchPnp and FxDispatchPower receive the requests; both
// reach the hardware through FxDevicePowerUp and FxDevicePowerDown. On the way up the lower driver
// goes first, on the way down this device does. InD0, HardwarePrepared, SelfManagedIoStarted and
// QueuesPurged record which steps were done, so a removal after a stop or surprise removal does
// not repeat them.
#define FX_COLLECT_MAX 256

// Wakes FxForwardAndWait. STATUS_MORE_PROCESSING_REQUIRED stops the completion at this level, so
// the IRP still belongs to the dispatch routine, which has to complete it again.
static NTSTATUS NTAPI FxSignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an IRP down and returns after the lower drivers have finished with it. The wait has no
// time limit and so needs an IRQL below DISPATCH_LEVEL. Afterwards the caller must complete the
// IRP.
NTSTATUS FxForwardAndWait(FxDevice *Device, PIRP Irp) {
    if (Device->Lower == NULL) {
        return STATUS_SUCCESS;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The location is copied, not skipped, because a completion routine needs a stack location of
    // the next driver to be stored in.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The routine is set for success, error and cancellation alike, as the event on this stack
    // frame must be signalled whatever the outcome.
    IoSetCompletionRoutine(Irp, FxSignalCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER
                          ? PoCallDriver(Device->Lower, Irp)
                          : IoCallDriver(Device->Lower, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    return Irp->IoStatus.Status;
}

static NTSTATUS FxCompletePnp(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the argument and not the IRP's field, because the IRP may be freed as soon as it is
    // completed.
    return Status;
}

// Hands the IRP over for good: the lower driver reuses this stack location and no completion
// routine is set. The IRP must not be touched after this call.
static NTSTATUS FxPassDown(FxDevice *Device, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Device->Lower, Irp);
}

// Takes a snapshot of up to Max queues, so that callers can run driver callbacks without holding
// StateLock. Each returned queue carries a reference that the caller must release.
static ULONG FxDeviceQueues(FxDevice *Device, FxQueue **Out, ULONG Max) {
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Device->StateLock, &irql);
    for (PLIST_ENTRY e = Device->Queues.Flink; e != &Device->Queues && n < Max; e = e->Flink) {
        FxQueue *queue = CONTAINING_RECORD(e, FxQueue, DeviceLink);
        FxObjectAddRef(&queue->Obj);
        Out[n++] = queue;
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    return n;
}

// ---- Power transitions --------------------------------------------------------------------------

NTSTATUS FxDevicePowerUp(FxDevice *Device, WDF_POWER_DEVICE_STATE PreviousState) {
    if (Device->InD0) {
        return STATUS_SUCCESS;
    }
    if (Device->PnpPower.EvtDeviceD0Entry != NULL) {
        NTSTATUS status = Device->PnpPower.EvtDeviceD0Entry((WDFDEVICE)Device, PreviousState);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Set before the queues start, since they may present requests to the driver right away.
    Device->InD0 = TRUE;
    Device->DevicePowerState = PowerDeviceD0;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(Device->DeviceObject, DevicePowerState, state);
    // The power-managed queues dispatch again before self-managed I/O restarts, the last step of a
    // power-up: there a driver may take up requests its queues kept.
    FxQueue *queues[32];
    ULONG n = FxDeviceQueues(Device, queues, 32);
    for (ULONG i = 0; i < n; i++) {
        if (queues[i]->PowerManaged) {
            FxQueuePowerStart(queues[i]);
        }
        FxObjectRelease(&queues[i]->Obj);
    }
    // Skipped on the first start, where the flag is still FALSE and FxDeviceStart calls the Init
    // callback instead. Later power-ups call Restart.
    if (Device->SelfManagedIoStarted && Device->PnpPower.EvtDeviceSelfManagedIoRestart != NULL) {
        Device->PnpPower.EvtDeviceSelfManagedIoRestart((WDFDEVICE)Device);
    }
    return STATUS_SUCCESS;
}

// Waits for the driver to acknowledge or complete every request EvtIoStop was called for.
static VOID FxWaitStopAcknowledged(FxDevice *Device, const char *Outcome) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * (LONGLONG)FxVerifierRemovalGraceMs();
    NTSTATUS status = KeWaitForSingleObject(&Device->StopAckEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        FxVerifierReport(FxRuleStopNotAcknowledged,
                         "%ld request(s) neither acknowledged nor completed after EvtIoStop; %s",
                         (long)FxReadLong(&Device->StopAckPending), Outcome);
    }
}

NTSTATUS FxDevicePowerDown(FxDevice *Device, WDF_POWER_DEVICE_STATE TargetState, BOOLEAN Purge) {
    if (!Device->InD0) {
        return STATUS_SUCCESS;
    }
    // The reverse of a power-up: self-managed I/O is suspended first, then the power-managed
    // queues stop.
    if (Device->SelfManagedIoStarted && Device->PnpPower.EvtDeviceSelfManagedIoSuspend != NULL) {
        Device->PnpPower.EvtDeviceSelfManagedIoSuspend((WDFDEVICE)Device);
    }
    FxQueue *queues[32];
    ULONG n = FxDeviceQueues(Device, queues, 32);
    for (ULONG i = 0; i < n; i++) {
        if (queues[i]->PowerManaged) {
            FxQueuePowerStop(queues[i], Purge);
        }
    }
    if (!Purge) {
        FxWaitStopAcknowledged(Device, "the device leaves D0 with them outstanding");
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (Device->PnpPower.EvtDeviceD0Exit != NULL) {
        status = Device->PnpPower.EvtDeviceD0Exit((WDFDEVICE)Device, TargetState);
        // The framework takes a failed power-down for a failed device (the device is torn down;
        // the platform's documentation, "Reporting Device Failures"); here the power-down goes on,
        // reported.
        if (!NT_SUCCESS(status)) {
            FxVerifierReport(FxRulePowerDownFailed,
                             "EvtDeviceD0Exit failed with 0x%08lx; the framework would fail the device",
                             (unsigned long)status);
        }
    }
    Device->InD0 = FALSE;
    Device->DevicePowerState = PowerDeviceD3;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    PoSetPowerState(Device->DeviceObject, DevicePowerState, state);
    for (ULONG i = 0; i < n; i++) {
        FxObjectRelease(&queues[i]->Obj);
    }
    return status;
}

// ---- Start, stop and removal --------------------------------------------------------------------

static NTSTATUS FxDeviceStart(FxDevice *Device) {
    if (Device->PnpPower.EvtDevicePrepareHardware != NULL) {
        NTSTATUS status = Device->PnpPower.EvtDevicePrepareHardware((WDFDEVICE)Device, NULL, NULL);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    Device->HardwarePrepared = TRUE;
    NTSTATUS status = FxDevicePowerUp(Device, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
        // Undoes the successful prepare step. The flag is cleared as well, so a later shutdown
        // does not release the hardware a second time.
        if (Device->PnpPower.EvtDeviceReleaseHardware != NULL) {
            Device->PnpPower.EvtDeviceReleaseHardware((WDFDEVICE)Device, NULL);
        }
        Device->HardwarePrepared = FALSE;
        return status;
    }
    // Init is called once in the life of the device. The flag stays set over a stop, so the next
    // start goes through the Restart callback in FxDevicePowerUp.
    if (!Device->SelfManagedIoStarted) {
        Device->SelfManagedIoStarted = TRUE;
        if (Device->PnpPower.EvtDeviceSelfManagedIoInit != NULL) {
            Device->PnpPower.EvtDeviceSelfManagedIoInit((WDFDEVICE)Device);
        }
    }
    // From here on FxDispatchPower acts on power requests. Interfaces are enabled last, so that
    // nobody is told of the device before it can serve requests.
    FxWriteLong(&Device->PnpState, FxPnpStarted);
    FxDeviceEnableInterfaces(Device, TRUE);
    return STATUS_SUCCESS;
}

// Leaves D0 and releases the hardware (stop, surprise removal and removal). As the framework
// does it (its PnP and power state machines, FxPkgPnp and FxPkgIo's stop processing for power):
// the power-managed queues are held first, EvtIoStop with the suspend flag for each request the
// driver has from them and a wait for each acknowledgement, then D0 exit, then release-hardware.
// A removal purges only after that (FxDevicePurgeQueues).
static VOID FxDeviceShutdown(FxDevice *Device) {
    FxDevicePowerDown(Device, WdfPowerDeviceD3Final, FALSE);
    if (Device->HardwarePrepared) {
        Device->HardwarePrepared = FALSE;
        if (Device->PnpPower.EvtDeviceReleaseHardware != NULL) {
            Device->PnpPower.EvtDeviceReleaseHardware((WDFDEVICE)Device, NULL);
        }
    }
}

// After release-hardware at a removal: cancels what still waits in the queues, stops them
// accepting more, and calls EvtIoStop with the purge flag for every request the driver still has
// from them; then waits until each of those is completed or acknowledged (the framework's PnP
// thread waits there too: a driver that neither does hangs the removal, reported here).
static VOID FxDevicePurgeQueues(FxDevice *Device) {
    if (Device->QueuesPurged) {
        return;
    }
    Device->QueuesPurged = TRUE;
    FxQueue *queues[32];
    ULONG n = FxDeviceQueues(Device, queues, 32);
    for (ULONG i = 0; i < n; i++) {
        KIRQL irql;
        KeAcquireSpinLock(&queues[i]->Lock, &irql);
        queues[i]->Accepting = FALSE;
        KeReleaseSpinLock(&queues[i]->Lock, irql);
        FxQueueFlush(queues[i], NULL, STATUS_CANCELLED);
        FxQueuePowerStop(queues[i], TRUE);
    }
    FxWaitStopAcknowledged(Device, "the removal went on without them (the framework's would hang)");
    for (ULONG i = 0; i < n; i++) {
        FxObjectRelease(&queues[i]->Obj);
    }
}

// Gives the driver its grace period to finish its requests, then takes back and reports the rest.
static VOID FxDeviceReclaimRequests(FxDevice *Device) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * (LONGLONG)FxVerifierRemovalGraceMs();
    // The event means that no request is outstanding, and then there is nothing to take back.
    if (KeWaitForSingleObject(&Device->RequestsDoneEvent, Executive, KernelMode, FALSE, &timeout) !=
        STATUS_TIMEOUT) {
        return;
    }
    FxRequest **requests = (FxRequest **)FxAllocate(sizeof(FxRequest *) * FX_COLLECT_MAX);
    if (requests == NULL) {
        return;
    }
    // The array bounds one call to 256 requests. The loop below drops one reference for each
    // request it was given, on both of its paths.
    ULONG n = FxDeviceCollectRequests(Device, NULL, requests, FX_COLLECT_MAX);
    for (ULONG i = 0; i < n; i++) {
        FxRequest *request = requests[i];
        FxVerifierReport(FxRuleRequestLeakedAtRemoval,
                         "request %p (type %d) was never completed by the driver; completed with "
                         "STATUS_CANCELLED at removal",
                         (PVOID)request, (int)request->Params.Type);
        if (FxReadLong(&request->Cancelable) != 0) {
            FxWriteLong(&request->Cancelable, 0);
            // Clearing the routine decides who completes the request. A non-NULL result means
            // cancellation has not started and can no longer reach the driver's routine, so the
            // request is completed here. Completing it on the NULL path too would complete the IRP
            // twice.
            if (IoSetCancelRoutine(request->Irp, NULL) == NULL) {
                FxObjectRelease(&request->Obj);
                continue; // its cancel routine is running and completes it
            }
        }
        FxRequestCompleteByFramework(request, STATUS_CANCELLED, 0);
        FxObjectRelease(&request->Obj);
    }
    FxFree(requests);
}

// Takes down every I/O target in the device's object tree before the tree itself goes: pended
// requests come back cancelled and sent ones are cancelled and waited for, so each request's
// completion routine has run while the objects it uses are intact, and nothing the driver still
// owns is out with a target when its object is deleted (a request created before the target,
// hence deleted before it, would otherwise be deleted while pended there).
static VOID FxObjectRemoveTargets(FxObject *Object) {
    KIRQL irql;
    ULONG count = 0;
    // The children are counted first because the array is allocated with the lock released. The
    // second walk stops at that count, so children added in between cannot overrun the array.
    KeAcquireSpinLock(&Object->ChildLock, &irql);
    for (PLIST_ENTRY e = Object->Children.Flink; e != &Object->Children; e = e->Flink) {
        ++count;
    }
    KeReleaseSpinLock(&Object->ChildLock, irql);
    if (count == 0) {
        return;
    }
    FxObject **children = (FxObject **)FxAllocate(sizeof(FxObject *) * count);
    if (children == NULL) {
        return;
    }
    ULONG n = 0;
    KeAcquireSpinLock(&Object->ChildLock, &irql);
    for (PLIST_ENTRY e = Object->Children.Flink; e != &Object->Children && n < count; e = e->Flink) {
        FxObject *child = CONTAINING_RECORD(e, FxObject, SiblingLink);
        // The references keep the children valid while targets are stopped without the lock, which
        // is necessary because stopping can wait and run completion routines.
        FxObjectAddRef(child);
        children[n++] = child;
    }
    KeReleaseSpinLock(&Object->ChildLock, irql);
    for (ULONG i = 0; i < n; i++) {
        FxObject *child = children[i];
        // Goes depth first: targets below a child are stopped before the child itself, as with the
        // pipes under a USB device.
        FxObjectRemoveTargets(child);
        if (child->Type == FxTypeIoTarget || child->Type == FxTypeUsbDevice || child->Type == FxTypeUsbPipe) {
            FxIoTargetStopInternal((FxIoTarget *)child, WdfIoTargetCancelSentIo, WdfIoTargetDeleted);
        }
        FxObjectRelease(child);
    }
    FxFree(children);
}

static NTSTATUS FxDeviceRemove(FxDevice *Device, PIRP Irp) {
    LONG previous = InterlockedExchange(&Device->PnpState, FxPnpRemoved);
    if (previous != FxPnpSurpriseRemoved) {
        FxDeviceEnableInterfaces(Device, FALSE);
        FxDeviceShutdown(Device);
    }
    FxDevicePurgeQueues(Device);
    FxDeviceReclaimRequests(Device);
    if (Device->PnpPower.EvtDeviceSelfManagedIoFlush != NULL && Device->SelfManagedIoStarted) {
        Device->PnpPower.EvtDeviceSelfManagedIoFlush((WDFDEVICE)Device);
    }
    if (Device->PnpPower.EvtDeviceSelfManagedIoCleanup != NULL && Device->SelfManagedIoStarted) {
        Device->PnpPower.EvtDeviceSelfManagedIoCleanup((WDFDEVICE)Device);
    }
    FxObjectRemoveTargets(&Device->Obj);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Device->Lower, Irp);
    // The device and everything under it goes; its dispose detaches and deletes the device object.
    FxObjectDeleteInternal(&Device->Obj);
    return status;
}

// Changes the field for WdfTrue and WdfFalse and leaves it alone for the default value. If the bus
// reported 1, WdfFalse makes it 0 and the default keeps 1.
static VOID FxApplyTriState(WDF_TRI_STATE Value, ULONG *Field) {
    if (Value == WdfTrue) {
        *Field = 1;
    } else if (Value == WdfFalse) {
        *Field = 0;
    }
}

// Lays the driver's settings over what the lower drivers reported, so it must run after they have
// filled in the structure. Without settings from the driver the report stays unchanged.
static VOID FxApplyCapabilities(FxDevice *Device, PDEVICE_CAPABILITIES Caps) {
    if (!Device->HasPnpCaps || Caps == NULL) {
        return;
    }
    const WDF_DEVICE_PNP_CAPABILITIES *c = &Device->PnpCaps;
    ULONG v;
    // The capability bits are bit fields: go through a ULONG for each.
#define FX_CAP(field, member)                                                                                \
    v = Caps->member;                                                                                        \
    FxApplyTriState(c->field, &v);                                                                           \
    Caps->member = v;
    FX_CAP(LockSupported, LockSupported)
    FX_CAP(EjectSupported, EjectSupported)
    FX_CAP(Removable, Removable)
    FX_CAP(DockDevice, DockDevice)
    FX_CAP(UniqueID, UniqueID)
    FX_CAP(SilentInstall, SilentInstall)
    FX_CAP(SurpriseRemovalOK, SurpriseRemovalOK)
    FX_CAP(HardwareDisabled, HardwareDisabled)
    FX_CAP(NoDisplayInUI, NoDisplayInUI)
#undef FX_CAP
    if (c->Address != (ULONG)-1) {
        Caps->Address = c->Address;
    }
    if (c->UINumber != (ULONG)-1) {
        Caps->UINumber = c->UINumber;
    }
}

NTSTATUS NTAPI FxDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device == NULL) {
        return FxCompletePnp(Irp, STATUS_NO_SUCH_DEVICE);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = FxForwardAndWait(device, Irp);
        if (NT_SUCCESS(status)) {
            status = FxDeviceStart(device);
        }
        return FxCompletePnp(Irp, status);

    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (FxReadLong(&device->StaticStopRemove) > 0) {
            return FxCompletePnp(Irp, STATUS_INVALID_DEVICE_STATE);
        }
        if (stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE && device->PnpPower.EvtDeviceQueryStop != NULL) {
            status = device->PnpPower.EvtDeviceQueryStop((WDFDEVICE)device);
            if (!NT_SUCCESS(status)) {
                return FxCompletePnp(Irp, status);
            }
        }
        if (stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE &&
            device->PnpPower.EvtDeviceQueryRemove != NULL) {
            status = device->PnpPower.EvtDeviceQueryRemove((WDFDEVICE)device);
            if (!NT_SUCCESS(status)) {
                return FxCompletePnp(Irp, status);
            }
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return FxPassDown(device, Irp);

    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return FxPassDown(device, Irp);

    case IRP_MN_STOP_DEVICE:
        FxDeviceShutdown(device);
        FxWriteLong(&device->PnpState, FxPnpStopped);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return FxPassDown(device, Irp);

    case IRP_MN_SURPRISE_REMOVAL:
        FxWriteLong(&device->PnpState, FxPnpSurpriseRemoved);
        if (device->PnpPower.EvtDeviceSurpriseRemoval != NULL) {
            device->PnpPower.EvtDeviceSurpriseRemoval((WDFDEVICE)device);
        }
        FxDeviceEnableInterfaces(device, FALSE);
        FxDeviceDeleteSymbolicLinks(device);
        FxDeviceShutdown(device);
        FxDevicePurgeQueues(device);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return FxPassDown(device, Irp);

    case IRP_MN_REMOVE_DEVICE:
        return FxDeviceRemove(device, Irp);

    case IRP_MN_QUERY_CAPABILITIES:
        status = FxForwardAndWait(device, Irp);
        if (NT_SUCCESS(status)) {
            FxApplyCapabilities(device, stack->Parameters.DeviceCapabilities.Capabilities);
        }
        return FxCompletePnp(Irp, status);

    default:
        return FxPassDown(device, Irp);
    }
}

// ---- Power requests -----------------------------------------------------------------------------

// The device follows the system: working state means D0, any sleep state D3. The transition is
// made in the system request's own context (see the notes on power policy in the report).
NTSTATUS NTAPI FxDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FxDevice *device = FxDeviceFromDeviceObject(DeviceObject);
    if (device == NULL) {
        // Must be called even for a request that fails, or the power manager holds back the next
        // power IRP for this device.
        PoStartNextPowerIrp(Irp);
        return FxCompletePnp(Irp, STATUS_NO_SUCH_DEVICE);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // A device that is not started has no hardware to switch, so its power requests are just
    // forwarded.
    BOOLEAN started = FxReadLong(&device->PnpState) == FxPnpStarted;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        BOOLEAN up;
        if (stack->Parameters.Power.Type == SystemPowerState) {
            up = stack->Parameters.Power.State.SystemState == PowerSystemWorking;
        } else {
            up = stack->Parameters.Power.State.DeviceState == PowerDeviceD0;
        }
        if (up) {
            // Power comes from below: the lower drivers must be in the working state before
            // EvtDeviceD0Entry touches the device.
            NTSTATUS status = FxForwardAndWait(device, Irp);
            // A system request and a device request can both ask for power. InD0 makes the second
            // one a plain forward.
            if (NT_SUCCESS(status) && started && !device->InD0) {
                status = FxDevicePowerUp(device, WdfPowerDeviceD3);
                if (!NT_SUCCESS(status)) {
                    // Makes the PnP manager ask for the device's state again, while the power
                    // request itself is reported as successful.
                    IoInvalidateDeviceState(device->Pdo);
                    status = STATUS_SUCCESS; // the system wakes; the device reports itself failed
                }
            }
            PoStartNextPowerIrp(Irp);
            Irp->IoStatus.Status = status;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
        if (started && device->InD0) {
            WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3;
            if (stack->Parameters.Power.Type == DevicePowerState) {
                // Both enumerations list D0 to D3 in order, so the distance from D0 carries over:
                // PowerDeviceD2 is 2 above PowerDeviceD0 and gives WdfPowerDeviceD2. D0 itself was
                // handled above.
                target =
                    (WDF_POWER_DEVICE_STATE)(WdfPowerDeviceD0 +
                                             (stack->Parameters.Power.State.DeviceState - PowerDeviceD0));
            } else if (stack->Parameters.Power.State.SystemState == PowerSystemHibernate) {
                target = WdfPowerDevicePrepareForHibernation;
            }
            // Done before the request goes down, while the device still has power for
            // EvtDeviceD0Exit. Purge is FALSE, so requests can be resumed after wake-up. The
            // target is passed to the callback; the recorded state is D3 in each case.
            FxDevicePowerDown(device, target, FALSE);
        }
    }
    PoStartNextPowerIrp(Irp);
    // Queries and other minor functions reach this point too and are agreed to before the lower
    // driver sees them.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(device->Lower, Irp);
}
