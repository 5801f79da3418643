// Power requests of a running port on the stand-in's power manager: a system sleep turned into
// one device request by the capability map, the map's normalisation, the working-state case of
// the newer driver model, the channel switched off and on around sleep with a handle open,
// requests that wait for power, device power queries, and sleep and wake with a read, a write
// and a wait pending.
#include "gate_bus.h"
#include "sent_irp.h"
#include "sim_port.h"

#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>

namespace vcomtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UCHAR kBulkIn = 0x81;
constexpr UCHAR kBulkOut = 0x02;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

POWER_STATE SystemState(SYSTEM_POWER_STATE s) {
    POWER_STATE state;
    state.SystemState = s;
    return state;
}

// The device requests that reached the bus, as (minor, state) pairs.
std::vector<std::pair<UCHAR, DEVICE_POWER_STATE>> DeviceArrivals() {
    std::vector<std::pair<UCHAR, DEVICE_POWER_STATE>> out;
    for (const PowerArrival &a : power_arrivals()) {
        if (a.minor != IRP_MN_WAIT_WAKE && a.type == DevicePowerState)
            out.emplace_back(a.minor, a.state.DeviceState);
    }
    return out;
}

int ArrivalSequence(UCHAR minor, POWER_STATE_TYPE type) {
    for (const PowerArrival &a : power_arrivals()) {
        if (a.minor == minor && a.type == type)
            return a.sequence;
    }
    return -1;
}

class Power : public SimPortTest {
  protected:
    // A started port on the gate bus, whose capability answer carries `map` (if any).
    PDEVICE_OBJECT GatePort(const std::vector<DEVICE_POWER_STATE> &map = {}) {
        gate_bus_ = load_gate_bus();
        EXPECT_NE(gate_bus_, nullptr);
        gate_set_power_map(map);
        PDEVICE_OBJECT pdo = AddStartedPort("COM7", gate_bus_);
        clear_power_arrivals();
        return pdo;
    }
    // Every request the power code took a reference for has given it back.
    bool Settled(PVCOM_DEVICE_EXTENSION ext) {
        return eventually([ext] { return count_of(ext->OutstandingCount) == 0; });
    }
};

// Sleeping states 1 and 2 map to D3, state 3 to D2: a set to sleeping state 3 asks for D2.
const std::vector<DEVICE_POWER_STATE> kMapWithD2 = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3,
                                                    PowerDeviceD3,          PowerDeviceD2, PowerDeviceD3,
                                                    PowerDeviceD3};

TEST_F(Power, SystemSleepProducesOneDeviceRequestAndCompletesAfterItWithItsStatus) {
    PDEVICE_OBJECT pdo = GatePort(kMapWithD2);
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    ASSERT_EQ(ext->Capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD2);

    SentIrp *sleep = send_power(top, IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemSleeping3));
    ASSERT_TRUE(sleep->wait(20000));
    EXPECT_EQ(sleep->status, STATUS_SUCCESS);
    std::vector<std::pair<UCHAR, DEVICE_POWER_STATE>> devices = DeviceArrivals();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], std::make_pair(UCHAR{IRP_MN_SET_POWER}, PowerDeviceD2));
    EXPECT_LT(ArrivalSequence(IRP_MN_SET_POWER, DevicePowerState), sleep->sequence);
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD2);
    EXPECT_EQ(VCOMDEV_Suspended(ext), 1);
    EXPECT_EQ(wk::device_power_state(top), PowerDeviceD2); // reported with PoSetPowerState
    std::vector<wk::PowerRequestRecord> asked = wk::power_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, pdo);
    EXPECT_EQ(asked[0].state.DeviceState, PowerDeviceD2);

    // A query whose device query the bus fails completes with the bus's status.
    gate_fail_device_queries(STATUS_UNSUCCESSFUL);
    clear_power_arrivals();
    SentIrp *query = send_power(top, IRP_MN_QUERY_POWER, SystemPowerState, SystemState(PowerSystemSleeping1));
    ASSERT_TRUE(query->wait(20000));
    EXPECT_EQ(query->status, STATUS_UNSUCCESSFUL);
    devices = DeviceArrivals();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], std::make_pair(UCHAR{IRP_MN_QUERY_POWER}, PowerDeviceD3));

    clear_power_arrivals();
    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    devices = DeviceArrivals();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], std::make_pair(UCHAR{IRP_MN_SET_POWER}, PowerDeviceD0));
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD0);
    EXPECT_EQ(VCOMDEV_Suspended(ext), 0);
    EXPECT_EQ(wk::device_power_state(top), PowerDeviceD0);
    EXPECT_TRUE(Settled(ext));
    release(sleep);
    release(query);
}

