// The test- and tool-facing API over the simulated device, the PDO and the kernel stand-in's
// Plug and Play manager.
#include "usbbus/usbbus.h"

#include <atomic>
#include <cstdio>
#include <functional>

#include "winkernel/harness.h"

namespace usbsim {

namespace {

// Serialises loading and unloading of the shared bus driver. It is not recursive, so nothing that
// runs inside load_driver or unload_driver, BusDriverEntry included, may call bus_driver() or
// unload_bus_driver().
std::mutex g_bus_mutex;
PDRIVER_OBJECT g_bus = nullptr;
// Source of the port numbers. It is atomic because devices may be created on several threads
// without g_bus_mutex held, and two live devices must not share a number: the number goes into the
// default instance path.
std::atomic<ULONG> g_next_port{1};

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)RegistryPath;
    SimBusInitializeDriver(DriverObject);
    return STATUS_SUCCESS;
}

// The mask limits the output to four digits, so text and terminator fit the buffer and the IDs
// keep a fixed width: 0x1A gives "001A".
std::string hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

std::string hex2(unsigned value) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
    return buf;
}

// Callers may name an endpoint with or without its direction bit. This clears bit 7, so 0x81 and
// 0x01 both become 0x01; in_endpoint sets it, so both become 0x81. Endpoint 0 turns into a bare
// direction, 0x00 or 0x80, which the simulator resolves to an actual endpoint.
uint8_t out_endpoint(uint8_t endpoint) {
    return static_cast<uint8_t>(endpoint & 0x7F);
}
uint8_t in_endpoint(uint8_t endpoint) {
    return static_cast<uint8_t>(endpoint | 0x80);
}

} // namespace

// Loads the bus driver on first use and hands out the same object afterwards. The lock is held
// across the load so that two first callers cannot load it twice. A failed load leaves g_bus null,
// so that call returns null and the next one tries again.
PDRIVER_OBJECT bus_driver() {
    std::lock_guard<std::mutex> lock(g_bus_mutex);
    if (g_bus == nullptr) {
        PDRIVER_OBJECT driver = nullptr;
        if (NT_SUCCESS(wk::load_driver("UsbSimBus", BusDriverEntry, &driver))) {
            g_bus = driver;
        }
    }
    return g_bus;
}

void unload_bus_driver() {
    std::lock_guard<std::mutex> lock(g_bus_mutex);
    if (g_bus != nullptr) {
        // A bus with devices on it stays loaded, as it would on the platform.
        if (g_bus->DeviceObject == nullptr) {
            wk::unload_driver(g_bus);
        }
        g_bus = nullptr;
    }
}

std::optional<FaultKind> parse_fault(std::string_view name) {
    static const std::pair<std::string_view, FaultKind> kNames[] = {
        {"stall-in", FaultKind::StallIn},
        {"stall-out", FaultKind::StallOut},
        {"fail-in", FaultKind::FailIn},
        {"fail-out", FaultKind::FailOut},
        {"hang-in", FaultKind::HangIn},
        {"hang-out", FaultKind::HangOut},
        {"hold-in", FaultKind::HoldIn},
        {"slow", FaultKind::Slow},
        {"control-stall", FaultKind::ControlStall},
        {"control-hang", FaultKind::ControlHang},
        {"clear", FaultKind::Clear},
    };
    for (const auto &[text, kind] : kNames) {
        if (text == name) {
            return kind;
        }
    }
    return std::nullopt;
}

std::string_view fault_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::StallIn:
        return "stall-in";
    case FaultKind::StallOut:
        return "stall-out";
    case FaultKind::FailIn:
        return "fail-in";
    case FaultKind::FailOut:
        return "fail-out";
    case FaultKind::HangIn:
        return "hang-in";
    case FaultKind::HangOut:
        return "hang-out";
    case FaultKind::HoldIn:
        return "hold-in";
    case FaultKind::Slow:
        return "slow";
    case FaultKind::ControlStall:
        return "control-stall";
    case FaultKind::ControlHang:
        return "control-hang";
    case FaultKind::Clear:
        return "clear";
    }
    return "?";
}

