// The Plug and Play manager: physical device objects and their descriptions, the built-in root
// bus, AddDevice, the Plug and Play requests of a device's life, device properties, device
// registry keys, device interfaces and the system configuration counts.
#include "internal.h"

namespace wk::internal {

// Where a device stands in the order of Plug and Play requests the platform sends it.
enum class PnpState {
    NotStarted, // added, or a start failed
    Started,
    QueryStopped,  // a query-stop succeeded: stop or cancel-stop comes next
    CancelStopDue, // a query-stop failed: cancel-stop comes next
    Stopped,
    QueryRemoved,    // a query-remove succeeded: remove or cancel-remove comes next
    CancelRemoveDue, // a query-remove failed: cancel-remove comes next
    SurpriseRemoved,
    Removed,
};

struct PdoRecord {
    PdoDescription description;
    bool created_by_harness = false;
    int invalidations = 0;
    PnpState state = PnpState::NotStarted;
    PnpState before_query = PnpState::Started; // what a cancel-stop or cancel-remove returns to
};

namespace {

struct InterfaceRecord {
    std::string link; // "\??\..."
    std::string guid; // lower case "{...}"
    PDEVICE_OBJECT pdo = nullptr;
    bool enabled = false;
};

std::mutex &pnp_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::vector<InterfaceRecord> &interfaces() {
    static std::vector<InterfaceRecord> *table = new std::vector<InterfaceRecord>();
    return *table;
}
CONFIGURATION_INFORMATION configuration{};

const ULONG kPnpTag = 0x20706E50;       // "PnP "
const ULONG kInterfaceTag = 0x66496F49; // "IoIf"

std::string guid_text(const GUID *guid) {
    return strprintf("{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                     static_cast<unsigned long>(guid->Data1), guid->Data2, guid->Data3, guid->Data4[0],
                     guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5],
                     guid->Data4[6], guid->Data4[7]);
}

std::u16string multi_sz(const std::vector<std::string> &items) {
    std::u16string out;
    for (const std::string &item : items) {
        out += utf16(item);
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

std::u16string sz(const std::string &text) {
    std::u16string out = utf16(text);
    out.push_back(0);
    return out;
}

PWSTR pool_wide(const std::u16string &text) {
    auto *buffer =
        static_cast<PWSTR>(pool_allocate(PagedPool, text.size() * sizeof(WCHAR), kPnpTag, false, "PnP"));
    if (buffer != nullptr) {
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    }
    return buffer;
}

void fill_capabilities(const PdoDescription &d, PDEVICE_CAPABILITIES caps) {
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->Removable = d.removable ? 1 : 0;
    caps->SurpriseRemovalOK = d.surprise_removal_ok ? 1 : 0;
    caps->UniqueID = 0;
    caps->Address = d.address;
    caps->UINumber = d.ui_number;
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps->DeviceState[PowerSystemWorking] = d.device_state_in_s0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
    }
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
}

// The built-in bus driver's dispatch for its physical device objects.
NTSTATUS NTAPI root_bus_dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PdoRecord *record = pdo_record(DeviceObject);
    NTSTATUS status = Irp->IoStatus.Status;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            if (record != nullptr) {
                fill_capabilities(record->description, stack->Parameters.DeviceCapabilities.Capabilities);
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto *relations = static_cast<PDEVICE_RELATIONS>(
                    pool_allocate(PagedPool, sizeof(DEVICE_RELATIONS), kPnpTag, false, "PnP"));
                if (relations == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                relations->Count = 1;
                relations->Objects[0] = DeviceObject;
                ObfReferenceObject(DeviceObject);
                Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_ID:
            if (record != nullptr) {
                const PdoDescription &d = record->description;
                std::u16string text;
                std::string instance = d.instance_path;
                size_t cut = instance.rfind('\\');
                switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    text = sz(cut == std::string::npos ? instance : instance.substr(0, cut));
                    break;
                case BusQueryInstanceID:
                    text = sz(cut == std::string::npos ? std::string("0000") : instance.substr(cut + 1));
                    break;
                case BusQueryHardwareIDs:
                    text = multi_sz(d.hardware_ids);
                    break;
                case BusQueryCompatibleIDs:
                    text = multi_sz(d.compatible_ids);
                    break;
                default:
                    break;
                }
                if (!text.empty()) {
                    PWSTR buffer = pool_wide(text);
                    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
                    status = buffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
                }
            }
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (record != nullptr &&
                stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                PWSTR buffer = pool_wide(sz(record->description.device_description));
                Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
                status = buffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            }
            break;
        default:
            break;
        }
        break;
    case IRP_MJ_POWER:
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
        }
        if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
            status = STATUS_SUCCESS;
        }
        PoStartNextPowerIrp(Irp);
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI root_bus_entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)RegistryPath;
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        DriverObject->MajorFunction[i] = root_bus_dispatch;
    }
    return STATUS_SUCCESS;
}