TEST_F(Power, MapWithASleepingStateInD0SendsEverySleepToD3) {
    PDEVICE_OBJECT pdo = GatePort({PowerDeviceUnspecified, PowerDeviceD1, PowerDeviceD0, PowerDeviceD2,
                                   PowerDeviceD2, PowerDeviceD1, PowerDeviceD1});
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    const DEVICE_POWER_STATE *map = ext->Capabilities.DeviceState;
    EXPECT_EQ(map[PowerSystemWorking], PowerDeviceD0);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        EXPECT_EQ(map[s], PowerDeviceD3) << "system state " << s;

    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemSleeping1, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(DeviceArrivals(),
              (std::vector<std::pair<UCHAR, DEVICE_POWER_STATE>>{{IRP_MN_SET_POWER, PowerDeviceD3}}));
    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD0);
    EXPECT_TRUE(Settled(ext));
}

TEST_F(Power, WorkingStateOnTheNewerDriverModelCompletesBeforeTheDeviceIsBackInD0) {
    PDEVICE_OBJECT pdo = GatePort(kMapWithD2);
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    ext->WdmLevel = 3; // as device creation records it where driver model 6.0 is offered

    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD2); // a sleep still waits for its device request
    clear_power_arrivals();
    SentIrp *wake = send_power(top, IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemWorking));
    ASSERT_TRUE(wake->wait(20000));
    EXPECT_EQ(wake->status, STATUS_SUCCESS);
    // The device request goes down after the system request completed.
    ASSERT_TRUE(eventually([&] { return VCOMDEV_PowerState(ext) == PowerDeviceD0; }));
    EXPECT_GT(ArrivalSequence(IRP_MN_SET_POWER, DevicePowerState), wake->sequence);
    EXPECT_EQ(DeviceArrivals().size(), 1u);
    EXPECT_TRUE(Settled(ext));
    release(wake);
}

// On the newer driver model the wake's device request goes on after its system request has
// completed. A sleep query that begins meanwhile waits for its own device query, not for the
// wake's device request.
TEST_F(Power, LateWakeDeviceRequestLeavesALaterSystemQueryToItsOwnDeviceQuery) {
    PDEVICE_OBJECT pdo = GatePort(kMapWithD2);
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    ext->WdmLevel = 3;
    wk::File *file = nullptr; // with a handle open the power-up takes its channel pause
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);

    gate_hold_device_queries();
    SentIrp *wake = send_power(top, IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemWorking));
    ASSERT_TRUE(wake->wait(20000));
    SentIrp *query = send_power(top, IRP_MN_QUERY_POWER, SystemPowerState, SystemState(PowerSystemSleeping3));
    ASSERT_TRUE(eventually([] { return parked_device_queries() == 1; }));
    // The wake's device request finishes while the query's device query is still at the bus.
    ASSERT_TRUE(eventually([] {
        for (const wk::PowerRequestRecord &r : wk::power_requests()) {
            if (r.minor == IRP_MN_SET_POWER && r.state.DeviceState == PowerDeviceD0 &&
                r.status != STATUS_PENDING)
                return true;
        }
        return false;
    }));
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD0);
    EXPECT_FALSE(query->is_done());

    gate_release_device_queries();
    ASSERT_TRUE(query->wait(20000));
    EXPECT_EQ(query->status, STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_TRUE(Settled(ext));
    release(wake);
    release(query);
}