// An unknown name gives null, the same result as a spec that cannot be built, so callers cannot
// tell the two apart.
std::unique_ptr<Device> Device::create(std::string_view builtin_name) {
    std::optional<DeviceSpec> spec = find_builtin(builtin_name);
    if (!spec) {
        return nullptr;
    }
    return create(*spec);
}

// Translates the spec into the simulator's plain C configuration, creates the simulated device and
// registers for its notifications. The result is not on the bus yet; attach or plug does that. Any
// failure returns null.
std::unique_ptr<Device> Device::create(const DeviceSpec &spec) {
    std::vector<uint8_t> device_descriptor = build_device_descriptor(spec);
    std::vector<uint8_t> config = build_config_descriptor(spec);
    // cfg only points into these vectors and the ones below, so they must stay alive and unchanged
    // until SimUsbCreate has returned. The pointers are dead once this function ends.
    std::vector<uint8_t> strings[4];
    SIMUSB_DEVICE_CONFIG cfg{};
    cfg.DeviceDescriptor = device_descriptor.data();
    cfg.ConfigDescriptor = config.data();
    cfg.ConfigLength = static_cast<ULONG>(config.size());
    for (uint8_t i = 0; i < 4; i++) {
        strings[i] = build_string_descriptor(spec, i);
        // A string the spec does not provide is passed as a null pointer with length 0.
        cfg.Strings[i] = strings[i].empty() ? nullptr : strings[i].data();
        cfg.StringLengths[i] = static_cast<ULONG>(strings[i].size());
    }
    switch (spec.mode) {
    case DataMode::Record:
        cfg.Mode = SimUsbModeRecord;
        break;
    case DataMode::Loopback:
        cfg.Mode = SimUsbModeLoopback;
        break;
    case DataMode::Sink:
        cfg.Mode = SimUsbModeSink;
        break;
    case DataMode::Source:
        cfg.Mode = SimUsbModeSource;
        break;
    }
    std::vector<SIMUSB_CONTROL_REPLY> replies;
    for (const ControlReply &r : spec.control_replies) {
        // Both limits are checked before the copy because reply.Data is a fixed array and the
        // length is narrowed to UCHAR. Too many replies, or one that is too long, fails the whole
        // creation; nothing is truncated.
        if (replies.size() == SIMUSB_MAX_CONTROL_REPLIES || r.data.size() > SIMUSB_MAX_CONTROL_REPLY_BYTES) {
            return nullptr;
        }
        SIMUSB_CONTROL_REPLY reply{};
        reply.Request = r.request;
        reply.Length = static_cast<UCHAR>(r.data.size());
        std::copy(r.data.begin(), r.data.end(), reply.Data);
        replies.push_back(reply);
    }
    std::vector<SIMUSB_SCRIPTED> scripted;
    for (const ScriptedReply &s : spec.scripted) {
        if (scripted.size() == SIMUSB_MAX_SCRIPTED || s.match.size() > SIMUSB_MAX_SCRIPTED_BYTES ||
            s.reply.size() > SIMUSB_MAX_SCRIPTED_BYTES) {
            return nullptr;
        }
        SIMUSB_SCRIPTED rule{};
        rule.MatchLength = static_cast<USHORT>(s.match.size());
        rule.ReplyLength = static_cast<USHORT>(s.reply.size());
        std::copy(s.match.begin(), s.match.end(), rule.Match);
        std::copy(s.reply.begin(), s.reply.end(), rule.Reply);
        scripted.push_back(rule);
    }
    // The data pointers are taken only after both loops, since push_back may move a vector's
    // storage.
    cfg.ControlReplyCount = static_cast<ULONG>(replies.size());
    cfg.ControlReplies = replies.data();
    cfg.ScriptedCount = static_cast<ULONG>(scripted.size());
    cfg.Scripted = scripted.data();
    // A USB device descriptor is exactly 18 bytes long, and no length for it is passed in cfg, so
    // its size has to be checked here.
    if (device_descriptor.size() != 18 || config.empty()) {
        return nullptr;
    }
    // The object is owned from this point, so a failing SimUsbCreate runs the destructor, which
    // tests device_ for null before using it.
    std::unique_ptr<Device> device(new Device());
    device->spec_ = spec;
    if (!NT_SUCCESS(SimUsbCreate(&cfg, &device->device_))) {
        return nullptr;
    }
    device->port_ = g_next_port++;
    // The simulator keeps a raw pointer to this object. Moving the unique_ptr does not change that
    // address, and the destructor withdraws the callback before the object goes away.
    SimUsbSetNotify(device->device_, &Device::notify, device.get());
    return device;
}