PdoRecord *checked_pdo(PDEVICE_OBJECT device, const char *api) {
    PdoRecord *record = pdo_record(device);
    if (record == nullptr) {
        violation("not-a-pdo", nullptr, api, "%s needs the physical device object; it was given %s", api,
                  describe_device(device).c_str());
    }
    return record;
}

struct SyncRequest {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

} // namespace

PdoRecord *pdo_record(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DeviceObjectExtension == nullptr) {
        return nullptr;
    }
    return device->DeviceObjectExtension->pdo;
}

bool is_pdo(PDEVICE_OBJECT device) {
    return pdo_record(device) != nullptr;
}

void interfaces_disable_for(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(pnp_lock());
    for (InterfaceRecord &record : interfaces()) {
        if (record.pdo == pdo && record.enabled) {
            namespace_remove_link(record.link);
            record.enabled = false;
        }
    }
}

void interfaces_forget(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(pnp_lock());
    auto &table = interfaces();
    for (auto it = table.begin(); it != table.end();) {
        if (it->pdo == pdo) {
            if (it->enabled) {
                namespace_remove_link(it->link);
            }
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

void pnp_reset() {
    std::lock_guard<std::mutex> lock(pnp_lock());
    interfaces().clear();
    configuration = CONFIGURATION_INFORMATION{};
}

// Sends a request built by a manager to the top of a stack and waits for its completion.
NTSTATUS send_and_wait(PDEVICE_OBJECT target, const std::function<void(PIRP, PIO_STACK_LOCATION)> &setup,
                       const char *what, ULONG_PTR *information, ULONG timeout_ms) {
    auto request = std::make_shared<SyncRequest>();
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    PIRP irp = irp_create(target->StackSize, IrpOrigin::Manager, what);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp_with_shadow(irp, [&](IrpShadow &shadow) {
        shadow.finish = [request](PIRP done) {
            request->status = done->IoStatus.Status;
            request->information = done->IoStatus.Information;
            irp_destroy(done);
            KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
        };
    });
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    setup(irp, next);
    if (next->MajorFunction == IRP_MJ_POWER) {
        power_call(target, irp);
    } else {
        IofCallDriver(target, irp);
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000;
    if (KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, &timeout) != STATUS_WAIT_0) {
        violation("request-never-completed", nullptr, what, "%s was not completed within %lu ms", what,
                  static_cast<unsigned long>(timeout_ms));
        return STATUS_IO_TIMEOUT;
    }
    if (information != nullptr) {
        *information = request->information;
    }
    return request->status;
}

} // namespace wk::internal

namespace wk {

using namespace internal;

PDRIVER_OBJECT root_bus_driver() {
    static PDRIVER_OBJECT driver = nullptr;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    if (driver == nullptr) {
        load_driver("WkRootBus", root_bus_entry, &driver);
    }
    return driver;
}

void pnp_adopt_pdo(PDEVICE_OBJECT pdo, const PdoDescription &description) {
    auto *record = new PdoRecord();
    record->description = description;
    pdo->DeviceObjectExtension->pdo = record;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::string base = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + description.instance_path;
    reg_create_key(base + "\\Device Parameters");
    reg_create_key("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" +
                   description.driver_key);
    if (!description.hardware_ids.empty()) {
        reg_set_multi_string(base, "HardwareID", description.hardware_ids);
    }
    reg_set_string(base, "Class", description.class_name);
    reg_set_string(base, "ClassGUID", description.class_guid);
    reg_set_string(base, "Driver", description.driver_key);
}

PDEVICE_OBJECT pnp_create_pdo(PDRIVER_OBJECT bus_driver, const PdoDescription &description) {
    if (bus_driver == nullptr) {
        bus_driver = root_bus_driver();
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status;
    {
        DriverScope scope(bus_driver);
        status = IoCreateDevice(bus_driver, description.extension_size, nullptr, description.device_type,
                                FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    }
    if (!NT_SUCCESS(status)) {
        return nullptr;
    }
    pnp_adopt_pdo(pdo, description);
    pdo->DeviceObjectExtension->pdo->created_by_harness = true;
    return pdo;
}

void pnp_delete_pdo(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    if (record == nullptr) {
        return;
    }
    interfaces_forget(pdo);
    pdo->DeviceObjectExtension->pdo = nullptr;
    delete record;
    DriverScope scope(pdo->DriverObject);
    IoDeleteDevice(pdo);
}

const PdoDescription *pnp_description(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    return record != nullptr ? &record->description : nullptr;
}

NTSTATUS pnp_add_device(PDRIVER_OBJECT function_driver, PDEVICE_OBJECT pdo) {
    PDRIVER_ADD_DEVICE add = function_driver->DriverExtension->AddDevice;
    if (add == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (PdoRecord *record = pdo_record(pdo); record != nullptr) {
        record->state = PnpState::NotStarted; // a new stack on the device
    }
    PDEVICE_OBJECT top_before = IoGetAttachedDevice(pdo);
    NTSTATUS status;
    {
        DriverScope scope(function_driver);
        status = add(function_driver, pdo);
    }
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    if (NT_SUCCESS(status)) {
        if (top == top_before) {
            violation("add-device-attached-nothing", nullptr, "AddDevice",
                      "AddDevice of %s succeeded but attached no device to %s",
                      driver_label(function_driver).c_str(), describe_device(pdo).c_str());
        } else if (top->Flags & DO_DEVICE_INITIALIZING) {
            violation("device-initializing-not-cleared", nullptr, "AddDevice",
                      "AddDevice of %s returned without clearing DO_DEVICE_INITIALIZING on %s",
                      driver_label(function_driver).c_str(), describe_device(top).c_str());
        }
    } else if (top != top_before) {
        violation("add-device-failed-left-device", nullptr, "AddDevice",
                  "AddDevice of %s failed (0x%08lX) but left %s attached",
                  driver_label(function_driver).c_str(), static_cast<unsigned long>(status),
                  describe_device(top).c_str());
    }
    return status;
}

PDEVICE_OBJECT pnp_top_of_stack(PDEVICE_OBJECT pdo) {
    return IoGetAttachedDevice(pdo);
}

namespace {

const char *pnp_state_name(PnpState state) {
    switch (state) {
    case PnpState::NotStarted:
        return "not started";
    case PnpState::Started:
        return "started";
    case PnpState::QueryStopped:
        return "query-stopped";
    case PnpState::CancelStopDue:
        return "refused a query-stop (cancel-stop due)";
    case PnpState::Stopped:
        return "stopped";
    case PnpState::QueryRemoved:
        return "query-removed";
    case PnpState::CancelRemoveDue:
        return "refused a query-remove (cancel-remove due)";
    case PnpState::SurpriseRemoved:
        return "surprise-removed";
    case PnpState::Removed:
        return "removed";
    }
    return "?";
}

// Whether the platform ever sends `minor` to a device in `state`. Requests that change no state
// (capabilities, relations, resources, ...) may come at any time.
bool pnp_order_allows(PnpState state, UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return state == PnpState::NotStarted || state == PnpState::Stopped;
    case IRP_MN_QUERY_STOP_DEVICE:
        return state == PnpState::Started;
    case IRP_MN_STOP_DEVICE:
        return state == PnpState::QueryStopped;
    case IRP_MN_CANCEL_STOP_DEVICE:
        return state == PnpState::QueryStopped || state == PnpState::CancelStopDue;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return state == PnpState::Started || state == PnpState::Stopped || state == PnpState::NotStarted;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return state == PnpState::QueryRemoved || state == PnpState::CancelRemoveDue;
    case IRP_MN_SURPRISE_REMOVAL:
        return state != PnpState::SurpriseRemoved && state != PnpState::Removed;
    case IRP_MN_REMOVE_DEVICE:
        // Removed: the final removal of a device object whose stack went before (a failed start).
        return state == PnpState::QueryRemoved || state == PnpState::SurpriseRemoved ||
               state == PnpState::NotStarted || state == PnpState::Removed;
    default:
        return state != PnpState::Removed;
    }
}

void pnp_order_after(PdoRecord &record, UCHAR minor, NTSTATUS status) {
    bool ok = NT_SUCCESS(status);
    switch (minor) {
    case IRP_MN_START_DEVICE:
        record.state = ok ? PnpState::Started : PnpState::NotStarted;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        record.before_query = record.state;
        record.state = ok ? PnpState::QueryStopped : PnpState::CancelStopDue;
        break;
    case IRP_MN_STOP_DEVICE:
        record.state = PnpState::Stopped;
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        record.state = PnpState::Started;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        record.before_query = record.state;
        record.state = ok ? PnpState::QueryRemoved : PnpState::CancelRemoveDue;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        record.state = record.before_query;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        record.state = PnpState::SurpriseRemoved;
        break;
    case IRP_MN_REMOVE_DEVICE:
        record.state = PnpState::Removed;
        break;
    default:
        break;
    }
}

} // namespace

NTSTATUS pnp_send(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR *information) {
    PdoRecord *record = pdo_record(pdo);
    if (record != nullptr && !pnp_order_allows(record->state, minor)) {
        violation("pnp-order", nullptr, pnp_minor_name(minor),
                  "%s sent to %s, which is %s: the Plug and Play manager never sends it in that state",
                  pnp_minor_name(minor), describe_device(pdo).c_str(), pnp_state_name(record->state));
    }
    NTSTATUS status = pnp_send_unchecked(pdo, minor, information);
    if (record != nullptr) {
        pnp_order_after(*record, minor, status);
    }
    return status;
}

bool pnp_surprise_removed(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    return record != nullptr && record->state == PnpState::SurpriseRemoved;
}

NTSTATUS pnp_orderly_remove(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    PnpState state = record != nullptr ? record->state : PnpState::NotStarted;
    if (state == PnpState::QueryStopped || state == PnpState::CancelStopDue) {
        pnp_send(pdo, IRP_MN_CANCEL_STOP_DEVICE);
        state = PnpState::Started;
    }
    if (state == PnpState::CancelRemoveDue) {
        pnp_send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        state = record->state;
    }
    if (state == PnpState::Started || state == PnpState::Stopped || state == PnpState::NotStarted) {
        NTSTATUS queried = pnp_query_remove(pdo); // cancelled again when refused
        if (!NT_SUCCESS(queried)) {
            return queried;
        }
    }
    return pnp_remove(pdo);
}

NTSTATUS pnp_send_unchecked(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR *information) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    std::string what = std::string("Plug and Play manager ") + pnp_minor_name(minor);
    NTSTATUS status = send_and_wait(
        top,
        [minor](PIRP, PIO_STACK_LOCATION next) {
            next->MajorFunction = IRP_MJ_PNP;
            next->MinorFunction = minor;
        },
        what.c_str(), information, 60000);
    ObfDereferenceObject(top);
    return status;
}

NTSTATUS pnp_start(PDEVICE_OBJECT pdo) {
    return pnp_send(pdo, IRP_MN_START_DEVICE);
}
NTSTATUS pnp_query_stop(PDEVICE_OBJECT pdo) {
    NTSTATUS status = pnp_send(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        pnp_send(pdo, IRP_MN_CANCEL_STOP_DEVICE); // the manager takes back a refused query itself
    }
    return status;
}
NTSTATUS pnp_stop(PDEVICE_OBJECT pdo) {
    return pnp_send(pdo, IRP_MN_STOP_DEVICE);
}
NTSTATUS pnp_cancel_stop(PDEVICE_OBJECT pdo) {
    return pnp_send(pdo, IRP_MN_CANCEL_STOP_DEVICE);
}
NTSTATUS pnp_query_remove(PDEVICE_OBJECT pdo) {
    NTSTATUS status = pnp_send(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        pnp_send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    }
    return status;
}
NTSTATUS pnp_cancel_remove(PDEVICE_OBJECT pdo) {
    return pnp_send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
}
NTSTATUS pnp_surprise_removal(PDEVICE_OBJECT pdo) {
    return pnp_send(pdo, IRP_MN_SURPRISE_REMOVAL);
}

NTSTATUS pnp_remove(PDEVICE_OBJECT pdo) {
    NTSTATUS status = pnp_send(pdo, IRP_MN_REMOVE_DEVICE);
    if (pdo->AttachedDevice != nullptr) {
        violation(
            "remove-left-device-attached", nullptr, "IRP_MN_REMOVE_DEVICE",
            "after IRP_MN_REMOVE_DEVICE %s is still attached to %s; the function driver must detach and "
            "delete its device",
            describe_device(pdo->AttachedDevice).c_str(), describe_device(pdo).c_str());
    }
    interfaces_disable_for(pdo);
    return status;
}

NTSTATUS pnp_query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES *capabilities) {
    std::memset(capabilities, 0, sizeof *capabilities);
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    NTSTATUS status = send_and_wait(
        top,
        [capabilities](PIRP, PIO_STACK_LOCATION next) {
            next->MajorFunction = IRP_MJ_PNP;
            next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
            next->Parameters.DeviceCapabilities.Capabilities = capabilities;
        },
        "Plug and Play manager IRP_MN_QUERY_CAPABILITIES", nullptr, 60000);
    ObfDereferenceObject(top);
    return status;
}

std::string device_hardware_key_path(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    return record == nullptr ? std::string()
                             : "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
                                   record->description.instance_path + "\\Device Parameters";
}

std::string device_software_key_path(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    return record == nullptr ? std::string()
                             : "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" +
                                   record->description.driver_key;
}

std::vector<DeviceInterface> device_interfaces(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(pnp_lock());
    std::vector<DeviceInterface> out;
    for (const InterfaceRecord &record : interfaces()) {
        if (pdo == nullptr || record.pdo == pdo) {
            out.push_back(DeviceInterface{record.link, record.guid, record.enabled, record.pdo});
        }
    }
    return out;
}

int pnp_invalidations(PDEVICE_OBJECT pdo) {
    PdoRecord *record = pdo_record(pdo);
    return record == nullptr ? 0 : record->invalidations;
}

} // namespace wk

using namespace wk::internal;

extern "C" {

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    check_irql_at_most(PASSIVE_LEVEL, "IoGetDeviceProperty");
    PdoRecord *record = checked_pdo(DeviceObject, "IoGetDeviceProperty");
    if (record == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const wk::PdoDescription &d = record->description;
    std::u16string text;
    bool is_text = true;
    ULONG number = 0;
    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
        text = sz(d.device_description);
        break;
    case DevicePropertyHardwareID:
        text = multi_sz(d.hardware_ids);
        break;
    case DevicePropertyCompatibleIDs:
        text = multi_sz(d.compatible_ids);
        break;
    case DevicePropertyClassName:
        text = sz(d.class_name);
        break;
    case DevicePropertyClassGuid:
        text = sz(d.class_guid);
        break;
    case DevicePropertyDriverKeyName:
        text = sz(d.driver_key);
        break;
    case DevicePropertyManufacturer:
        text = sz(d.manufacturer);
        break;
    case DevicePropertyFriendlyName:
        if (d.friendly_name.empty()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        text = sz(d.friendly_name);
        break;
    case DevicePropertyLocationInformation:
        if (d.location.empty()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        text = sz(d.location);
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        text = sz(DeviceObject->DeviceObjectExtension->name);
        break;
    case DevicePropertyEnumeratorName:
        text = sz(d.enumerator);
        break;
    case DevicePropertyAddress:
        is_text = false;
        number = d.address;
        break;
    case DevicePropertyUINumber:
        is_text = false;
        number = d.ui_number;
        break;
    case DevicePropertyInstallState:
        is_text = false;
        number = 0;
        break;
    case DevicePropertyRemovalPolicy:
        is_text = false;
        number = d.removable ? 3 : 1;
        break;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
    ULONG needed = is_text ? static_cast<ULONG>(text.size() * sizeof(WCHAR)) : sizeof(ULONG);
    if (ResultLength != nullptr) {
        *ResultLength = needed;
    }
    if (BufferLength < needed || PropertyBuffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (is_text) {
        std::memcpy(PropertyBuffer, text.data(), needed);
    } else {
        std::memcpy(PropertyBuffer, &number, sizeof number);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey) {
    check_irql_at_most(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    PdoRecord *record = checked_pdo(DeviceObject, "IoOpenDeviceRegistryKey");
    if (record == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::string path;
    if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE) {
        path = wk::device_hardware_key_path(DeviceObject);
    } else if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
        path = wk::device_software_key_path(DeviceObject);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    std::shared_ptr<void> key = registry_open(path, true, &status, nullptr);
    if (!key) {
        return status;
    }
    HandleEntry entry;
    entry.kind = HandleKind::RegistryKey;
    entry.key = key;
    entry.owner = context().driver;
    entry.access = DesiredAccess;
    entry.path = path;
    *DeviceRegKey = handle_insert(entry);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    check_irql_at_most(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    PdoRecord *record = pdo_record(PhysicalDeviceObject);
    if (record == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::string instance = record->description.instance_path;
    for (char &c : instance) {
        if (c == '\\') {
            c = '#';
        }
    }
    std::string guid = guid_text(InterfaceClassGuid);
    std::string link = "\\??\\" + instance + "#" + guid;
    if (ReferenceString != nullptr && ReferenceString->Length != 0) {
        link += "\\" + utf8(ReferenceString);
    }
    {
        std::lock_guard<std::mutex> lock(pnp_lock());
        bool known = false;
        for (const InterfaceRecord &existing : interfaces()) {
            if (fold(existing.link) == fold(link)) {
                known = true;
            }
        }
        if (!known) {
            interfaces().push_back(InterfaceRecord{link, guid, PhysicalDeviceObject, false});
        }
    }
    std::string base = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" + guid;
    wk::reg_create_key(base);
    return make_unicode(SymbolicLinkName, link, kInterfaceTag) ? STATUS_SUCCESS
                                                               : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    check_irql_at_most(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    if (SymbolicLinkName == nullptr || SymbolicLinkName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string link = fold(canonical_name(utf8(SymbolicLinkName)));
    std::lock_guard<std::mutex> lock(pnp_lock());
    for (InterfaceRecord &record : interfaces()) {
        if (fold(record.link) != link) {
            continue;
        }
        if (Enable) {
            if (record.enabled) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
            namespace_add_link(record.link, record.pdo->DeviceObjectExtension->name, nullptr);
            record.enabled = true;
        } else if (record.enabled) {
            namespace_remove_link(record.link);
            record.enabled = false;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    (void)Type;
    PdoRecord *record = pdo_record(DeviceObject);
    if (record != nullptr) {
        record->invalidations++;
    }
}

VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
    PdoRecord *record = pdo_record(PhysicalDeviceObject);
    if (record != nullptr) {
        record->invalidations++;
    }
}

PCONFIGURATION_INFORMATION NTAPI IoGetConfigurationInformation(VOID) {
    return &configuration;
}

} // extern "C"