TEST_F(Power, DeviceQueriesAreForwardedAndStatesOutsideTheRangeRefused) {
    PDEVICE_OBJECT pdo = GatePort();
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    for (DEVICE_POWER_STATE d : {PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3})
        EXPECT_EQ(wk::power_query_device(pdo, d), STATUS_SUCCESS) << d;
    std::vector<std::pair<UCHAR, DEVICE_POWER_STATE>> forwarded = DeviceArrivals();
    ASSERT_EQ(forwarded.size(), 4u);
    for (size_t i = 0; i < forwarded.size(); ++i)
        EXPECT_EQ(forwarded[i].second, static_cast<DEVICE_POWER_STATE>(PowerDeviceD0 + i));
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD0); // a query changes nothing

    clear_power_arrivals();
    EXPECT_EQ(wk::power_query_device(pdo, PowerDeviceMaximum), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(wk::power_query_system(pdo, PowerSystemMaximum, PowerActionSleep), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(wk::power_query_system(pdo, PowerSystemUnspecified, PowerActionSleep),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(power_arrivals().empty());
    // The refused requests started the next one: a sleep still gets through.
    EXPECT_EQ(wk::power_query_system(pdo, PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_TRUE(Settled(ext));
}

TEST_F(Power, CreateInD3WaitsForD0WhileAControlQueuedBeforeItIsAnswered) {
    PDEVICE_OBJECT pdo = GatePort();
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD3);

    SentIrp *before = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    ASSERT_TRUE(before->wait(20000));
    EXPECT_EQ(before->status, STATUS_NOT_SUPPORTED);
    FILE_OBJECT handle{}; // create and close of one handle share it
    SentIrp *create = send_create(top, &handle);
    SentIrp *after = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    // Each look at the parked create signals the retry event; wait for a few of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(create->is_done());
    EXPECT_FALSE(after->is_done());

    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_TRUE(create->wait(20000));
    ASSERT_TRUE(after->wait(20000));
    EXPECT_EQ(create->status, STATUS_SUCCESS);
    EXPECT_LT(create->sequence, after->sequence);
    EXPECT_EQ(ext->PortOpen, 1);

    SentIrp *close = send_plain(top, IRP_MJ_CLOSE, &handle);
    ASSERT_TRUE(close->wait(20000));
    EXPECT_TRUE(Settled(ext));
    for (SentIrp *sent : {before, create, after, close})
        release(sent);
}

// What a channel request is: class, to the interface, host to device; the value's low byte is
// 1 to switch on and 0 to switch off, its high byte the endpoint number.
bool IsChannel(const usbsim::ControlRequest &c, uint16_t value) {
    return c.type == 0x21 && c.request == 0x22 && c.value == value && c.index == 0 && c.length == 0;
}

TEST_F(Power, ChannelGoesOffAndOnAroundSleepWithAHandleOpenEachWithItsPause) {
    usbsim::Device *dev = Plug("cdc64");
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    (void)ClassRequests(dev);

    Clock::time_point start = Clock::now();
    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    long down = MsSince(start);
    std::vector<usbsim::ControlRequest> seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(IsChannel(seen[0], (kBulkIn & 0x0F) << 8));
    EXPECT_GE(down, 1000);
    EXPECT_LT(down, 15000);
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD3);

    start = Clock::now();
    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    long up = MsSince(start);
    seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(IsChannel(seen[0], (kBulkOut << 8) + 1));
    EXPECT_GE(up, 1000);
    EXPECT_LT(up, 15000);
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD0);

    // Without a handle nothing is switched and nothing waits.
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    (void)ClassRequests(dev);
    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_TRUE(ClassRequests(dev).empty());
    EXPECT_TRUE(Settled(ext));
}

TEST_F(Power, SleepAndWakeWithARead_AWriteAndAWaitPendingLoseNothing) {
    usbsim::Device *dev = Plug("cdc64");
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    ULONG mask = SERIAL_EV_RXCHAR;
    ULONG returned = 0;
    ASSERT_EQ(wk::io_control(file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0, &returned),
              STATUS_SUCCESS);

    // The write stays in flight: the handset takes nothing until the fault is cleared.
    dev->fault(usbsim::FaultKind::HangOut);
    std::vector<uint8_t> out(100);
    std::iota(out.begin(), out.end(), uint8_t{1});
    wk::AsyncIo *wait = wk::io_control_async(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    wk::AsyncIo *read = wk::io_read_async(file, 8);
    wk::AsyncIo *write = wk::io_write_async(file, out.data(), static_cast<ULONG>(out.size()));
    ASSERT_TRUE(dev->wait_pending(kBulkOut, 1, std::chrono::milliseconds(20000)));
    ASSERT_TRUE(dev->wait_pending(kBulkIn, 1, std::chrono::milliseconds(20000)));

    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD3);
    // Asleep: the handset's bytes wait in the device, the write waits in the driver.
    dev->fault(usbsim::FaultKind::Clear);
    std::vector<uint8_t> in = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    ASSERT_TRUE(dev->send(in));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (wk::AsyncIo *io : {wait, read, write})
        EXPECT_FALSE(wk::io_done(io));
    EXPECT_TRUE(dev->received().data.empty());

    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    for (wk::AsyncIo *io : {wait, read, write})
        ASSERT_TRUE(wk::io_wait(io, 20000));
    EXPECT_EQ(wk::io_status(read), STATUS_SUCCESS);
    ASSERT_EQ(wk::io_information(read), in.size());
    EXPECT_EQ(std::vector<uint8_t>(wk::io_data(read), wk::io_data(read) + in.size()), in);
    EXPECT_EQ(wk::io_status(write), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_information(write), out.size());
    ASSERT_TRUE(dev->wait_received(out.size(), std::chrono::milliseconds(20000)));
    EXPECT_EQ(dev->received().data, out); // once, in order
    EXPECT_EQ(wk::io_status(wait), STATUS_SUCCESS);
    ASSERT_EQ(wk::io_information(wait), sizeof(ULONG));
    ULONG events = 0;
    std::memcpy(&events, wk::io_data(wait), sizeof(events));
    EXPECT_EQ(events, static_cast<ULONG>(SERIAL_EV_RXCHAR));
    for (wk::AsyncIo *io : {wait, read, write})
        wk::io_release(io);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_TRUE(Settled(ext));
}

// Takes every recycled queue entry of other requests out of the record, so that a request
// finds none and must allocate; Restore puts them back.
class EntryShortage {
  public:
    explicit EntryShortage(PVCOM_DEVICE_EXTENSION ext) : ext_(ext) {
        InitializeListHead(&taken_);
        Move(&ext_->EntryFreeList, &taken_);
    }
    ~EntryShortage() { Move(&taken_, &ext_->EntryFreeList); }

  private:
    void Move(PLIST_ENTRY from, PLIST_ENTRY to) {
        KIRQL irql;
        KeAcquireSpinLock(&ext_->QueueLock, &irql);
        while (!IsListEmpty(from))
            InsertTailList(to, RemoveHeadList(from));
        KeReleaseSpinLock(&ext_->QueueLock, irql);
    }
    PVCOM_DEVICE_EXTENSION ext_;
    LIST_ENTRY taken_;
};

TEST_F(Power, WakeNeedsNoMemory) {
    usbsim::Device *dev = Plug("cdc64");
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(VCOMDEV_Suspended(ext), 1);
    // No pool for the driver and no work items while the device powers up, and no queue entry
    // left over from earlier requests (the dispatch thread may not have given one back yet).
    wk::pool_fail(brevicom_tag(), 0, 1000000);
    wk::pool_fail(wk::pool_tag("IoWk"), 0, 1000000);
    {
        EntryShortage shortage(ext);
        EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemWorking, PowerActionSleep), STATUS_SUCCESS);
    }
    wk::pool_fail(brevicom_tag(), 0, 0);
    wk::pool_fail(wk::pool_tag("IoWk"), 0, 0);
    EXPECT_EQ(VCOMDEV_Suspended(ext), 0);
    EXPECT_EQ(VCOMDEV_PowerState(ext), PowerDeviceD0);
    wk::File *file = nullptr;
    EXPECT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS); // a create no longer waits
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