// Tears down from the outside in: the bridge stops using the device, a plugged device gets its
// full unplug, and a pulled cable whose removal is still owed gets that removal. Only then are the
// callback, the PDO and the simulated device released, in that order.
Device::~Device() {
    unbridge();
    if (attached_ && !unplugged_) {
        unplug();
    } else if (removal_pending_) {
        finish_removal();
    }
    if (device_ != nullptr) {
        SimUsbSetNotify(device_, nullptr, nullptr);
        // A PDO the Plug and Play manager removed after the unplug is gone already; one that was
        // never registered is deleted by the bus, a registered one by the manager.
        if (device_->Pdo != nullptr && attached_) {
            PDEVICE_OBJECT pdo = device_->Pdo;
            // The link is cleared before the deletion so that nothing reaches the PDO through
            // device_ once the manager has deleted it.
            device_->Pdo = nullptr;
            SimUsbSetPresent(device_, FALSE);
            wk::pnp_delete_pdo(pdo);
        }
        SimBusDeletePdo(device_);
        SimUsbSetPresent(device_, FALSE);
        SimUsbDestroy(device_);
    }
}

// Null before attach and again once the PDO has been removed, so the plug and unplug steps test it
// before each use.
PDEVICE_OBJECT Device::pdo() const {
    return device_ == nullptr ? nullptr : device_->Pdo;
}

// Runs when the simulator reports a change. The generation is raised under mutex_ so that a waiter
// cannot miss it between its check and its sleep; the waiters are woken after the lock is
// released, so they can take it at once.
void Device::notify(PVOID context) {
    Device *self = static_cast<Device *>(context);
    self->bridge_.wake();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->generation_++;
    }
    self->changed_.notify_all();
}

// Polls done until it holds or the timeout passes. Without notifications, a 25 ms timeout checks
// at roughly 0, 10, 20 and 25 ms. A timeout of zero still checks, so a condition that already
// holds succeeds.
bool Device::wait_for(std::chrono::milliseconds timeout, const std::function<bool()> &done) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The generation is read before done() runs. If a change arrives during the check, the
        // numbers differ and the wait below returns immediately instead of sleeping through it.
        uint64_t seen = generation_;
        // done() runs without mutex_ because it may call into the simulator, while notify needs
        // the same mutex.
        lock.unlock();
        if (done()) {
            return true;
        }
        lock.lock();
        // Short waits as well: some changes (bytes taken by a test) do not run the completion pass.
        if (!changed_.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
                [&] { return generation_ != seen; }) &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            // One last check, for a change that came just as the deadline passed.
            return done();
        }
    }
}

