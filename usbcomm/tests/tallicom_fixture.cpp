#include "tallicom_fixture.h"

#include <thread>

// The framework's own way from a device object to its framework device, when the framework
// stand-in offers it; until then the stand-in's lookup of its device extension, whose record
// doubles as the handle.
extern "C" WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject) __attribute__((weak));
struct FxDevice;
FxDevice *FxDeviceFromDeviceObject(PDEVICE_OBJECT DeviceObject);

namespace tallicom_test {

namespace {

WDFDEVICE FrameworkDeviceOf(PDEVICE_OBJECT DeviceObject) {
    if (WdfWdmDeviceGetWdfDeviceHandle != nullptr) {
        return WdfWdmDeviceGetWdfDeviceHandle(DeviceObject);
    }
    return reinterpret_cast<WDFDEVICE>(FxDeviceFromDeviceObject(DeviceObject));
}

} // namespace

PortSettings receive_mode_settings(ULONG continuous) {
    PortSettings settings;
    settings.port_name = continuous ? "COM9" : "COM8";
    settings.dwords = {{"UseContinuousRead", continuous}};
    return settings;
}

usbsim::DeviceSpec vendor_device(uint16_t vendor_id, uint16_t product_id) {
    std::optional<usbsim::DeviceSpec> spec = usbsim::find_builtin("vendor");
    EXPECT_TRUE(spec.has_value());
    spec->vendor_id = vendor_id;
    spec->product_id = product_id;
    return *spec;
}

usbsim::DeviceSpec vendor_device() {
    return vendor_device(HandsetVendorId, HandsetSerialProductId);
}

std::vector<uint8_t> counting_bytes(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i * 7 + i / 251);
    }
    return bytes;
}

void TallicomFixture::SetUp() {
    wk::reset();
    FxVerifierReset();
    ASSERT_EQ(wk::load_driver("tallicom", DriverEntry, &driver_), STATUS_SUCCESS);
    serial_count_at_start_ = serial_count();
}

void TallicomFixture::TearDown() {
    for (auto &device : devices_) {
        if (device->plugged()) {
            device->unplug();
        }
    }
    devices_.clear();
    EXPECT_EQ(serial_count(), serial_count_at_start_) << "the serial port count is back where it was";
    if (driver_ != nullptr) {
        EXPECT_EQ(wk::unload_driver(driver_), STATUS_SUCCESS);
    }
    usbsim::unload_bus_driver();
    // Nothing of the driver's or the framework's memory outlives removal and unload.
    EXPECT_EQ(wk::pool_bytes(wk::pool_tag("Ucom")), 0u);
    EXPECT_EQ(wk::pool_bytes(wk::pool_tag("FxWd")), 0u);
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
    EXPECT_EQ(FxVerifierCount(FxRuleNone), 0u) << FxVerifierLastText();
}

std::unique_ptr<usbsim::Device> attached(const usbsim::DeviceSpec &spec, const PortSettings &settings) {
    std::unique_ptr<usbsim::Device> device = usbsim::Device::create(spec);
    EXPECT_NE(device, nullptr);
    if (device == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(device->attach(), STATUS_SUCCESS);
    std::string key = wk::device_hardware_key_path(device->pdo());
    wk::reg_create_key(key);
    if (settings.port_name) {
        wk::reg_set_string(key, "PortName", *settings.port_name);
    }
    for (const auto &[name, value] : settings.dwords) {
        wk::reg_set_dword(key, name, value);
    }
    for (const auto &[name, value] : settings.strings) {
        wk::reg_set_string(key, name, value);
    }
    return device;
}

usbsim::Device *TallicomFixture::plug(const usbsim::DeviceSpec &spec, const PortSettings &settings,
                                      usbsim::PlugResult *result) {
    std::unique_ptr<usbsim::Device> device = attached(spec, settings);
    if (device == nullptr) {
        return nullptr;
    }
    usbsim::PlugResult plugged = device->plug(driver_);
    if (result != nullptr) {
        *result = plugged;
    }
    devices_.push_back(std::move(device));
    return devices_.back().get();
}

usbsim::Device *TallicomFixture::plug(const PortSettings &settings) {
    usbsim::PlugResult result;
    usbsim::Device *device = plug(vendor_device(), settings, &result);
    EXPECT_EQ(result.add, STATUS_SUCCESS);
    EXPECT_EQ(result.start, STATUS_SUCCESS);
    return device;
}

void TallicomFixture::unplug(usbsim::Device *device) {
    usbsim::UnplugResult gone = device->unplug();
    EXPECT_EQ(gone.remove, STATUS_SUCCESS);
}

PUSBCOMM_DEVICE_CONTEXT TallicomFixture::context(usbsim::Device *device) {
    PDEVICE_OBJECT top = wk::pnp_top_of_stack(device->pdo());
    WDFDEVICE wdfDevice = FrameworkDeviceOf(top);
    return wdfDevice != nullptr ? UsbCommGetDeviceContext(wdfDevice) : nullptr;
}

std::string TallicomFixture::device_object_name(usbsim::Device *device) {
    return wk::device_name(wk::pnp_top_of_stack(device->pdo()));
}

ULONG TallicomFixture::serial_count() {
    return IoGetConfigurationInformation()->SerialCount;
}

uint32_t TallicomFixture::ring_count(usbsim::Device *device) {
    return locked(device, [](PUSBCOMM_DEVICE_CONTEXT ctx) { return RingCount(&ctx->RxRing); });
}

bool TallicomFixture::wait_ring_count(usbsim::Device *device, uint32_t count,
                                      std::chrono::milliseconds timeout) {
    return wait_until([&] { return ring_count(device) >= count; }, timeout);
}

SERIALPERF_STATS TallicomFixture::stats(usbsim::Device *device) {
    return locked(device, [](PUSBCOMM_DEVICE_CONTEXT ctx) { return ctx->PerfStats; });
}

ULONG TallicomFixture::in_queue(usbsim::Device *device) {
    return locked(device, [](PUSBCOMM_DEVICE_CONTEXT ctx) { return ctx->CommStatus.AmountInInQueue; });
}

ULONG TallicomFixture::event_history(usbsim::Device *device) {
    return locked(device, [](PUSBCOMM_DEVICE_CONTEXT ctx) { return ctx->EventHistory; });
}

LONG TallicomFixture::restart_pending(usbsim::Device *device) {
    return InterlockedCompareExchange(&context(device)->ReadRestartPending, 0, 0);
}

bool TallicomFixture::wait_paused(usbsim::Device *device, std::chrono::milliseconds timeout) {
    return wait_until([&] { return restart_pending(device) != 0; }, timeout);
}

std::vector<uint8_t> TallicomFixture::take_from_ring(usbsim::Device *device, uint32_t count) {
    PUSBCOMM_DEVICE_CONTEXT ctx = context(device);
    std::vector<uint8_t> out(count);
    WdfObjectAcquireLock(ctx->Device);
    ctx->ReadBuffer = out.data();
    ctx->ReadLength = count;
    ctx->ReadCopied = 0;
    CopyRingToRead(ctx);
    out.resize(ctx->ReadCopied);
    ctx->ReadBuffer = nullptr;
    ctx->ReadLength = 0;
    ctx->ReadCopied = 0;
    WdfObjectReleaseLock(ctx->Device);
    return out;
}

} // namespace tallicom_test
