#include "brevicom_fixture.h"

#include "gate_bus.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vcomtest {

UCHAR slot_in_use(LONG index) {
    KIRQL irql;
    KeAcquireSpinLock(&VcomDriver.SlotTableLock, &irql);
    UCHAR in_use = VcomDriver.SlotTable[index].InUse;
    KeReleaseSpinLock(&VcomDriver.SlotTableLock, irql);
    return in_use;
}

void BrevicomTest::SetUp() {
    wk::reset();
    std::remove(TracePath().c_str());
    wk::reg_create_key(wk::service_key_path("brevicom"));
}

void BrevicomTest::TearDown() {
    for (PDEVICE_OBJECT pdo : std::vector<PDEVICE_OBJECT>(pdos_))
        Remove(pdo);
    if (driver_ != nullptr)
        Unload();
    if (gate_bus_ != nullptr) {
        gate_open();
        wk::unload_driver(gate_bus_);
        gate_bus_ = nullptr;
    }
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
    EXPECT_EQ(wk::pool_blocks(brevicom_tag()), 0u) << "pool with tag eMxK left";
}

void BrevicomTest::SetTraceValue(ULONG type, const void *data, size_t size) {
    wk::reg_set_value(wk::service_key_path("brevicom"), "TraceFile", type, data, size);
}

void BrevicomTest::EnableTrace() {
    ULONG one = 1;
    SetTraceValue(REG_DWORD, &one, sizeof(one));
}

void BrevicomTest::Load() {
    ASSERT_EQ(wk::load_driver("brevicom", DriverEntry, &driver_), STATUS_SUCCESS);
}

void BrevicomTest::Unload() {
    EXPECT_EQ(wk::unload_driver(driver_), STATUS_SUCCESS);
    driver_ = nullptr;
}

PDEVICE_OBJECT BrevicomTest::MakePdo(const std::string &port, PDRIVER_OBJECT bus) {
    wk::PdoDescription description;
    char instance[64];
    std::snprintf(instance, sizeof(instance), "USB\\VID_1D45&PID_4584\\%04d", next_instance_++);
    description.instance_path = instance;
    description.hardware_ids = {"USB\\VID_1D45&PID_4584"};
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(bus, description);
    std::string key = wk::device_hardware_key_path(pdo);
    wk::reg_create_key(key);
    wk::reg_set_string(key, "PortName", port);
    pdos_.push_back(pdo);
    return pdo;
}

NTSTATUS BrevicomTest::Add(PDEVICE_OBJECT pdo) {
    return wk::pnp_add_device(driver_, pdo);
}

PDEVICE_OBJECT BrevicomTest::AddStartedPort(const std::string &port, PDRIVER_OBJECT bus) {
    // A port starts only on a bus that answers its USB requests.
    if (bus == nullptr) {
        if (gate_bus_ == nullptr)
            gate_bus_ = load_gate_bus();
        bus = gate_bus_;
    }
    PDEVICE_OBJECT pdo = MakePdo(port, bus);
    EXPECT_EQ(Add(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_start(pdo), STATUS_SUCCESS);
    // Requests the dispatch thread passed down give their count back once the lower driver
    // returned, which may be after the Plug and Play manager saw them complete.
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    EXPECT_TRUE(eventually([ext] { return count_of(ext->OutstandingCount) == 0; }));
    return pdo;
}

void BrevicomTest::Remove(PDEVICE_OBJECT pdo) {
    if (Top(pdo) != pdo) {
        EXPECT_EQ(wk::pnp_orderly_remove(pdo), STATUS_SUCCESS);
    }
    wk::pnp_delete_pdo(pdo);
    pdos_.erase(std::remove(pdos_.begin(), pdos_.end(), pdo), pdos_.end());
}

std::string BrevicomTest::TracePath() const {
    return wk::system_root() + "/system32/drivers/kxdiagtrace.log";
}

std::string BrevicomTest::TraceText() const {
    std::ifstream in(TracePath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vcomtest
