#include "scenario_runner.h"

#include "json_line.h"
#include "status_names.h"

#include "usbbus/sim_bus.h"
#include "usbbus/usbbus.h"

#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace winsim {

namespace {

// Pool tags of the drivers, of the framework working for tallicom and of the URBs the USB
// library builds for a driver: what a driver must give back. The USB bus stand-in's own
// simulated-device memory is not listed: it lives as long as the simulated device, not the
// driver. (The kernel stand-in answers the outstanding pool only for a tag one asks about.)
const char *const kPoolTags[] = {"eMxK", "Ucom", "FxWd", "USBD"};

const char *const kTraceFileName = "kxdiagtrace.log";

// Text of a REG_SZ value: UTF-16 up to its terminator or the end of the data.
std::string utf16_value_text(const std::vector<UCHAR> &data) {
    std::string text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        unsigned c = data[i] | (data[i + 1] << 8);
        if (c == 0) {
            break;
        }
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

JsonValue registry_value_json(const wk::RegValue &value) {
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        return JsonValue::string(utf16_value_text(value.data));
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                     (static_cast<uint32_t>(value.data[3]) << 24);
        return JsonValue::number(n);
    }
    return JsonValue::hex(value.data.data(), value.data.size());
}

std::string class_guid_of(const std::string &class_name) {
    if (class_name == "Modem") {
        return "{4d36e96d-e325-11ce-bfc1-08002be10318}";
    }
    return "{4d36e978-e325-11ce-bfc1-08002be10318}"; // Ports, and any class made up for a test
}

// The trace file under the stand-in's system root, matched without regard to case.
std::optional<std::filesystem::path> trace_file_path() {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::path(wk::system_root()) / "system32" / "drivers";
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        if (name.size() != std::strlen(kTraceFileName)) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < name.size() && same; i++) {
            same = std::tolower(static_cast<unsigned char>(name[i])) == kTraceFileName[i];
        }
        if (same) {
            return entry.path();
        }
    }
    return std::nullopt;
}

JsonValue pool_json() {
    JsonObject tags;
    for (const char *tag : kPoolTags) {
        ULONG value = static_cast<ULONG>(tag[0]) | static_cast<ULONG>(tag[1]) << 8 |
                      static_cast<ULONG>(tag[2]) << 16 | static_cast<ULONG>(tag[3]) << 24;
        size_t bytes = wk::pool_bytes(value);
        if (bytes != 0) {
            tags.add(tag, static_cast<int64_t>(bytes));
        }
    }
    return tags.value();
}

JsonValue violations_json() {
    std::vector<JsonValue> items;
    for (const wk::Violation &v : wk::violations()) {
        JsonObject item;
        item.add("rule", v.rule).add("detail", v.detail).add("where", v.where);
        items.push_back(item.value());
    }
    return JsonValue::array(items);
}

// Watches the step that runs: one that takes far longer than it may ends the run, since a hung
// driver thread cannot be taken down from outside.
class Watchdog {
  public:
    explicit Watchdog(FILE *out) : out_(out) {}

    void begin(const Step &step, unsigned allowance_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = &step;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(allowance_ms);
        allowance_ms_ = allowance_ms;
        changed_.notify_all();
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = nullptr;
        changed_.notify_all();
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    // Prints a line; never interleaves with the watchdog's own last words.
    void print(const std::string &line) {
        std::lock_guard<std::mutex> lock(print_mutex_);
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }
    // Runs on the thread that started the run until `finish`.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            if (step_ == nullptr) {
                changed_.wait(lock);
                continue;
            }
            const Step *watched = step_;
            auto deadline = deadline_;
            if (changed_.wait_until(lock, deadline, [&] { return finished_ || step_ != watched; })) {
                continue;
            }
            std::lock_guard<std::mutex> print_lock(print_mutex_);
            print_step_error(watched->line, watched->source,
                             "the step did not return within " + std::to_string(allowance_ms_) +
                                 " ms; the driver or a stand-in hangs, so the run ends here",
                             out_);
            wk::remove_host_dirs();
            std::_Exit(kExitStepFailed);
        }
    }

  private:
    FILE *out_;
    std::mutex mutex_;
    std::mutex print_mutex_;
    std::condition_variable changed_;
    const Step *step_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    unsigned allowance_ms_ = 0;
    bool finished_ = false;
};

