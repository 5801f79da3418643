// A loaded tallicom on the kernel, framework and USB bus stand-ins, with simulated devices
// plugged into it, and views of a port's device context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kmdf/fx_verifier.h"
#include "usbcomm_accepted.h"
#include "usbcomm_ops.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

namespace tallicom_test {

// Registry values put into the device's hardware key before the driver is added.
struct PortSettings {
    std::optional<std::string> port_name = std::string("COM7");
    std::map<std::string, ULONG> dwords;
    std::map<std::string, std::string> strings; // other REG_SZ values
};

// One of the two receive modes (0: bulk requests, 1: the continuous reader), each on a port name
// of its own (COM8, COM9), so that one test can plug both in turn.
PortSettings receive_mode_settings(ULONG continuous);

// The built-in single-interface device (bulk IN 0x82, bulk OUT 0x01) with given ids.
usbsim::DeviceSpec vendor_device(uint16_t vendor_id, uint16_t product_id);
usbsim::DeviceSpec vendor_device();

// A device attached to the bus with its hardware key written, not yet plugged into the driver
// (so that a test can arm a fault first).
std::unique_ptr<usbsim::Device> attached(const usbsim::DeviceSpec &spec, const PortSettings &settings);

class TallicomFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // attach + settings + add + start; the device is kept by the fixture.
    usbsim::Device *plug(const usbsim::DeviceSpec &spec, const PortSettings &settings,
                         usbsim::PlugResult *result);
    usbsim::Device *plug(const PortSettings &settings = {});
    void unplug(usbsim::Device *device);

    PUSBCOMM_DEVICE_CONTEXT context(usbsim::Device *device);
    std::string device_object_name(usbsim::Device *device);
    ULONG serial_count();

    // Bytes in the ring, read under the device's lock.
    uint32_t ring_count(usbsim::Device *device);
    bool wait_ring_count(usbsim::Device *device, uint32_t count, std::chrono::milliseconds timeout);
    // Counters and event history as the driver keeps them, read under the device's lock.
    SERIALPERF_STATS stats(usbsim::Device *device);
    ULONG in_queue(usbsim::Device *device);
    ULONG event_history(usbsim::Device *device);
    LONG restart_pending(usbsim::Device *device);
    // Runs f(context) under the device's lock, the way the driver's serialized callbacks run.
    template <class F> auto locked(usbsim::Device *device, F f) {
        PUSBCOMM_DEVICE_CONTEXT ctx = context(device);
        WdfObjectAcquireLock(ctx->Device);
        struct Release {
            WDFDEVICE device;
            ~Release() { WdfObjectReleaseLock(device); }
        } release{ctx->Device};
        return f(ctx);
    }
    // Waits until reception has paused (or the time is up) and tells whether it has.
    bool wait_paused(usbsim::Device *device, std::chrono::milliseconds timeout);
    // Takes up to `count` bytes out of the ring the way the read service does (under the lock,
    // through CopyRingToRead, which resumes paused reception).
    std::vector<uint8_t> take_from_ring(usbsim::Device *device, uint32_t count);

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<usbsim::Device>> devices_;
    ULONG serial_count_at_start_ = 0;
};

std::vector<uint8_t> counting_bytes(size_t count, uint8_t first = 0);

// Polls until done() holds or the time is up, and tells whether it held: for state the driver
// changes on its own threads with nothing to wait on.
template <class Done> bool wait_until(Done done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An application's handle to "\\.\NAME", closed when it goes out of scope.
struct OpenPort {
    wk::File *file = nullptr;
    explicit OpenPort(const std::string &name) {
        EXPECT_EQ(wk::io_open("\\\\.\\" + name, &file), STATUS_SUCCESS);
    }
    OpenPort(const OpenPort &) = delete;
    OpenPort &operator=(const OpenPort &) = delete;
    ~OpenPort() {
        if (file != nullptr) {
            EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
        }
    }
};

} // namespace tallicom_test
