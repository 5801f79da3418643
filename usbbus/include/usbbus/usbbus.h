// The USB bus stand-in for tests and tools.
//
// A usbsim::Device is one simulated USB device: made from a built-in name or a DeviceSpec, plugged
// into the kernel stand-in (its PDO is created on the stand-in's USB bus driver and registered with
// the Plug and Play manager, then a function driver is added and the device started), driven from
// the device's side (bytes sent on bulk IN, bytes received on bulk OUT with the zero-length
// packets counted, the control requests recorded, faults injected) and finally unplugged
// (surprise removal, then removal, through the Plug and Play manager).
//
//     auto dev = usbsim::Device::create("cdc");
//     usbsim::PlugResult plugged = dev->plug(function_driver);   // add + start
//     dev->send({'O', 'K'});                                      // the handset answers
//     usbsim::Received got = dev->received();                     // what the driver wrote
//     dev->fault(usbsim::FaultKind::StallIn);                     // until the driver resets the pipe
//     usbsim::UnplugResult gone = dev->unplug();
//
// Endpoint arguments: 0x80 stands for the first bulk IN endpoint of the configuration and 0x00 for
// the first bulk OUT one; any other value is an endpoint address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usbbus/bus_pacing.h"
#include "usbbus/byte_bridge.h"
#include "usbbus/device_spec.h"
#include "usbbus/sim_bus.h"

namespace usbsim {

// One control request as the device saw its setup packet.
struct ControlRequest {
    uint8_t type = 0;          // bmRequestType
    uint8_t request = 0;       // bRequest
    uint16_t value = 0;        // wValue
    uint16_t index = 0;        // wIndex
    uint16_t length = 0;       // wLength
    int32_t usbd_status = 0;   // how the device answered (USBD_STATUS_*)
    std::vector<uint8_t> data; // the first bytes of an OUT data stage
    // Standard requests (get-descriptor, set-configuration, clear-feature, ...) as opposed to
    // class and vendor requests.
    bool standard() const { return ((type >> 5) & 3) == 0; }
};

// What arrived on a bulk OUT endpoint since the last look.
struct Received {
    std::vector<uint8_t> data;
    uint32_t zlp = 0; // zero-length packets among it
};

struct EndpointCounters {
    uint64_t bytes = 0;     // moved by completed transfers
    uint32_t transfers = 0; // completed, any status
    uint32_t zero_length_packets = 0;
    uint32_t failed = 0;    // completed with an error other than cancellation
    uint32_t cancelled = 0; // by IoCancelIrp, abort, reset or removal
    uint32_t resets = 0;    // reset-pipe requests
    uint32_t aborts = 0;    // abort-pipe requests
    uint32_t pending = 0;   // transfers waiting now
    uint32_t queued = 0;    // bytes waiting in the endpoint's queue now
};

enum class FaultKind {
    StallIn,      // bulk IN stalls until the client resets the pipe
    StallOut,     // bulk OUT likewise
    FailIn,       // bulk IN transfers fail with a status (FaultOptions)
    FailOut,      // bulk OUT likewise
    HangIn,       // bulk IN transfers never complete until cancelled
    HangOut,      // bulk OUT likewise
    HoldIn,       // bulk IN transfers take what is sent but end only when cancelled, with it
    Slow,         // every transfer completes no sooner than delay_ms after it was sent
    ControlStall, // class and vendor requests stall
    ControlHang,  // class and vendor requests never complete until cancelled
    Clear,        // all of the above end (a halted pipe included)
};

// "stall-in", "stall-out", "fail-in", "fail-out", "hang-in", "hang-out", "hold-in", "slow",
// "control-stall", "control-hang", "clear".
std::optional<FaultKind> parse_fault(std::string_view name);
std::string_view fault_name(FaultKind kind);

struct FaultOptions {
    int32_t usbd_status = static_cast<int32_t>(0xC0000011); // fail-*: USBD_STATUS_XACT_ERROR
    int32_t nt_status = static_cast<int32_t>(0xC0000001);   // fail-*: STATUS_UNSUCCESSFUL
    uint32_t count = 0;      // fail-* and control-*: how many requests; 0 until cleared
    uint32_t delay_ms = 100; // slow
    int request = -1;        // control-*: only this bRequest (-1: every class and vendor request)
};

// How the Plug and Play manager sees the device.
struct PlugOptions {
    std::string class_name = "Ports";
    std::string class_guid = "{4d36e978-e325-11ce-bfc1-08002be10318}";
    std::string instance_path; // empty: "USB\VID_xxxx&PID_xxxx\<port>"
};

struct PlugResult {
    NTSTATUS add = STATUS_SUCCESS;
    NTSTATUS start = STATUS_SUCCESS;
    // A failed start is followed by removal, as the Plug and Play manager does.
    std::optional<NTSTATUS> remove;
};

struct UnplugResult {
    NTSTATUS surprise = STATUS_SUCCESS;
    NTSTATUS remove = STATUS_SUCCESS;
};

// The stand-in's USB bus driver ("\Driver\UsbSimBus"), loaded on first use.
PDRIVER_OBJECT bus_driver();
// Unloads it (every Device must be gone first), so that the kernel stand-in can be reset.
void unload_bus_driver();

class Device {
  public:
    // nullptr when the description cannot be served (or the name is not a built-in device).
    static std::unique_ptr<Device> create(const DeviceSpec &spec);
    static std::unique_ptr<Device> create(std::string_view builtin_name);

    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    // Unplugs a device still plugged in, then frees it.
    ~Device();