struct PluggedDevice {
    std::string name;
    std::unique_ptr<usbsim::Device> device;
    bool unplugged = false;
    // Pulled out while a handle was open: the platform sends the removal once the last handle
    // to the device is closed.
    bool removal_deferred = false;
};

// A request sent overlapped (a line ending in "&"), finished by `wait`.
struct PendingRequest {
    int id = 0;
    const char *kind = "";
    wk::AsyncIo *io = nullptr;
    uint32_t length = 0; // read length or output length
};

// What the system does that takes it to S<n>.
POWER_ACTION power_action_of(int system_state) {
    switch (system_state) {
    case 0:
        return PowerActionNone;
    case 4:
        return PowerActionHibernate;
    case 5:
        return PowerActionShutdown;
    default:
        return PowerActionSleep;
    }
}

bool present(const PluggedDevice &d) {
    return !d.unplugged && d.device->plugged() && d.device->pdo() != nullptr;
}

// An application's handle and the device it leads to (empty when not one of ours).
struct OpenHandle {
    wk::File *file = nullptr;
    std::string device;
};

class Session {
  public:
    Session(const std::vector<DriverImage> &drivers, const RunOptions &options, Watchdog &watchdog)
        : drivers_(drivers), options_(options), watchdog_(watchdog) {}

    // Carries out one step; on failure fills `reason` and returns false.
    bool run(const Step &step, JsonObject &line, std::string &reason);
    void summary();
    void take_down();

  private:
    PluggedDevice *find_device(const std::string &name);
    wk::File *current_handle() { return handles_.empty() ? nullptr : handles_.back().file; }
    std::string device_behind(const std::string &path);
    bool handle_open_on(const std::string &device) const;
    void unplug(PluggedDevice &device, JsonObject &line);
    void finish_removal(PluggedDevice &device, JsonObject *line);
    void close_handle(JsonObject *line);
    bool send_request(const Step &step, JsonObject &line, std::string &reason);
    void add_result(const char *kind, wk::AsyncIo *io, uint32_t length, JsonObject &line);
    void abandon_pending();
    bool wait_async(wk::AsyncIo *io, std::optional<uint32_t> give_up_ms, const char *what,
                    std::string &reason);
    void apply_trace_setting(const std::string &service);
    void remove_devices_and_unload(NTSTATUS *status);

    bool load(const Step &step, JsonObject &line, std::string &reason);
    bool plug(const Step &step, JsonObject &line, std::string &reason);
    bool pnp(const Step &step, PDEVICE_OBJECT pdo, JsonObject &line);
    bool power(const Step &step, PDEVICE_OBJECT pdo, JsonObject &line);

    const std::vector<DriverImage> &drivers_;
    RunOptions options_;
    Watchdog &watchdog_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::string driver_name_;
    TraceMode trace_ = TraceMode::Off;
    std::vector<PluggedDevice> devices_;
    std::vector<OpenHandle> handles_;
    std::vector<PendingRequest> pending_;
    int next_request_id_ = 1;
};

PluggedDevice *Session::find_device(const std::string &name) {
    for (PluggedDevice &d : devices_) {
        if (d.name == name) {
            return &d;
        }
    }
    return nullptr;
}

void Session::apply_trace_setting(const std::string &service) {
    std::string key = wk::service_key_path(service);
    wk::reg_create_key(key);
    switch (trace_) {
    case TraceMode::On:
        wk::reg_set_dword(key, "TraceFile", 1);
        break;
    case TraceMode::String:
        wk::reg_set_string(key, "TraceFile", "1");
        break;
    case TraceMode::Off:
        wk::reg_delete_value(key, "TraceFile");
        break;
    }
}

bool Session::wait_async(wk::AsyncIo *io, std::optional<uint32_t> give_up_ms, const char *what,
                         std::string &reason) {
    if (give_up_ms) {
        if (!wk::io_wait(io, *give_up_ms)) {
            wk::io_cancel(io);
        }
    }
    if (wk::io_wait(io, options_.watchdog_ms)) {
        return true;
    }
    // Not done after the cancel or within the allowance: cancel it (again) and give it one more
    // allowance, so that the request is gone before the handle may be closed.
    wk::io_cancel(io);
    bool done = wk::io_wait(io, options_.watchdog_ms);
    reason = std::string("the ") + what + " did not complete within " + std::to_string(options_.watchdog_ms) +
             " ms" +
             (done ? "; it was cancelled with " + status_name(wk::io_status(io)) : " even when cancelled");
    return false;
}

