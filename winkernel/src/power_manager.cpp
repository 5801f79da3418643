// The power manager: system and device power requests sent to a device stack, power requests
// drivers ask for (PoRequestPowerIrp), the power state drivers report, and PoCallDriver and
// PoStartNextPowerIrp with their checks.
#include "internal.h"

namespace wk::internal {

NTSTATUS send_and_wait(PDEVICE_OBJECT target, const std::function<void(PIRP, PIO_STACK_LOCATION)> &setup,
                       const char *what, ULONG_PTR *information, ULONG timeout_ms);
void queue_kernel_job(std::function<void()> job);

namespace {

std::mutex &power_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::vector<PowerRequestRecord> &requests() {
    static std::vector<PowerRequestRecord> *table = new std::vector<PowerRequestRecord>();
    return *table;
}

NTSTATUS send_power(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                    POWER_ACTION action) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    std::string what = strprintf("power manager %s %s",
                                 minor == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER",
                                 type == SystemPowerState ? "(system)" : "(device)");
    NTSTATUS status = send_and_wait(
        top,
        [&](PIRP, PIO_STACK_LOCATION next) {
            next->MajorFunction = IRP_MJ_POWER;
            next->MinorFunction = minor;
            next->Parameters.Power.Type = type;
            next->Parameters.Power.State = state;
            next->Parameters.Power.ShutdownType = action;
        },
        what.c_str(), nullptr, 120000);
    ObfDereferenceObject(top);
    return status;
}

// What the checks remember of one set or query power request on its way through a stack.
struct PowerTrack {
    std::vector<PDEVICE_OBJECT> visited; // device objects whose driver it was dispatched to
    std::vector<PDEVICE_OBJECT> started; // those whose driver called PoStartNextPowerIrp for it
};
std::map<PIRP, PowerTrack> &tracks() {
    static std::map<PIRP, PowerTrack> *table = new std::map<PIRP, PowerTrack>();
    return *table;
}

thread_local bool power_call_flag = false;

// Only set and query power requests are serialized; wait-wake and power sequence requests are not.
bool serialized_kind(PIO_STACK_LOCATION stack, int *kind) {
    if (stack->MajorFunction != IRP_MJ_POWER ||
        (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER)) {
        return false;
    }
    *kind = stack->Parameters.Power.Type == SystemPowerState ? 0 : 1;
    return true;
}

bool contains(const std::vector<PDEVICE_OBJECT> &devices, PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d : devices) {
        if (d == device) {
            return true;
        }
    }
    return false;
}

// Frees the device object's slot of that kind if `irp` holds it, and hands the slot to the first
// request held back behind it, which is then sent from a system worker thread. Called with the
// power lock held.
void release_slot_locked(PDEVICE_OBJECT device, int kind, PIRP irp) {
    _DEVOBJ_EXTENSION *extension = device->DeviceObjectExtension;
    if (extension->power_active[kind] != irp) {
        return;
    }
    extension->power_active[kind] = nullptr;
    if (extension->power_held[kind].empty()) {
        return;
    }
    PIRP next = extension->power_held[kind].front();
    extension->power_held[kind].pop_front();
    extension->power_active[kind] = next;
    queue_kernel_job([device, next] {
        power_call_flag = true;
        IofCallDriver(device, next);
    });
}

// Gives `irp` the device object's slot of that kind when the slot is free (or is its own already),
// or puts it in line behind the request that holds it. Returns whether `irp` holds the slot.
// Called with the power lock held.
bool take_slot_locked(PDEVICE_OBJECT device, int kind, PIRP irp) {
    _DEVOBJ_EXTENSION *extension = device->DeviceObjectExtension;
    if (extension->power_active[kind] != nullptr && extension->power_active[kind] != irp) {
        extension->power_held[kind].push_back(irp);
        return false;
    }
    extension->power_active[kind] = irp;
    return true;
}

} // namespace

NTSTATUS power_call(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    int kind = 0;
    if (serialized_kind(next, &kind)) {
        std::lock_guard<std::mutex> lock(power_lock());
        if (!take_slot_locked(device, kind, irp)) {
            // Held back: pending for the sender, as if the lower driver had returned STATUS_PENDING.
            next->Control |= SL_PENDING_RETURNED;
            return STATUS_PENDING;
        }
    }
    power_call_flag = true;
    return IofCallDriver(device, irp);
}

void power_forget(PIRP irp) {
    std::lock_guard<std::mutex> lock(power_lock());
    tracks().erase(irp);
}

bool power_take_call_flag() {
    bool flag = power_call_flag;
    power_call_flag = false;
    return flag;
}

void power_on_dispatch(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack, bool via_po_call) {
    if (!via_po_call) {
        violation("power-irp-sent-with-iocalldriver", irp, "IoCallDriver",
                  "%s passed to %s with IoCallDriver; power requests must go down with PoCallDriver, or the "
                  "power manager sends the device no further power request",
                  describe_irp(irp).c_str(), describe_device(device).c_str());
    }
    int kind = 0;
    if (!serialized_kind(stack, &kind)) {
        return;
    }
    std::lock_guard<std::mutex> lock(power_lock());
    PowerTrack &track = tracks()[irp];
    track.visited.push_back(device);
}

