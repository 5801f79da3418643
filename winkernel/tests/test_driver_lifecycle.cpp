// The wktest driver through a whole Plug and Play life: load, add, start, open, I/O with
// cancellation, close, query-remove, remove, unload, with nothing left in its pool tag.
#include "winkernel/testing.h"
#include "wktest_driver.h"

#include <chrono>
#include <thread>

namespace {

const ULONG kTag = wk::pool_tag("WkTd");

class DriverLifecycle : public wk::KernelTest {
  protected:
    void SetUp() override {
        wk::KernelTest::SetUp();
        ASSERT_EQ(wk::load_driver("wktest", WkTestDriverEntry, &driver), STATUS_SUCCESS);
        wk::PdoDescription description;
        description.instance_path = "ROOT\\WKTEST\\0000";
        pdo = wk::pnp_create_pdo(nullptr, description);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(wk::pnp_add_device(driver, pdo), STATUS_SUCCESS);
        ASSERT_EQ(wk::pnp_start(pdo), STATUS_SUCCESS);
    }
    void TearDown() override {
        WkTestSetPowerMode(WkTestPowerCorrect);
        if (pdo != nullptr) {
            EXPECT_EQ(wk::pnp_query_remove(pdo), STATUS_SUCCESS);
            EXPECT_EQ(wk::pnp_remove(pdo), STATUS_SUCCESS);
            wk::pnp_delete_pdo(pdo);
        }
        EXPECT_EQ(wk::unload_driver(driver), STATUS_SUCCESS);
        EXPECT_EQ(wk::pool_blocks(kTag), 0u);
        wk::KernelTest::TearDown();
    }
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(DriverLifecycle, OpenWriteReadCancelClose) {
    EXPECT_EQ(wk::ns_link_target("\\??\\WKTEST0"), std::optional<std::string>("\\Device\\WkTest0"));
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\WKTEST0", &file), STATUS_SUCCESS);

    // The device is exclusive: a second handle is refused while the first is open.
    wk::File *second = nullptr;
    EXPECT_EQ(wk::io_open("\\\\.\\WKTEST0", &second), STATUS_ACCESS_DENIED);

    // A read with no data waits; a write satisfies it.
    wk::AsyncIo *read = wk::io_read_async(file, 5);
    EXPECT_EQ(wk::io_dispatch_status(read), STATUS_PENDING);
    EXPECT_FALSE(wk::io_wait(read, 50));
    ULONG written = 0;
    ASSERT_EQ(wk::io_write(file, "hello", 5, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 5u);
    ASSERT_TRUE(wk::io_wait(read, 2000));
    EXPECT_EQ(wk::io_status(read), STATUS_SUCCESS);
    ASSERT_EQ(wk::io_information(read), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(wk::io_data(read)), 5), "hello");
    wk::io_release(read);

    // A waiting read is cancelled through its cancel routine.
    wk::AsyncIo *waiting = wk::io_read_async(file, 8);
    EXPECT_FALSE(wk::io_done(waiting));
    EXPECT_TRUE(wk::io_cancel(waiting));
    ASSERT_TRUE(wk::io_wait(waiting, 2000));
    EXPECT_EQ(wk::io_status(waiting), STATUS_CANCELLED);
    wk::io_release(waiting);

    // A read left waiting at close is finished by the driver's cleanup.
    wk::AsyncIo *left = wk::io_read_async(file, 8);
    WKTEST_STATS stats{};
    ULONG returned = 0;
    ASSERT_EQ(wk::io_control(file, IOCTL_WKTEST_GET_STATS, nullptr, 0, &stats, sizeof stats, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof stats);
    EXPECT_EQ(stats.ReadsQueued, 3u);
    EXPECT_EQ(stats.ReadsCancelled, 1u);
    EXPECT_EQ(stats.BytesWritten, 5u);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_done(left));
    EXPECT_EQ(wk::io_status(left), STATUS_CANCELLED);
    wk::io_release(left);
}

TEST_F(DriverLifecycle, QueryRemoveRefusedWhileOpen) {
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\??\\WKTEST0", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_remove(pdo), STATUS_DEVICE_BUSY); // the manager sends the cancel itself
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST_F(DriverLifecycle, PlugAndPlayRequestsOutOfThePlatformsOrderAreReported) {
    // The platform's own orders are quiet: query-stop then cancel-stop or stop then start, a
    // refused query-remove with its cancel (which the manager sends itself).
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\WKTEST0", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_remove(pdo), STATUS_DEVICE_BUSY);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_start(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();

    const struct {
        const char *what;
        UCHAR minor;
    } misordered[] = {
        {"a second start", IRP_MN_START_DEVICE},
        {"a stop without query-stop", IRP_MN_STOP_DEVICE},
        {"a cancel-remove without query-remove", IRP_MN_CANCEL_REMOVE_DEVICE},
    };
    for (const auto &m : misordered) {
        wk::pnp_send(pdo, m.minor);
        EXPECT_TRUE(wk::has_violation("pnp-order")) << m.what;
        wk::clear_violations();
        if (m.minor == IRP_MN_STOP_DEVICE) {
            EXPECT_EQ(wk::pnp_start(pdo), STATUS_SUCCESS); // stopped after all: started again
        }
    }
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();

    // The removal of a started device without query-remove or surprise removal.
    EXPECT_EQ(wk::pnp_remove(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(wk::has_violation("pnp-order")) << wk::violations_report();
    wk::clear_violations();
    // Nothing but the device object's final removal follows a removal.
    wk::pnp_send(pdo, IRP_MN_SURPRISE_REMOVAL);
    EXPECT_TRUE(wk::has_violation("pnp-order")) << wk::violations_report();
    wk::clear_violations();
    wk::pnp_delete_pdo(pdo);
    pdo = nullptr;
}

TEST_F(DriverLifecycle, StopRestartPowerAndAKernelOpen) {
    PDEVICE_OBJECT fdo = wk::pnp_top_of_stack(pdo);
    ASSERT_NE(fdo, pdo);
    EXPECT_EQ(wk::pnp_query_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_stop(pdo), STATUS_SUCCESS);
    wk::File *file = nullptr;
    EXPECT_EQ(wk::io_open("\\\\.\\WKTEST0", &file), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(wk::pnp_start(pdo), STATUS_SUCCESS);

    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(wk::device_power_state(fdo), PowerDeviceD3);
    EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(wk::device_power_state(fdo), PowerDeviceD0);

    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(wk::pnp_query_capabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);

    // A kernel-mode open through IoGetDeviceObjectPointer; the last reference closes it.
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\WkTest0");
    PFILE_OBJECT object = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &object, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, fdo);
    EXPECT_EQ(wk::device_open_count(fdo), 1);
    ObDereferenceObject(object);
    EXPECT_EQ(wk::device_open_count(fdo), 0);
}

TEST_F(DriverLifecycle, SurpriseRemovalFinishesWaitingReadsAndRemovalFollowsTheClose) {
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\WKTEST0", &file), STATUS_SUCCESS);
    wk::AsyncIo *read = wk::io_read_async(file, 4);
    EXPECT_EQ(wk::pnp_surprise_removal(pdo), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(read, 2000));
    EXPECT_EQ(wk::io_status(read), STATUS_DELETE_PENDING);
    wk::io_release(read);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_remove(pdo), STATUS_SUCCESS);
    EXPECT_EQ(wk::ns_link_target("\\??\\WKTEST0"), std::nullopt);
    wk::pnp_delete_pdo(pdo);
    pdo = nullptr;
}

} // namespace

namespace {
// The test driver counts a request before it keeps it: waits for the kept request itself, then
// passes it on.
bool release_held_power(std::chrono::steady_clock::time_point deadline) {
    bool released = false;
    while (!(released = WkTestReleaseHeldPower()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return released;
}
} // namespace

// The power manager of this platform version serializes set and query power requests per device
// object, and a driver that skips PoCallDriver or PoStartNextPowerIrp never gets the next one.
TEST_F(DriverLifecycle, PowerRequestsWaitUntilTheDriverStartsTheNext) {
    PDEVICE_OBJECT fdo = wk::pnp_top_of_stack(pdo);
    WkTestSetPowerMode(WkTestPowerHoldDeviceSet);
    std::thread first([&] { EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD3), STATUS_SUCCESS); });
    std::thread second;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (WkTestPowerDispatches() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(WkTestPowerDispatches(), 1);
    second = std::thread([&] { EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD0), STATUS_SUCCESS); });
    while (wk::power_requests_held(fdo) < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The second device request is held at the device; a system request is not held behind it.
    EXPECT_EQ(wk::power_requests_held(fdo), 1u);
    EXPECT_EQ(wk::power_query_system(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(WkTestPowerDispatches(), 2);
    EXPECT_TRUE(release_held_power(deadline));
    first.join();
    // The second request reaches the driver once the first has started the next; it is held in turn.
    EXPECT_TRUE(release_held_power(deadline));
    second.join();
    EXPECT_EQ(WkTestPowerDispatches(), 3);
    EXPECT_EQ(wk::device_power_state(fdo), PowerDeviceD0);
    EXPECT_EQ(wk::power_requests_held(fdo), 0u);
}

// Device requests a driver asks for go down in the order it asked for them, though a worker
// thread sends each: the first holds the device's place from the call on.
TEST_F(DriverLifecycle, RequestedPowerRequestsGoDownInTheOrderAsked) {
    PDEVICE_OBJECT fdo = wk::pnp_top_of_stack(pdo);
    WkTestSetPowerMode(WkTestPowerHoldDeviceSet);
    struct Done {
        std::mutex lock;
        std::vector<DEVICE_POWER_STATE> order;
        KEVENT both;
    } done;
    KeInitializeEvent(&done.both, NotificationEvent, FALSE);
    auto callback = [](PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status) {
        auto *d = static_cast<Done *>(context);
        std::lock_guard<std::mutex> guard(d->lock);
        EXPECT_EQ(status->Status, STATUS_SUCCESS);
        d->order.push_back(state.DeviceState);
        if (d->order.size() == 2)
            KeSetEvent(&d->both, IO_NO_INCREMENT, FALSE);
    };
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    ASSERT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, callback, &done, nullptr), STATUS_PENDING);
    ASSERT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, callback, &done, nullptr), STATUS_PENDING);
    EXPECT_EQ(wk::power_requests_held(fdo), 1u); // before any worker thread has sent either
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_TRUE(release_held_power(deadline)); // the first, then the second it let through
    EXPECT_TRUE(release_held_power(deadline));
    LARGE_INTEGER timeout;
    timeout.QuadPart = -20000 * 10000LL;
    ASSERT_EQ(KeWaitForSingleObject(&done.both, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(done.order, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
    EXPECT_EQ(wk::device_power_state(fdo), PowerDeviceD0);
    EXPECT_EQ(wk::power_requests_held(fdo), 0u);
    ASSERT_TRUE(wk::drain_deferred_work());
}

TEST_F(DriverLifecycle, PowerMisusesAreReported) {
    struct Case {
        WKTEST_POWER_MODE mode;
        const char *rule;
    };
    wk::set_violation_echo(false);
    for (const Case &c : {Case{WkTestPowerWithIoCallDriver, "power-irp-sent-with-iocalldriver"},
                          Case{WkTestPowerWithoutStartNext, "power-irp-without-start-next"}}) {
        SCOPED_TRACE(c.rule);
        WkTestSetPowerMode(c.mode);
        EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_TRUE(wk::has_violation(c.rule)) << wk::violations_report();
        // Reported, then let go: the next request is not held for good.
        EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD0), STATUS_SUCCESS);
        wk::take_violations();
    }
    wk::set_violation_echo(true);
    WkTestSetPowerMode(WkTestPowerCorrect);
    EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(wk::power_set_device(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
}