bool Session::load(const Step &step, JsonObject &line, std::string &reason) {
    if (driver_ != nullptr) {
        reason = "driver " + driver_name_ + " is loaded already";
        return false;
    }
    const DriverImage *image = nullptr;
    for (const DriverImage &d : drivers_) {
        if (d.name == step.name) {
            image = &d;
        }
    }
    if (image == nullptr) {
        reason = "this build of the tool does not carry " + step.name;
        return false;
    }
    apply_trace_setting(image->name);
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = wk::load_driver(image->name, image->entry, &driver);
    line.add_status("status", "code", status);
    if (NT_SUCCESS(status)) {
        driver_ = driver;
        driver_name_ = image->name;
    }
    return true;
}

bool Session::plug(const Step &step, JsonObject &line, std::string &reason) {
    line.add("device", step.device);
    if (driver_ == nullptr) {
        reason = "no driver is loaded";
        return false;
    }
    if (PluggedDevice *old = find_device(step.device); old != nullptr && present(*old)) {
        reason = "device " + step.device + " is plugged in already";
        return false;
    } else if (old != nullptr && old->removal_deferred) {
        reason = "device " + step.device + " was pulled out and a handle to it is still open";
        return false;
    }
    std::optional<usbsim::DeviceSpec> spec = usbsim::find_builtin(step.kind);
    if (!spec) {
        reason = "there is no built-in device '" + step.kind + "' (winsim --devices lists them)";
        return false;
    }
    if (step.vendor_id) {
        spec->vendor_id = *step.vendor_id;
    }
    if (step.product_id) {
        spec->product_id = *step.product_id;
    }
    std::unique_ptr<usbsim::Device> device = usbsim::Device::create(*spec);
    if (device == nullptr) {
        reason = "the USB bus stand-in cannot serve device '" + step.kind + "'";
        return false;
    }
    if (!step.plug_fault.empty()) {
        std::optional<usbsim::FaultKind> kind = usbsim::parse_fault(step.plug_fault);
        if (!kind || !device->fault(*kind)) {
            reason = "the USB bus stand-in refused fault " + step.plug_fault;
            return false;
        }
    }
    usbsim::PlugOptions options;
    options.class_name = step.class_name;
    options.class_guid = class_guid_of(step.class_name);
    NTSTATUS attached = device->attach(options);
    if (!NT_SUCCESS(attached)) {
        reason = "the USB bus stand-in could not attach the device: " + status_name(attached);
        return false;
    }
    std::string key = wk::device_hardware_key_path(device->pdo());
    wk::reg_create_key(key);
    if (step.port) {
        wk::reg_set_string(key, "PortName", *step.port);
    }
    for (const HardwareValue &value : step.values) {
        if (value.is_number) {
            wk::reg_set_dword(key, value.name, value.number);
        } else {
            wk::reg_set_string(key, value.name, value.text);
        }
    }
    usbsim::PlugResult result = device->plug(driver_, options);
    line.add_status("add", "add_code", result.add);
    if (NT_SUCCESS(result.add)) {
        line.add_status("start", "start_code", result.start);
    }
    if (result.remove) {
        line.add_status("remove", "remove_code", *result.remove);
    }
    if (PluggedDevice *old = find_device(step.device); old != nullptr) {
        old->device = std::move(device);
        old->unplugged = false;
    } else {
        devices_.push_back({step.device, std::move(device)});
    }
    return true;
}

