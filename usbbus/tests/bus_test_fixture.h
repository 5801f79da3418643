// Fixture of the bus tests: simulated devices attached to the stand-in's Plug and Play manager,
// checked at the end for rule violations and for pool the bus still holds.
#pragma once

#include <gtest/gtest.h>

#include "usb_client.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

namespace usbtest {

inline ULONG BusPoolTag() {
    return wk::pool_tag("USim");
}

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override { wk::clear_violations(); }

    void TearDown() override {
        devices_.clear();
        EXPECT_TRUE(wk::drain_deferred_work(5000));
        ExpectNoViolations();
        wk::clear_violations();
        EXPECT_EQ(wk::pool_bytes(BusPoolTag()), 0u) << "the bus leaked pool";
    }

    static void ExpectNoViolations() {
        EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
        wk::clear_violations();
    }

    // A device of the catalogue with its PDO registered, no function driver on it.
    usbsim::Device *attach(const char *name) {
        std::unique_ptr<usbsim::Device> device = usbsim::Device::create(name);
        EXPECT_NE(device, nullptr) << name;
        if (device == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(device->attach(), STATUS_SUCCESS);
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }

    usbsim::Device *attach(const usbsim::DeviceSpec &spec) {
        std::unique_ptr<usbsim::Device> device = usbsim::Device::create(spec);
        EXPECT_NE(device, nullptr) << spec.name;
        if (device == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(device->attach(), STATUS_SUCCESS);
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }

    // A configured client on a freshly attached device; the requests of configuring are dropped
    // from the device's record.
    std::unique_ptr<UsbClient> configured(usbsim::Device *device) {
        auto client = std::make_unique<UsbClient>(device->pdo());
        EXPECT_EQ(client->configure(), STATUS_SUCCESS);
        device->controls();
        return client;
    }

    std::vector<std::unique_ptr<usbsim::Device>> devices_;
};

} // namespace usbtest