void power_on_completed(PIRP irp) {
    std::vector<PDEVICE_OBJECT> forgot;
    {
        std::lock_guard<std::mutex> lock(power_lock());
        auto it = tracks().find(irp);
        if (it == tracks().end()) {
            return;
        }
        for (PDEVICE_OBJECT device : it->second.visited) {
            if (!contains(it->second.started, device) && !contains(forgot, device)) {
                forgot.push_back(device);
                // The platform would hold every later request for this device for good; the
                // stand-in reports it and goes on, so that the test run does not hang on it.
                release_slot_locked(device, 0, irp);
                release_slot_locked(device, 1, irp);
            }
        }
        tracks().erase(it);
    }
    for (PDEVICE_OBJECT device : forgot) {
        violation("power-irp-without-start-next", irp, "IoCompleteRequest",
                  "%s completed, but the driver of %s never called PoStartNextPowerIrp for it; the power "
                  "manager sends that device no further power request",
                  describe_irp(irp).c_str(), describe_device(device).c_str());
    }
}

void power_reset() {
    std::lock_guard<std::mutex> lock(power_lock());
    requests().clear();
    tracks().clear();
}

} // namespace wk::internal

namespace wk {

using namespace internal;

NTSTATUS power_set_system(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    POWER_STATE s;
    s.SystemState = state;
    return send_power(pdo, IRP_MN_SET_POWER, SystemPowerState, s, action);
}

NTSTATUS power_query_system(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    POWER_STATE s;
    s.SystemState = state;
    return send_power(pdo, IRP_MN_QUERY_POWER, SystemPowerState, s, action);
}

NTSTATUS power_set_device(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return send_power(pdo, IRP_MN_SET_POWER, DevicePowerState, s, PowerActionNone);
}

NTSTATUS power_query_device(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return send_power(pdo, IRP_MN_QUERY_POWER, DevicePowerState, s, PowerActionNone);
}

DEVICE_POWER_STATE device_power_state(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(power_lock());
    return device->DeviceObjectExtension->device_power;
}

SYSTEM_POWER_STATE device_system_power_state(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(power_lock());
    return device->DeviceObjectExtension->system_power;
}

size_t power_requests_held(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(power_lock());
    return device->DeviceObjectExtension->power_held[0].size() +
           device->DeviceObjectExtension->power_held[1].size();
}

std::vector<PowerRequestRecord> power_requests() {
    std::lock_guard<std::mutex> lock(power_lock());
    return requests();
}

} // namespace wk

using namespace wk::internal;

extern "C" {

VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    check_irql_at_most(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount ||
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        violation("start-next-power-not-power", Irp, "PoStartNextPowerIrp",
                  "PoStartNextPowerIrp on %s, which is not a power request at its current location",
                  describe_irp(Irp).c_str());
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    int kind = 0;
    if (!serialized_kind(stack, &kind) || stack->DeviceObject == nullptr) {
        return;
    }
    bool twice = false;
    {
        std::lock_guard<std::mutex> lock(power_lock());
        PowerTrack &track = tracks()[Irp];
        if (contains(track.started, stack->DeviceObject)) {
            twice = true;
        } else {
            track.started.push_back(stack->DeviceObject);
            release_slot_locked(stack->DeviceObject, kind, Irp);
        }
    }
    if (twice) {
        violation("start-next-power-twice", Irp, "PoStartNextPowerIrp",
                  "PoStartNextPowerIrp called twice for %s by the driver of %s", describe_irp(Irp).c_str(),
                  describe_device(stack->DeviceObject).c_str());
    }
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_POWER) {
        violation("po-call-driver-not-power", Irp, "PoCallDriver",
                  "PoCallDriver with %s, which is not a power request", major_name(next->MajorFunction));
        return IofCallDriver(DeviceObject, Irp);
    }
    return power_call(DeviceObject, Irp);
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    check_irql_at_most(DISPATCH_LEVEL, "PoSetPowerState");
    std::lock_guard<std::mutex> lock(power_lock());
    _DEVOBJ_EXTENSION *extension = DeviceObject->DeviceObjectExtension;
    POWER_STATE old;
    if (Type == DevicePowerState) {
        old.DeviceState = extension->device_power;
        extension->device_power = State.DeviceState;
    } else {
        old.SystemState = extension->system_power;
        extension->system_power = State.SystemState;
    }
    return old;
}

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp) {
    check_irql_at_most(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    std::string what = strprintf("PoRequestPowerIrp by %s", driver_label(context().driver).c_str());
    PIRP irp = irp_create(top->StackSize, IrpOrigin::Manager, what.c_str());
    if (irp == nullptr) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t index;
    {
        std::lock_guard<std::mutex> lock(power_lock());
        index = requests().size();
        requests().push_back(wk::PowerRequestRecord{DeviceObject, MinorFunction, PowerState, STATUS_PENDING});
    }
    PDRIVER_OBJECT requester = context().driver;
    irp_with_shadow(irp, [&](IrpShadow &shadow) {
        shadow.finish = [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context, index,
                         requester, top](PIRP done) {
            IO_STATUS_BLOCK status = done->IoStatus;
            {
                std::lock_guard<std::mutex> lock(power_lock());
                if (index < requests().size()) {
                    requests()[index].status = status.Status;
                }
            }
            if (CompletionFunction != nullptr) {
                DriverScope scope(requester);
                CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
            }
            irp_destroy(done);
            ObfDereferenceObject(top); // the request kept the top of the stack until it completed
        };
    });
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // Sent from a system worker thread at PASSIVE_LEVEL, as the power manager does for drivers
    // whose power code is pageable. Its place in the device's line is taken now: requests asked
    // one after another go down in that order, whichever worker thread runs first.
    int kind = 0;
    bool holds_slot = true;
    if (serialized_kind(next, &kind)) {
        std::lock_guard<std::mutex> lock(power_lock());
        holds_slot = take_slot_locked(top, kind, irp); // if not, sent when the slot is handed on to it
    }
    if (holds_slot) {
        queue_kernel_job([top, irp] { power_call(top, irp); });
    }
    return STATUS_PENDING;
}

} // extern "C"