bool Session::pnp(const Step &step, PDEVICE_OBJECT pdo, JsonObject &line) {
    line.add("minor", pnp_minor_name(step.minor));
    NTSTATUS status = STATUS_SUCCESS;
    switch (step.minor) {
    case PnpMinor::Start:
        status = wk::pnp_start(pdo);
        break;
    case PnpMinor::QueryRemove:
        status = wk::pnp_query_remove(pdo);
        break;
    case PnpMinor::Remove:
        status = wk::pnp_remove(pdo);
        break;
    case PnpMinor::CancelRemove:
        status = wk::pnp_cancel_remove(pdo);
        break;
    case PnpMinor::QueryStop:
        status = wk::pnp_query_stop(pdo);
        break;
    case PnpMinor::Stop:
        status = wk::pnp_stop(pdo);
        break;
    case PnpMinor::CancelStop:
        status = wk::pnp_cancel_stop(pdo);
        break;
    case PnpMinor::SurpriseRemoval:
        status = wk::pnp_surprise_removal(pdo);
        break;
    case PnpMinor::QueryCapabilities: {
        DEVICE_CAPABILITIES capabilities{};
        status = wk::pnp_query_capabilities(pdo, &capabilities);
        line.add_status("status", "code", status);
        line.add("removable", capabilities.Removable != 0);
        line.add("surprise_ok", capabilities.SurpriseRemovalOK != 0);
        return true;
    }
    }
    line.add_status("status", "code", status);
    return true;
}

bool Session::power(const Step &step, PDEVICE_OBJECT pdo, JsonObject &line) {
    line.add("state", (step.system_state ? "S" : "D") + std::to_string(step.power_state));
    NTSTATUS status;
    if (step.system_state) {
        auto state = static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + step.power_state);
        status = wk::power_set_system(pdo, state, power_action_of(step.power_state));
    } else {
        status = wk::power_set_device(pdo, static_cast<DEVICE_POWER_STATE>(PowerDeviceD0 + step.power_state));
    }
    line.add_status("status", "code", status);
    return true;
}

std::string Session::device_behind(const std::string &path) {
    PDEVICE_OBJECT target = wk::ns_lookup_device(path);
    for (PluggedDevice &d : devices_) {
        PDEVICE_OBJECT pdo = d.device->pdo();
        if (pdo == nullptr || target == nullptr) {
            continue;
        }
        if (target == wk::pnp_top_of_stack(pdo) || target == pdo) {
            return d.name;
        }
    }
    return std::string();
}

bool Session::handle_open_on(const std::string &device) const {
    for (const OpenHandle &h : handles_) {
        if (h.device == device) {
            return true;
        }
    }
    return false;
}

// The cable is pulled: the bus reports the device missing, the Plug and Play manager sends the
// surprise removal at once and the removal when no handle to the device is left open.
void Session::unplug(PluggedDevice &device, JsonObject &line) {
    PDEVICE_OBJECT pdo = device.device->pdo();
    device.unplugged = true;
    SimBusMarkMissing(pdo);
    line.add_status("surprise", "surprise_code", wk::pnp_surprise_removal(pdo));
    if (handle_open_on(device.name)) {
        device.removal_deferred = true;
        line.add("remove", JsonValue::null()); // sent when the last handle closes
        return;
    }
    finish_removal(device, &line);
}

void Session::finish_removal(PluggedDevice &device, JsonObject *line) {
    device.removal_deferred = false;
    PDEVICE_OBJECT pdo = device.device->pdo();
    NTSTATUS status = wk::pnp_remove(pdo);
    if (line != nullptr) {
        line->add_status("remove", "remove_code", status);
    }
    if (SimBusPdoRemoved(pdo)) {
        // The bus let the PDO go at removal; the Plug and Play manager forgets and deletes it.
        device.device->raw()->Pdo = nullptr;
        wk::pnp_delete_pdo(pdo);
    }
}

// Closes the most recent handle; the close line also reports a removal it let go.
void Session::close_handle(JsonObject *line) {
    OpenHandle handle = handles_.back();
    handles_.pop_back();
    NTSTATUS status = wk::io_close(handle.file);
    if (line != nullptr) {
        line->add_status("status", "code", status);
    }
    if (PluggedDevice *d = find_device(handle.device);
        d != nullptr && d->removal_deferred && !handle_open_on(d->name)) {
        if (line != nullptr) {
            line->add("removed", d->name);
        }
        finish_removal(*d, line);
    }
}

wk::AsyncIo *start_request(const Step &step, wk::File *file) {
    switch (step.op) {
    case Op::Write:
        return wk::io_write_async(file, step.bytes.data(), static_cast<ULONG>(step.bytes.size()));
    case Op::Read:
        return wk::io_read_async(file, step.count);
    default:
        return wk::io_control_async(file, step.code, step.bytes.data(), static_cast<ULONG>(step.bytes.size()),
                                    step.count);
    }
}

