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

} // namespace

void power_reset() {
    std::lock_guard<std::mutex> lock(power_lock());
    requests().clear();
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
    }
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_POWER) {
        violation("po-call-driver-not-power", Irp, "PoCallDriver",
                  "PoCallDriver with %s, which is not a power request", major_name(next->MajorFunction));
    }
    return IofCallDriver(DeviceObject, Irp);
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
                         requester](PIRP done) {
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
    // whose power code is pageable.
    queue_kernel_job([top, irp] {
        IofCallDriver(top, irp);
        ObfDereferenceObject(top);
    });
    return STATUS_PENDING;
}

} // extern "C"
