#include "gate_bus.h"
#include "test_bus_entry.h"

#include "usbbus/device_spec.h"
#include "usbbus/sim_device.h"
#include "winkernel/harness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vcomtest {
namespace {

std::atomic<int> sequence{0};

struct GateState {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int waiting = 0;
    std::deque<PIRP> wait_wakes;
    std::vector<PowerArrival> arrivals;
    std::vector<DEVICE_POWER_STATE> power_map;
    NTSTATUS device_query_status = STATUS_SUCCESS;
    bool hold_device_queries = false;
    std::deque<PIRP> device_queries;
    std::map<PDEVICE_OBJECT, PSIMUSB_DEVICE> usb; // the USB device behind each PDO
};

GateState &state() {
    static GateState s;
    return s;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The simulated USB device behind a PDO (a CDC-style handset), made at its first URB.
PSIMUSB_DEVICE UsbDeviceOf(PDEVICE_OBJECT Pdo) {
    GateState &s = state();
    std::lock_guard lock(s.mutex);
    auto found = s.usb.find(Pdo);
    if (found != s.usb.end())
        return found->second;
    usbsim::DeviceSpec spec = *usbsim::find_builtin("cdc");
    std::vector<uint8_t> device = usbsim::build_device_descriptor(spec);
    std::vector<uint8_t> config = usbsim::build_config_descriptor(spec);
    SIMUSB_DEVICE_CONFIG cfg{};
    cfg.DeviceDescriptor = device.data();
    cfg.ConfigDescriptor = config.data();
    cfg.ConfigLength = static_cast<ULONG>(config.size());
    PSIMUSB_DEVICE usb = nullptr;
    if (!NT_SUCCESS(SimUsbCreate(&cfg, &usb)))
        return nullptr;
    s.usb[Pdo] = usb;
    return usb;
}

NTSTATUS GateBusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    GateState &s = state();
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return Complete(Irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES: {
            std::lock_guard lock(s.mutex);
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            for (size_t i = 0; i < s.power_map.size() && i < PowerSystemMaximum; ++i)
                caps->DeviceState[i] = s.power_map[i];
            return Complete(Irp, STATUS_SUCCESS);
        }
        default:
            return Complete(Irp, Irp->IoStatus.Status);
        }
    case IRP_MJ_POWER: {
        std::unique_lock lock(s.mutex);
        PowerArrival arrival{stack->MinorFunction, next_sequence()};
        if (stack->MinorFunction != IRP_MN_WAIT_WAKE) {
            arrival.type = stack->Parameters.Power.Type;
            arrival.state = stack->Parameters.Power.State;
        }
        s.arrivals.push_back(arrival);
        if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
            IoMarkIrpPending(Irp);
            s.wait_wakes.push_back(Irp);
            return STATUS_PENDING;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (stack->MinorFunction == IRP_MN_QUERY_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            if (s.hold_device_queries) {
                // Ready for the next power request while this one is held: a device set that
                // arrives meanwhile is not held behind the parked query.
                PoStartNextPowerIrp(Irp);
                IoMarkIrpPending(Irp);
                s.device_queries.push_back(Irp);
                return STATUS_PENDING;
            }
            status = s.device_query_status;
        }
        lock.unlock();
        PoStartNextPowerIrp(Irp);
        return Complete(Irp, status);
    }
    case IRP_MJ_SYSTEM_CONTROL: {
        std::unique_lock lock(s.mutex);
        ++s.waiting;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.closed; });
        --s.waiting;
        lock.unlock();
        return Complete(Irp, STATUS_SUCCESS);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        PSIMUSB_DEVICE usb = UsbDeviceOf(DeviceObject);
        if (usb == nullptr)
            return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
        return SimUsbInternalDeviceControl(usb, DeviceObject, Irp);
    }
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

VOID GateBusUnload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    std::map<PDEVICE_OBJECT, PSIMUSB_DEVICE> usb;
    {
        std::lock_guard lock(state().mutex);
        usb.swap(state().usb);
    }
    for (auto &[pdo, device] : usb) {
        SimUsbSetPresent(device, FALSE);
        SimUsbDestroy(device);
    }
}

} // namespace

PDRIVER_OBJECT load_gate_bus() {
    PDRIVER_OBJECT bus = nullptr;
    if (wk::load_driver("gatebus", OneRoutineBusEntry<GateBusDispatch, GateBusUnload>, &bus) !=
        STATUS_SUCCESS)
        return nullptr;
    GateState &s = state();
    std::lock_guard lock(s.mutex);
    s.closed = false;
    s.wait_wakes.clear();
    s.arrivals.clear();
    s.power_map.clear();
    s.device_query_status = STATUS_SUCCESS;
    s.hold_device_queries = false;
    s.device_queries.clear();
    return bus;
}

void gate_close() {
    std::lock_guard lock(state().mutex);
    state().closed = true;
}

void gate_open() {
    GateState &s = state();
    std::lock_guard lock(s.mutex);
    s.closed = false;
    s.changed.notify_all();
}

bool gate_wait_for_arrival(ULONG timeout_ms) {
    GateState &s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.waiting > 0; });
}

size_t parked_wait_wakes() {
    std::lock_guard lock(state().mutex);
    return state().wait_wakes.size();
}

void complete_parked_wait_wake(NTSTATUS status) {
    PIRP irp = nullptr;
    {
        std::lock_guard lock(state().mutex);
        if (state().wait_wakes.empty())
            return;
        irp = state().wait_wakes.front();
        state().wait_wakes.pop_front();
    }
    PoStartNextPowerIrp(irp);
    Complete(irp, status);
}

std::vector<PowerArrival> power_arrivals() {
    std::lock_guard lock(state().mutex);
    return state().arrivals;
}

void clear_power_arrivals() {
    std::lock_guard lock(state().mutex);
    state().arrivals.clear();
}

void gate_set_power_map(const std::vector<DEVICE_POWER_STATE> &map) {
    std::lock_guard lock(state().mutex);
    state().power_map = map;
}

void gate_fail_device_queries(NTSTATUS status) {
    std::lock_guard lock(state().mutex);
    state().device_query_status = status;
}

void gate_hold_device_queries() {
    std::lock_guard lock(state().mutex);
    state().hold_device_queries = true;
}

void gate_release_device_queries() {
    std::deque<PIRP> parked;
    NTSTATUS status;
    {
        std::lock_guard lock(state().mutex);
        state().hold_device_queries = false;
        parked.swap(state().device_queries);
        status = state().device_query_status;
    }
    for (PIRP irp : parked) {
        Complete(irp, status);
    }
}

size_t parked_device_queries() {
    std::lock_guard lock(state().mutex);
    return state().device_queries.size();
}

int next_sequence() {
    return ++sequence;
}

} // namespace vcomtest