void Session::add_result(const char *kind, wk::AsyncIo *io, uint32_t length, JsonObject &line) {
    ULONG_PTR n = wk::io_information(io);
    line.add_status("status", "code", wk::io_status(io));
    line.add("information", static_cast<int64_t>(n));
    if (std::strcmp(kind, "read") == 0) {
        line.add("data", JsonValue::hex(wk::io_data(io), n <= length ? n : length));
    } else if (std::strcmp(kind, "ioctl") == 0) {
        line.add("out", JsonValue::hex(wk::io_data(io), n <= length ? n : length));
    }
    line.add("elapsed_ms", static_cast<int64_t>(wk::io_elapsed_ms(io)));
}

bool Session::send_request(const Step &step, JsonObject &line, std::string &reason) {
    const char *kind = op_name(step);
    if (step.op == Op::Ioctl) {
        line.add("ioctl", step.name);
    }
    uint32_t length = step.op == Op::Write ? 0 : step.count;
    wk::AsyncIo *io = start_request(step, current_handle());
    if (step.overlapped) {
        int id = next_request_id_++;
        pending_.push_back({id, kind, io, length});
        line.add("pending", static_cast<int64_t>(id));
        return true;
    }
    const char *what = step.op == Op::Ioctl ? "device control request" : kind;
    bool done = wait_async(io, step.ms, what, reason);
    if (done) {
        add_result(kind, io, length, line);
    }
    wk::io_release(io);
    return done;
}

// Requests the script sent overlapped and never waited for: cancelled, and freed once done.
void Session::abandon_pending() {
    for (PendingRequest &request : pending_) {
        if (!wk::io_done(request.io)) {
            wk::io_cancel(request.io);
            wk::io_wait(request.io, options_.watchdog_ms);
        }
        wk::io_release(request.io);
    }
    pending_.clear();
}

void Session::remove_devices_and_unload(NTSTATUS *status) {
    abandon_pending();
    // The system closes what an application left open before the driver can go.
    while (!handles_.empty()) {
        close_handle(nullptr);
    }
    for (PluggedDevice &d : devices_) {
        PDEVICE_OBJECT pdo = d.device->pdo();
        if (present(d) && wk::pnp_top_of_stack(pdo) != pdo) {
            wk::pnp_orderly_remove(pdo);
        }
    }
    NTSTATUS unloaded = wk::unload_driver(driver_);
    if (status != nullptr) {
        *status = unloaded;
    }
    driver_ = nullptr;
    driver_name_.clear();
}