    const DeviceSpec &spec() const { return spec_; }
    PSIMUSB_DEVICE raw() const { return device_; }
    // The PDO while it exists (nullptr before attach and after removal).
    PDEVICE_OBJECT pdo() const;
    ULONG port() const { return port_; }

    // ---- Plug and Play ----
    // Creates the PDO and registers it with the Plug and Play manager (no driver yet); the device's
    // hardware key can then be filled before a driver is added.
    NTSTATUS attach(const PlugOptions &options = {});
    NTSTATUS add_driver(PDRIVER_OBJECT function_driver);
    NTSTATUS start();
    // attach (if not yet) + add_driver + start, with removal after a failed start.
    PlugResult plug(PDRIVER_OBJECT function_driver, const PlugOptions &options = {});
    // The cable is pulled: transfers fail from now on; surprise removal, then removal.
    UnplugResult unplug();
    // The same in the platform's two steps, for a port whose handle is still open: the cable is
    // pulled and surprise removal sent; the removal follows once the last handle is closed.
    NTSTATUS pull_cable();
    NTSTATUS finish_removal();
    bool plugged() const { return attached_ && !unplugged_; }

    // ---- the device's side ----
    bool send(const std::vector<uint8_t> &bytes, uint8_t endpoint = 0x80);
    bool send(std::string_view text, uint8_t endpoint = 0x80);
    bool send_zlp(uint8_t endpoint = 0x80);
    Received received(uint8_t endpoint = 0x00);
    // Waits until at least `bytes` bytes wait on the OUT endpoint and it has moved at least `zlps`
    // zero-length packets in all (counted since the device was made).
    bool wait_received(size_t bytes, std::chrono::milliseconds timeout, uint8_t endpoint = 0x00,
                       uint32_t zlps = 0);
    // Control requests since the last call, oldest first (every request when `all`, otherwise only
    // class and vendor requests).
    std::vector<ControlRequest> controls(bool all = true);
    bool fault(FaultKind kind, const FaultOptions &options = {});
    bool set_mode(DataMode mode, uint8_t endpoint = 0x00);
    // Paces bulk transfers as a real bus of that speed would, with the completion latency given;
    // std::nullopt returns to completing them as soon as the device can serve them.
    void set_timing(std::optional<BusTiming> timing);
    // Counters of one endpoint by address (0 here is the default control pipe).
    EndpointCounters counters(uint8_t endpoint) const;
    // Waits until `count` transfers are pending on the endpoint.
    bool wait_pending(uint8_t endpoint, uint32_t count, std::chrono::milliseconds timeout) const;

    // ---- byte-stream bridge to a pty or socket (see ByteBridge) ----
    bool bridge(int fd);
    void unbridge();
    const ByteBridge &bridge_state() const { return bridge_; }

  private:
    Device() = default;
    static void notify(PVOID context);
    bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()> &done) const;

    DeviceSpec spec_;
    PSIMUSB_DEVICE device_ = nullptr;
    ULONG port_ = 0;
    bool attached_ = false;
    bool unplugged_ = false;
    bool removal_pending_ = false; // the cable is pulled, the removal not yet sent
    bool driver_added_ = false;
    ByteBridge bridge_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t generation_ = 0;
    std::vector<SIMUSB_CONTROL_RECORD> pending_controls_;
};

// Every built-in device with its descriptors, as `winsim --devices` prints them.
std::string describe_builtin_devices();

} // namespace usbsim