// Creates the PDO, describes it to the Plug and Play manager and registers it; no function driver
// is involved yet. attached_ stays set through an unplug, and unplugged_ tells the two states
// apart. A repeated call succeeds without doing anything.
NTSTATUS Device::attach(const PlugOptions &options) {
    if (attached_) {
        return STATUS_SUCCESS;
    }
    PDRIVER_OBJECT bus = bus_driver();
    if (bus == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = SimBusCreatePdo(bus, device_, port_, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::string vidpid = "USB\\VID_" + hex4(spec_.vendor_id) + "&PID_" + hex4(spec_.product_id);
    wk::PdoDescription d;
    // With vendor 0x1234, product 0x0005 and port 3, the default path is USB\VID_1234&PID_0005\3.
    // A caller that needs the same path across runs must supply its own, as the port depends on
    // creation order.
    d.instance_path =
        options.instance_path.empty() ? vidpid + "\\" + std::to_string(port_) : options.instance_path;
    // IDs go from most to least specific, the order in which Windows ranks driver matches. The
    // compatible IDs below follow the same order and describe the first interface only.
    d.hardware_ids = {vidpid + "&REV_" + hex4(spec_.bcd_device), vidpid};
    if (!spec_.interfaces.empty()) {
        const InterfaceSpec &first = spec_.interfaces.front();
        d.compatible_ids = {"USB\\Class_" + hex2(first.interface_class) + "&SubClass_" +
                                hex2(first.interface_subclass) + "&Prot_" + hex2(first.interface_protocol),
                            "USB\\Class_" + hex2(first.interface_class)};
    }
    d.device_description = spec_.product;
    d.manufacturer = spec_.manufacturer;
    d.location = "Port_#" + hex4(port_) + ".Hub_#0001";
    d.class_name = options.class_name;
    d.class_guid = options.class_guid;
    d.enumerator = "USB";
    d.address = port_;
    d.ui_number = port_;
    d.device_type = FILE_DEVICE_USB;
    d.surprise_removal_ok = false;
    d.removable = true;
    SimBusDeferDeletion(pdo);
    wk::pnp_adopt_pdo(pdo, d);
    attached_ = true;
    unplugged_ = false;
    return STATUS_SUCCESS;
}

NTSTATUS Device::add_driver(PDRIVER_OBJECT function_driver) {
    if (!attached_ || pdo() == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status = wk::pnp_add_device(function_driver, pdo());
    driver_added_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS Device::start() {
    if (!attached_ || pdo() == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return wk::pnp_start(pdo());
}

// Runs attach, add_driver and start, stopping at the first failure. A failed attach is reported in
// result.add, since there is no field for it. After a failed start the stack is removed at once,
// but the device stays attached and can still be unplugged.
PlugResult Device::plug(PDRIVER_OBJECT function_driver, const PlugOptions &options) {
    PlugResult result;
    NTSTATUS status = attach(options);
    if (!NT_SUCCESS(status)) {
        result.add = status;
        return result;
    }
    result.add = add_driver(function_driver);
    if (!NT_SUCCESS(result.add)) {
        return result;
    }
    result.start = start();
    if (!NT_SUCCESS(result.start)) {
        result.remove = wk::pnp_remove(pdo());
    }
    return result;
}

// Does both halves of a removal in one go. Tests that need to act between the surprise removal and
// the final removal call pull_cable and finish_removal themselves.
UnplugResult Device::unplug() {
    UnplugResult result;
    if (!attached_ || unplugged_ || pdo() == nullptr) {
        result.surprise = result.remove = STATUS_NO_SUCH_DEVICE;
        return result;
    }
    result.surprise = pull_cable();
    result.remove = finish_removal();
    return result;
}

NTSTATUS Device::pull_cable() {
    if (!attached_ || unplugged_ || pdo() == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Set before any request goes out, so a second pull is refused. removal_pending_ records that
    // finish_removal still has work to do.
    unplugged_ = true;
    removal_pending_ = true;
    PDEVICE_OBJECT gone = pdo();
    // The bus learns that the device is missing before the driver stack is sent anything.
    SimBusMarkMissing(gone);
    // A stack that is already gone (a failed start was followed by its removal), or that was sent
    // its surprise removal already, gets none now: the manager sends the removal only.
    if (wk::pnp_top_of_stack(gone) == gone || wk::pnp_surprise_removed(gone)) {
        return STATUS_SUCCESS;
    }
    return wk::pnp_surprise_removal(gone);
}

// Works once per pull_cable; without a pending removal it returns STATUS_NO_SUCH_DEVICE. If the
// bus has not let the PDO go, device_->Pdo stays set and the destructor deletes it.
NTSTATUS Device::finish_removal() {
    PDEVICE_OBJECT gone = pdo();
    if (!removal_pending_ || gone == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    removal_pending_ = false;
    NTSTATUS status = wk::pnp_remove(gone);
    if (SimBusPdoRemoved(gone)) {
        // The bus let the PDO go at removal; the Plug and Play manager forgets and deletes it.
        device_->Pdo = nullptr;
        wk::pnp_delete_pdo(gone);
    }
    return status;
}

bool Device::send(const std::vector<uint8_t> &bytes, uint8_t endpoint) {
    return NT_SUCCESS(
        SimUsbSendIn(device_, in_endpoint(endpoint), bytes.data(), static_cast<ULONG>(bytes.size())));
}

bool Device::send(std::string_view text, uint8_t endpoint) {
    return NT_SUCCESS(SimUsbSendIn(device_, in_endpoint(endpoint),
                                   reinterpret_cast<const UCHAR *>(text.data()),
                                   static_cast<ULONG>(text.size())));
}

// A null buffer with length 0 queues a packet without data.
bool Device::send_zlp(uint8_t endpoint) {
    return NT_SUCCESS(SimUsbSendIn(device_, in_endpoint(endpoint), nullptr, 0));
}

// Drains everything the host has sent to the endpoint. Only the number of zero-length packets is
// kept, not where they stood between the data.
Received Device::received(uint8_t endpoint) {
    Received out;
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        ULONG zlps = 0;
        ULONG n = SimUsbTakeOut(device_, out_endpoint(endpoint), chunk.data(),
                                static_cast<ULONG>(chunk.size()), &zlps);
        out.zlp += zlps;
        out.data.insert(out.data.end(), chunk.begin(), chunk.begin() + n);
        // A round that yields only zero-length packets must not end the loop, as more data may
        // follow; only a round with neither does.
        if (n == 0 && zlps == 0) {
            return out;
        }
    }
}

// Waits until enough bytes are queued and enough zero-length packets have been counted; both must
// hold. It takes nothing, so received() is still needed to fetch the data.
bool Device::wait_received(size_t bytes, std::chrono::milliseconds timeout, uint8_t endpoint, uint32_t zlps) {
    UCHAR address = SimUsbResolveEndpoint(device_, out_endpoint(endpoint));
    // 0xFF means that no endpoint matches, so it fails at once instead of waiting out the timeout.
    if (address == 0xFF) {
        return false;
    }
    return wait_for(timeout, [&] {
        EndpointCounters c = counters(address);
        return c.queued >= bytes && c.zero_length_packets >= zlps;
    });
}

// Takes the recorded control requests. Standard ones are returned only when all is set, but they
// are taken either way, so a later call with all set does not bring them back.
std::vector<ControlRequest> Device::controls(bool all) {
    std::vector<ControlRequest> out;
    SIMUSB_CONTROL_RECORD records[64];
    for (;;) {
        ULONG n = SimUsbTakeControls(device_, records, 64);
        for (ULONG i = 0; i < n; i++) {
            const SIMUSB_CONTROL_RECORD &r = records[i];
            ControlRequest c;
            c.type = r.RequestType;
            c.request = r.Request;
            c.value = r.Value;
            c.index = r.Index;
            c.length = r.Length;
            c.usbd_status = r.Result;
            c.data.assign(r.Data, r.Data + r.DataLength);
            if (all || !c.standard()) {
                out.push_back(std::move(c));
            }
        }
        // A full batch may have more behind it: 130 records come as 64, 64 and 2. With exactly 64,
        // a second, empty call ends the loop.
        if (n < 64) {
            return out;
        }
    }
}

bool Device::fault(FaultKind kind, const FaultOptions &options) {
    switch (kind) {
    case FaultKind::StallIn:
        return NT_SUCCESS(SimUsbStall(device_, 0x80));
    case FaultKind::StallOut:
        return NT_SUCCESS(SimUsbStall(device_, 0x00));
    case FaultKind::FailIn:
    case FaultKind::FailOut:
        return NT_SUCCESS(SimUsbSetFault(device_, kind == FaultKind::FailIn ? 0x80 : 0x00, SimUsbFaultFail,
                                         options.usbd_status, options.nt_status, options.count));
    case FaultKind::HangIn:
    case FaultKind::HangOut:
        return NT_SUCCESS(
            SimUsbSetFault(device_, kind == FaultKind::HangIn ? 0x80 : 0x00, SimUsbFaultHang, 0, 0, 0));
    case FaultKind::HoldIn:
        return NT_SUCCESS(SimUsbSetFault(device_, 0x80, SimUsbFaultHold, 0, 0, 0));
    case FaultKind::Slow:
        SimUsbSetDelay(device_, options.delay_ms);
        return true;
    case FaultKind::ControlStall:
        SimUsbSetControlFault(device_, SimUsbFaultFail, options.request, options.count);
        return true;
    case FaultKind::ControlHang:
        SimUsbSetControlFault(device_, SimUsbFaultHang, options.request, options.count);
        return true;
    case FaultKind::Clear:
        SimUsbClearFaults(device_);
        return true;
    }
    return false;
}

void Device::set_timing(std::optional<BusTiming> timing) {
    // No timing is passed as speed 0 with latency 0, full speed as 1 and any other speed as 2.
    UCHAR speed = !timing ? 0 : (timing->speed == BusSpeed::Full ? 1 : 2);
    SimUsbSetTiming(device_, speed, timing ? timing->latency_us : 0);
}

bool Device::set_mode(DataMode mode, uint8_t endpoint) {
    SIMUSB_DATA_MODE m = SimUsbModeRecord;
    switch (mode) {
    case DataMode::Record:
        m = SimUsbModeRecord;
        break;
    case DataMode::Loopback:
        m = SimUsbModeLoopback;
        break;
    case DataMode::Sink:
        m = SimUsbModeSink;
        break;
    case DataMode::Source:
        m = SimUsbModeSource;
        break;
    }
    return NT_SUCCESS(SimUsbSetMode(device_, endpoint, m));
}

// The address is used as given, so an IN endpoint needs its direction bit, as in 0x81. If the
// query fails, a default-constructed result is returned, with no error reported.
EndpointCounters Device::counters(uint8_t endpoint) const {
    SIMUSB_ENDPOINT_STATS s{};
    EndpointCounters c;
    if (!NT_SUCCESS(SimUsbEndpointStats(device_, endpoint, &s))) {
        return c;
    }
    c.bytes = s.Bytes;
    c.transfers = s.Transfers;
    c.zero_length_packets = s.ZeroLengthPackets;
    c.failed = s.Failed;
    c.cancelled = s.Cancelled;
    c.resets = s.Resets;
    c.aborts = s.Aborts;
    c.pending = s.Pending;
    c.queued = s.Queued;
    return c;
}

// Only the bare directions 0x00 and 0x80 are resolved, once before the wait; any other value is
// taken as a full endpoint address.
bool Device::wait_pending(uint8_t endpoint, uint32_t count, std::chrono::milliseconds timeout) const {
    UCHAR address =
        endpoint == 0x00 || endpoint == 0x80 ? SimUsbResolveEndpoint(device_, endpoint) : endpoint;
    return wait_for(timeout, [&] { return counters(address).pending >= count; });
}

// Connects the descriptor to the default IN and OUT endpoints. notify wakes the bridge on each
// device change, and the destructor stops it before the device is torn down.
bool Device::bridge(int fd) {
    return bridge_.start(device_, fd, 0x80, 0x00);
}

void Device::unbridge() {
    bridge_.stop();
}

std::string describe_builtin_devices() {
    std::string out;
    for (const DeviceSpec &spec : builtin_devices()) {
        // Nothing is put between the entries, so any line break has to come from describe.
        out += describe(spec);
    }
    return out;
}

} // namespace usbsim
