// Loads brevicom on the kernel stand-in, adds ports on the built-in root bus or on the gate bus,
// and checks after every test that the stand-in saw no rule broken and that nothing of the
// driver's pool is left.
#pragma once

#include "kernel_api.h"
#include "vcom_device.h"
#include "vcom_driver.h"

#include "winkernel/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcomtest {

inline ULONG brevicom_tag() {
    return wk::pool_tag("eMxK");
}

class BrevicomTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the TraceFile value in the driver's key (before Load).
    void SetTraceValue(ULONG type, const void *data, size_t size);
    // Switches the trace on: a TraceFile value of 1 (before Load).
    void EnableTrace();
    void Load();
    void Unload();

    // A PDO with PortName = port, on the root bus or on `bus`.
    PDEVICE_OBJECT MakePdo(const std::string &port, PDRIVER_OBJECT bus = nullptr);
    // MakePdo and the add-device call; the status of the add.
    NTSTATUS Add(PDEVICE_OBJECT pdo);
    // A port added and started (on the gate bus unless given another); fails the test if either
    // step fails.
    PDEVICE_OBJECT AddStartedPort(const std::string &port, PDRIVER_OBJECT bus = nullptr);
    // Removal by the Plug and Play manager, then the PDO is deleted.
    void Remove(PDEVICE_OBJECT pdo);

    PDEVICE_OBJECT Top(PDEVICE_OBJECT pdo) { return wk::pnp_top_of_stack(pdo); }
    PVCOM_DEVICE_EXTENSION Record(PDEVICE_OBJECT pdo) { return VCOMDEV_Record(Top(pdo)); }

    std::string TracePath() const;
    std::string TraceText() const;

    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT gate_bus_ = nullptr;
    std::vector<PDEVICE_OBJECT> pdos_;
    int next_instance_ = 0;
};

// Counters and slot bytes that driver threads change, read the way the driver reads them.
inline LONG count_of(volatile LONG &counter) {
    return InterlockedCompareExchange(&counter, 0, 0);
}
UCHAR slot_in_use(LONG index);

// Polls `done` every millisecond until it holds or timeout_ms passed.
template <typename Pred> bool eventually(Pred done, unsigned timeout_ms = 20000);

} // namespace vcomtest

#include <chrono>
#include <thread>

template <typename Pred> bool vcomtest::eventually(Pred done, unsigned timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
