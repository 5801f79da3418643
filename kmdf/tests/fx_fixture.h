// A framework test driver loaded on the kernel stand-in, with one device started on a root PDO
// or on a simulated USB device; the kernel's and the framework's rule records checked at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fx_testdriver.h"
#include "kmdf/fx_verifier.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

// Counters of the test driver change under other threads: read them atomically.
inline LONG fxt_stat(volatile LONG &counter) {
    return InterlockedCompareExchange(&counter, 0, 0);
}

class FxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wk::reset();
        FxVerifierReset();
        FxVerifierSetRemovalGraceMs(300);
        std::memset(&g_Fxt, 0, sizeof(g_Fxt));
        ASSERT_EQ(wk::load_driver("fxtest", FxtDriverEntry, &driver_), STATUS_SUCCESS);
    }

    void start_root_device() {
        wk::PdoDescription description;
        pdo_ = wk::pnp_create_pdo(nullptr, description);
        ASSERT_NE(pdo_, nullptr);
        ASSERT_EQ(wk::pnp_add_device(driver_, pdo_), STATUS_SUCCESS);
        ASSERT_EQ(wk::pnp_start(pdo_), STATUS_SUCCESS);
    }

    void start_usb_device(const char *name = "cdc") {
        g_Fxt.UseUsb = TRUE;
        used_usb_ = true;
        usb_ = usbsim::Device::create(name);
        ASSERT_NE(usb_, nullptr);
        usbsim::PlugResult plugged = usb_->plug(driver_);
        ASSERT_EQ(plugged.add, STATUS_SUCCESS);
        ASSERT_EQ(plugged.start, STATUS_SUCCESS);
        pdo_ = usb_->pdo();
    }

    wk::File *open_port() {
        wk::File *file = nullptr;
        EXPECT_EQ(wk::io_open("\\\\.\\FXTEST1", &file), STATUS_SUCCESS);
        return file;
    }

    void remove_device() {
        if (usb_ != nullptr) {
            usb_->unplug();
            usb_.reset();
        } else if (pdo_ != nullptr) {
            EXPECT_EQ(wk::pnp_orderly_remove(pdo_), STATUS_SUCCESS);
            wk::pnp_delete_pdo(pdo_);
        }
        pdo_ = nullptr;
    }

    void TearDown() override {
        remove_device();
        if (driver_ != nullptr) {
            wk::unload_driver(driver_);
        }
        if (used_usb_) {
            usbsim::unload_bus_driver();
        }
        if (expect_clean_) {
            EXPECT_EQ(FxVerifierCount(FxRuleNone), 0u) << FxVerifierLastText();
            EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
        }
        EXPECT_EQ(fxt_stat(g_Fxt.Stats.Overlaps), 0) << "two serialized callbacks of one device ran at once";
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<usbsim::Device> usb_;
    bool expect_clean_ = true;
    bool used_usb_ = false;
};