bool Session::run(const Step &step, JsonObject &line, std::string &reason) {
    line.add("op", op_name(step));
    PluggedDevice *device = nullptr;
    switch (step.op) {
    case Op::Pnp:
    case Op::Power:
    case Op::Interfaces:
    case Op::Unplug:
    case Op::DeviceSend:
    case Op::DeviceZlp:
    case Op::DeviceReceived:
    case Op::DeviceControls:
    case Op::DeviceFault:
        line.add("device", step.device);
        device = find_device(step.device);
        if (device == nullptr) {
            reason = "no device named " + step.device + " was plugged in";
            return false;
        }
        break;
    case Op::Close:
    case Op::Write:
    case Op::Read:
    case Op::Ioctl:
    case Op::Flush:
    case Op::QueryInfo:
    case Op::SetInfo:
        if (current_handle() == nullptr) {
            reason = "no handle is open";
            return false;
        }
        break;
    default:
        break;
    }

    switch (step.op) {
    case Op::Trace:
        trace_ = step.trace;
        if (driver_ != nullptr) {
            apply_trace_setting(driver_name_); // read at the next load
        }
        return true;
    case Op::Load:
        return load(step, line, reason);
    case Op::Plug:
        return plug(step, line, reason);
    case Op::Open: {
        std::string path = step.name[0] == '\\' ? step.name : "\\\\.\\" + step.name;
        wk::File *file = nullptr;
        NTSTATUS status = wk::io_open(path, &file);
        line.add_status("status", "code", status);
        if (NT_SUCCESS(status) && file != nullptr) {
            handles_.push_back({file, device_behind(path)});
        }
        return true;
    }
    case Op::Close:
        close_handle(&line);
        return true;
    case Op::Write:
    case Op::Read:
    case Op::Ioctl:
        return send_request(step, line, reason);
    case Op::Wait: {
        if (pending_.empty()) {
            reason = "no overlapped request is outstanding";
            return false;
        }
        PendingRequest request = pending_.front();
        pending_.erase(pending_.begin());
        line.add("request", static_cast<int64_t>(request.id)).add("for", request.kind);
        bool done = wait_async(request.io, step.ms, request.kind, reason);
        if (done) {
            add_result(request.kind, request.io, request.length, line);
        }
        wk::io_release(request.io);
        return done;
    }
    case Op::Flush: {
        auto issued = std::chrono::steady_clock::now();
        NTSTATUS status = wk::io_flush(current_handle());
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - issued);
        line.add_status("status", "code", status);
        line.add("elapsed_ms", static_cast<int64_t>(elapsed.count()));
        return true;
    }
    case Op::QueryInfo: {
        line.add("class", step.name);
        std::vector<uint8_t> buffer(step.count + 1);
        ULONG returned = 0;
        NTSTATUS status =
            wk::io_query_information(current_handle(), static_cast<FILE_INFORMATION_CLASS>(step.code),
                                     buffer.data(), step.count, &returned);
        line.add_status("status", "code", status);
        line.add("information", static_cast<int64_t>(returned));
        line.add("out", JsonValue::hex(buffer.data(), returned <= step.count ? returned : step.count));
        return true;
    }
    case Op::SetInfo:
        line.add("class", step.name);
        line.add_status("status", "code",
                        wk::io_set_information(current_handle(),
                                               static_cast<FILE_INFORMATION_CLASS>(step.code),
                                               step.bytes.data(), static_cast<ULONG>(step.bytes.size())));
        return true;
    case Op::Pnp:
    case Op::Power:
        if (device->device->pdo() == nullptr) {
            reason = "device " + step.device + " is gone";
            return false;
        }
        return step.op == Op::Pnp ? pnp(step, device->device->pdo(), line)
                                  : power(step, device->device->pdo(), line);
    case Op::System: {
        // Every device present, in the order they were plugged in; the first failure is the status.
        line.add("state", "S" + std::to_string(step.power_state));
        NTSTATUS status = STATUS_SUCCESS;
        for (PluggedDevice &d : devices_) {
            if (present(d)) {
                auto state = static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + step.power_state);
                NTSTATUS s = wk::power_set_system(d.device->pdo(), state, power_action_of(step.power_state));
                if (NT_SUCCESS(status) && !NT_SUCCESS(s)) {
                    status = s;
                }
            }
        }
        line.add_status("status", "code", status);
        return true;
    }
    case Op::Unplug:
        if (!present(*device)) {
            reason = "device " + step.device + " is not plugged in";
            return false;
        }
        unplug(*device, line);
        return true;
    case Op::DeviceSend:
        if (!device->device->send(step.bytes)) {
            reason = "the device could not queue the bytes on its bulk IN endpoint";
            return false;
        }
        return true;
    case Op::DeviceZlp:
        if (!device->device->send_zlp()) {
            reason = "the device could not queue a zero-length packet on its bulk IN endpoint";
            return false;
        }
        return true;
    case Op::DeviceReceived: {
        usbsim::Received got = device->device->received();
        line.add("data", JsonValue::hex(got.data));
        line.add("zlp", static_cast<int64_t>(got.zlp));
        return true;
    }
    case Op::DeviceControls: {
        std::vector<JsonValue> requests;
        for (const usbsim::ControlRequest &c : device->device->controls(!step.class_requests_only)) {
            JsonObject r;
            r.add("type", static_cast<int64_t>(c.type))
                .add("request", static_cast<int64_t>(c.request))
                .add("value", static_cast<int64_t>(c.value))
                .add("index", static_cast<int64_t>(c.index))
                .add("length", static_cast<int64_t>(c.length));
            requests.push_back(r.value());
        }
        line.add("requests", JsonValue::array(requests));
        return true;
    }
    case Op::DeviceFault: {
        line.add("fault", step.name);
        std::optional<usbsim::FaultKind> kind = usbsim::parse_fault(step.name);
        if (!kind || !device->device->fault(*kind)) {
            reason = "the USB bus stand-in refused fault " + step.name;
            return false;
        }
        return true;
    }
    case Op::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
        return true;
    case Op::Link: {
        std::string path = step.name[0] == '\\' ? step.name : "\\??\\" + step.name;
        std::optional<std::string> target = wk::ns_link_target(path);
        line.add("name", step.name);
        line.add("target", target ? JsonValue::string(*target) : JsonValue::null());
        return true;
    }
    case Op::Devmap: {
        JsonObject values;
        std::string key = wk::serialcomm_key_path();
        if (wk::reg_key_exists(key)) {
            for (const std::string &name : wk::reg_value_names(key)) {
                if (std::optional<wk::RegValue> value = wk::reg_get_value(key, name)) {
                    values.add(name, registry_value_json(*value));
                }
            }
        }
        line.add("values", values.value());
        return true;
    }
    case Op::Tracefile: {
        std::optional<std::filesystem::path> path = trace_file_path();
        if (!path) {
            line.add("lines", JsonValue::null());
            return true;
        }
        std::ifstream file(*path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::vector<std::string> lines;
        std::string one;
        std::istringstream split(text.str());
        while (std::getline(split, one)) {
            if (!one.empty() && one.back() == '\r') {
                one.pop_back();
            }
            lines.push_back(one);
        }
        line.add("lines", JsonValue::strings(lines));
        return true;
    }
    case Op::Pool:
        line.add("tags", pool_json());
        return true;
    case Op::Interfaces: {
        std::vector<JsonValue> items;
        PDEVICE_OBJECT pdo = device->device->pdo();
        if (pdo != nullptr) {
            for (const wk::DeviceInterface &i : wk::device_interfaces(pdo)) {
                JsonObject item;
                item.add("class", i.class_guid).add("enabled", i.enabled);
                items.push_back(item.value());
            }
        }
        line.add("interfaces", JsonValue::array(items));
        return true;
    }
    case Op::Unload: {
        if (driver_ == nullptr) {
            reason = "no driver is loaded";
            return false;
        }
        NTSTATUS status = STATUS_SUCCESS;
        remove_devices_and_unload(&status);
        line.add_status("status", "code", status);
        return true;
    }
    }
    reason = "operation not carried out";
    return false;
}

