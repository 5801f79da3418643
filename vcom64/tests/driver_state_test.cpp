// Driver-wide state: the slot table of dispatch threads, the reaper and unload.
#include "brevicom_fixture.h"
#include "vcomser_read.h"
#include "vcomser_write.h"
#include "vcompnp.h"
#include "vcomdev.h"
#include "vcomdsp.h"

#include <chrono>
#include <thread>

namespace vcomtest {
namespace {

using DriverState = BrevicomTest;

TEST_F(DriverState, UnloadWithNoDevicesEndsTheReaperAndFreesTheSlotTable) {
    Load();
    ASSERT_NE(VcomDriver.SlotTable, nullptr);
    EXPECT_NE(VcomDriver.ReaperThread, nullptr);
    EXPECT_EQ(VcomDriver.ReaperHandle, nullptr); // closed once the object was referenced
    EXPECT_EQ(wk::system_threads_running(driver_), 1);
    EXPECT_GT(wk::pool_blocks(brevicom_tag()), 0u);

    Unload();
    EXPECT_EQ(VcomDriver.SlotTable, nullptr);
    EXPECT_EQ(VcomDriver.ReaperThread, nullptr);
    EXPECT_EQ(wk::system_threads_running(), 0);
    EXPECT_EQ(wk::pool_blocks(brevicom_tag()), 0u);
}

TEST_F(DriverState, DriverEntryInstallsTheDispatchTable) {
    Load();
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_POWER,
                        IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP})
        EXPECT_EQ(driver_->MajorFunction[major], VCOMDSP_Entry) << int(major);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_READ], VCOMSER_Read);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_WRITE], VCOMSER_Write);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS], VCOMSER_Write);
    EXPECT_EQ(driver_->DriverUnload, VCOMDRV_Unload);
    EXPECT_EQ(driver_->DriverExtension->AddDevice, VCOMPNP_AddDevice);
}

TEST_F(DriverState, LoadFailsWithoutMemoryForTheSlotTable) {
    wk::pool_fail(brevicom_tag(), 0, 1);
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(wk::load_driver("brevicom", DriverEntry, &driver), STATUS_UNSUCCESSFUL);
    wk::pool_fail(brevicom_tag(), 0, 0);
    EXPECT_EQ(wk::system_threads_running(), 0);
}

TEST_F(DriverState, LoadFailsAndCleansUpWhenTheReaperCannotRun) {
    wk::pool_fail(brevicom_tag(), 1, 1); // the slot table succeeds, the reaper's wait blocks fail
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(wk::load_driver("brevicom", DriverEntry, &driver), STATUS_UNSUCCESSFUL);
    wk::pool_fail(brevicom_tag(), 0, 0);
    EXPECT_EQ(VcomDriver.SlotTable, nullptr);
    EXPECT_TRUE(eventually([] { return wk::system_threads_running() == 0; }));
}

TEST_F(DriverState, DeviceTakesTheLowestFreeSlotOnlyAfterTheReaperEndedTheOldThread) {
    Load();
    PDEVICE_OBJECT first = MakePdo("COM3");
    PDEVICE_OBJECT second = MakePdo("COM4");
    ASSERT_EQ(Add(first), STATUS_SUCCESS);
    ASSERT_EQ(Add(second), STATUS_SUCCESS);
    EXPECT_EQ(Record(first)->SlotIndex, 0);
    EXPECT_EQ(Record(second)->SlotIndex, 1);
    EXPECT_EQ(wk::system_threads_running(driver_), 3); // reaper and two dispatch threads
    PVOID firstThread = VcomDriver.SlotTable[0].ThreadObject;
    ASSERT_NE(firstThread, nullptr);
    EXPECT_EQ(wk::thread_priority(firstThread), 24);

    Remove(first);
    // The slot stays taken until its dispatch thread has ended.
    ASSERT_TRUE(eventually([] { return slot_in_use(0) == 0; }));
    EXPECT_EQ(VcomDriver.SlotTable[0].ThreadObject, nullptr);
    EXPECT_EQ(VcomDriver.SlotTable[0].ReapRequested, 0);
    EXPECT_EQ(wk::system_threads_running(driver_), 2);

    PDEVICE_OBJECT third = MakePdo("COM5");
    ASSERT_EQ(Add(third), STATUS_SUCCESS);
    EXPECT_EQ(Record(third)->SlotIndex, 0);
    EXPECT_EQ(Record(second)->SlotIndex, 1);
}

TEST_F(DriverState, SlotTableHolds2048DevicesAndRefusesTheNextWithoutTrace) {
    Load();
    std::vector<PDEVICE_OBJECT> ports;
    for (int i = 0; i < VCOM_SLOT_COUNT; ++i) {
        PDEVICE_OBJECT pdo = MakePdo("COM" + std::to_string(i + 10));
        ASSERT_EQ(Add(pdo), STATUS_SUCCESS) << i;
        ports.push_back(pdo);
    }
    EXPECT_EQ(Record(ports.back())->SlotIndex, VCOM_SLOT_COUNT - 1);

    PDEVICE_OBJECT refused = MakePdo("COM9999");
    size_t devices = wk::ns_devices().size();
    size_t pool = wk::pool_bytes(brevicom_tag());
    int threads = wk::system_threads_running(driver_);
    EXPECT_EQ(Add(refused), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Top(refused), refused); // nothing attached
    EXPECT_EQ(wk::ns_devices().size(), devices);
    EXPECT_EQ(wk::pool_bytes(brevicom_tag()), pool);
    EXPECT_EQ(wk::system_threads_running(driver_), threads);
    EXPECT_FALSE(wk::ns_lookup_device("\\Device\\KXVCOM_COM9999_2049"));

    for (PDEVICE_OBJECT pdo : ports)
        Remove(pdo);
    ASSERT_TRUE(eventually([&] { return wk::system_threads_running(driver_) == 1; }, 60000));
}

TEST_F(DriverState, AddFailsCleanlyWhenTheDispatchThreadCannotRun) {
    Load();
    PDEVICE_OBJECT pdo = MakePdo("COM6");
    size_t devices = wk::ns_devices().size();
    // The add allocates the value record, port name, device name and link name first; the
    // dispatch thread's own block is the fifth allocation.
    wk::pool_fail(brevicom_tag(), 4, 1);
    EXPECT_EQ(Add(pdo), STATUS_UNSUCCESSFUL);
    wk::pool_fail(brevicom_tag(), 0, 0);
    EXPECT_EQ(Top(pdo), pdo);
    EXPECT_EQ(wk::ns_devices().size(), devices);
    EXPECT_TRUE(eventually([&] { return wk::system_threads_running(driver_) == 1; }));
    EXPECT_EQ(slot_in_use(0), 0);
}

TEST_F(DriverState, SleepLastsItsFullDurationForEverySleeperOnARecord) {
    Load();
    PDEVICE_OBJECT pdo = MakePdo("COM3");
    ASSERT_EQ(Add(pdo), STATUS_SUCCESS);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    using clock = std::chrono::steady_clock;
    auto pause = [ext](LONGLONG duration) {
        auto start = clock::now();
        VCOMDEV_Sleep(ext, duration);
        return clock::now() - start;
    };
    clock::duration other{};
    std::thread second([&] { other = pause(100 * VCOM_MS); });
    clock::duration mine = pause(-100 * VCOM_MS); // a negative duration is relative, too
    second.join();
    EXPECT_GE(mine, std::chrono::milliseconds(100));
    EXPECT_GE(other, std::chrono::milliseconds(100));
}

} // namespace
} // namespace vcomtest