// A station on a line sleeps; meanwhile one handset's cable is pulled, so that device never comes back to
// D0. Closing its handle (a cleanup, which waits for power on a sleeping device) must not wait for a power-up
// that cannot come, and the removal that follows must go through.
TEST_F(Power, CableOutWhileAsleepLeavesTheCloseNothingToWaitFor) {
    usbsim::Device *dev = Plug("cdc64");
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::power_set_system(dev->pdo(), PowerSystemSleeping3, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(VCOMDEV_PowerState(RecordOf(dev)), PowerDeviceD3);
    ASSERT_EQ(dev->pull_cable(), STATUS_SUCCESS);
    // The wake finds the device on its way out; whatever it answers, the device stays down.
    (void)wk::power_set_system(dev->pdo(), PowerSystemWorking, PowerActionSleep);

    std::promise<NTSTATUS> closed;
    std::future<NTSTATUS> close_status = closed.get_future();
    std::thread closer([&] { closed.set_value(wk::io_close(file)); });
    EXPECT_EQ(close_status.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the close waits for a power-up of a device that is gone";
    closer.join(); // on the fault: once the stand-in gives up on the cleanup
    EXPECT_EQ(close_status.get(), STATUS_SUCCESS);
    EXPECT_EQ(dev->finish_removal(), STATUS_SUCCESS);
}

} // namespace
} // namespace vcomtest