void Session::summary() {
    JsonObject line;
    line.add("op", "summary").add("violations", violations_json()).add("pool", pool_json());
    watchdog_.print(line.text());
}

void Session::take_down() {
    abandon_pending();
    if (driver_ != nullptr) {
        remove_devices_and_unload(nullptr);
    }
    while (!handles_.empty()) {
        close_handle(nullptr);
    }
    devices_.clear();
    usbsim::unload_bus_driver();
}

unsigned allowance_of(const Step &step, const RunOptions &options) {
    unsigned own = 0;
    if (step.op == Op::Sleep) {
        own = step.count;
    } else if (step.ms) {
        own = *step.ms;
    }
    // Asynchronous requests may wait up to two allowances of their own (before and after a cancel).
    return own + 3 * options.watchdog_ms;
}

} // namespace

int run_script(const Script &script, const std::vector<DriverImage> &drivers, const RunOptions &options,
               FILE *out) {
    if (!script.errors.empty()) {
        print_parse_errors(script, out);
        return kExitParseError;
    }
    wk::reset();
    Watchdog watchdog(out);
    int exit_status = kExitRanToEnd;
    std::thread worker([&] {
        Session session(drivers, options, watchdog);
        for (const Step &step : script.steps) {
            watchdog.begin(step, allowance_of(step, options));
            JsonObject line;
            std::string reason;
            bool ok = session.run(step, line, reason);
            watchdog.end();
            if (!ok) {
                watchdog.print(step_error_line(step.line, step.source, reason));
                std::fprintf(stderr, "winsim: script line %d (%s): %s\n", step.line, step.source.c_str(),
                             reason.c_str());
                exit_status = kExitStepFailed;
                break;
            }
            watchdog.print(line.text());
        }
        session.summary();
        // Taking down what the script left is watched like a step of its own.
        Step end_of_script;
        end_of_script.line = 0;
        end_of_script.source = "(taking down what the script left)";
        watchdog.begin(end_of_script, 3 * options.watchdog_ms);
        session.take_down();
        watchdog.end();
        watchdog.finish();
    });
    watchdog.watch();
    worker.join();
    return exit_status;
}

} // namespace winsim
