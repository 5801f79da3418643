// Request routing: admission, the dispatch queue and its thread, exclusive open, the
// file-information requests, power requests overtaking queued ones, removal behind outstanding
// requests, and cancellation completed by the interrupt service thread.
#include "brevicom_fixture.h"
#include "gate_bus.h"
#include "sent_irp.h"

#include <cstring>
#include <thread>

namespace vcomtest {
namespace {

// Requests waiting in the dispatch queue, counted under QueueLock.
size_t queued_requests(PVCOM_DEVICE_EXTENSION ext) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->QueueLock, &irql);
    size_t n = 0;
    for (PLIST_ENTRY link = ext->DispatchQueue.Flink; link != &ext->DispatchQueue; link = link->Flink)
        ++n;
    KeReleaseSpinLock(&ext->QueueLock, irql);
    return n;
}

class RequestRouting : public BrevicomTest {
  protected:
    void SetUp() override {
        BrevicomTest::SetUp();
        Load();
    }
    void TearDown() override {
        for (wk::File *file : files_)
            wk::io_close(file);
        files_.clear();
        BrevicomTest::TearDown();
    }
    wk::File *Open(const std::string &path, NTSTATUS expected = STATUS_SUCCESS) {
        wk::File *file = nullptr;
        EXPECT_EQ(wk::io_open(path, &file), expected);
        if (file != nullptr)
            files_.push_back(file);
        return file;
    }
    void Close(wk::File *file) {
        EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
        files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
    }
    PDEVICE_OBJECT GateBusPort(const std::string &port) {
        gate_bus_ = load_gate_bus();
        EXPECT_NE(gate_bus_, nullptr);
        return AddStartedPort(port, gate_bus_);
    }
    // Holds the dispatch thread inside a system control request passed down to the gate bus, which
    // keeps it until gate_open(); nullptr when the request never reached the bus.
    SentIrp *HoldDispatchThread(PDEVICE_OBJECT top) {
        gate_close();
        SentIrp *blocker = send_system_control(top);
        return gate_wait_for_arrival(20000) ? blocker : nullptr;
    }

    std::vector<wk::File *> files_;
};

TEST_F(RequestRouting, PortIsExclusive) {
    PDEVICE_OBJECT pdo = AddStartedPort("COM7");
    wk::File *first = Open("\\\\.\\COM7");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Record(pdo)->PortOpen, 1);
    EXPECT_EQ(count_of(Record(pdo)->OpenCount), 1);

    Open("\\\\.\\COM7", STATUS_DEVICE_BUSY);
    EXPECT_EQ(count_of(Record(pdo)->OpenCount), 1); // the refused create gave its reference back

    UCHAR info[24];
    ULONG returned = 0;
    EXPECT_EQ(wk::io_query_information(first, FileStandardInformation, info, sizeof(info), &returned),
              STATUS_SUCCESS);

    Close(first);
    EXPECT_EQ(Record(pdo)->PortOpen, 0);
    EXPECT_EQ(count_of(Record(pdo)->OpenCount), 0);
    EXPECT_EQ(count_of(Record(pdo)->OutstandingCount), 0);
    wk::File *again = Open("\\\\.\\COM7");
    EXPECT_NE(again, nullptr);
}

TEST_F(RequestRouting, RepeatedOpenAndCloseLeaveNothingOutstanding) {
    PDEVICE_OBJECT pdo = AddStartedPort("COM7");
    for (int i = 0; i < 50; ++i) {
        wk::File *file = Open("\\\\.\\COM7");
        ASSERT_NE(file, nullptr);
        Close(file);
    }
    EXPECT_EQ(count_of(Record(pdo)->OpenCount), 0);
    EXPECT_EQ(count_of(Record(pdo)->OutstandingCount), 0);
    Remove(pdo); // would wait at the tail of the queue forever if a count had leaked
}

TEST_F(RequestRouting, CodesWithTransferMethodNeitherOrBitTenAreRefused) {
    PDEVICE_OBJECT pdo = AddStartedPort("COM7");
    wk::File *file = Open("\\\\.\\COM7");
    ASSERT_NE(file, nullptr);
    struct {
        ULONG code;
        NTSTATUS expected;
    } cases[] = {
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_NEITHER, FILE_ANY_ACCESS), STATUS_UNSUCCESSFUL},
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_UNSUCCESSFUL},
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x101, METHOD_IN_DIRECT, FILE_ANY_ACCESS), STATUS_UNSUCCESSFUL},
        {IOCTL_SERIAL_GET_COMMCONFIG, STATUS_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        UCHAR out[8] = {};
        ULONG returned = 0;
        EXPECT_EQ(wk::io_control(file, c.code, nullptr, 0, out, sizeof(out), &returned), c.expected)
            << std::hex << c.code;
        EXPECT_EQ(count_of(Record(pdo)->OutstandingCount), 0) << std::hex << c.code;
    }
}

TEST_F(RequestRouting, DeviceControlOnAPortThatIsNotRunningIsRefused) {
    PDEVICE_OBJECT pdo = AddStartedPort("COM7");
    wk::File *file = Open("\\\\.\\COM7");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(wk::pnp_query_stop(pdo), STATUS_SUCCESS);
    UCHAR out[8];
    ULONG returned = 1;
    EXPECT_EQ(wk::io_control(file, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, out, sizeof(out), &returned),
              STATUS_DELETE_PENDING);
    EXPECT_EQ(returned, 0u);
    // The query-stop passed down gives its count back once the lower driver has returned.
    EXPECT_TRUE(eventually([&] { return count_of(Record(pdo)->OutstandingCount) == 0; }));
}

TEST_F(RequestRouting, FileInformationSizes) {
    AddStartedPort("COM7");
    wk::File *file = Open("\\\\.\\COM7");
    ASSERT_NE(file, nullptr);
    struct {
        FILE_INFORMATION_CLASS info_class;
        ULONG length;
        NTSTATUS expected;
        ULONG returned;
    } queries[] = {
        {FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {FileStandardInformation, 24, STATUS_SUCCESS, 24},
        {FileStandardInformation, 40, STATUS_SUCCESS, 24},
        {FilePositionInformation, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {FilePositionInformation, 8, STATUS_SUCCESS, 8},
        {FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &q : queries) {
        UCHAR buffer[64];
        std::memset(buffer, 0xAA, sizeof(buffer));
        ULONG returned = 99;
        EXPECT_EQ(wk::io_query_information(file, q.info_class, buffer, q.length, &returned), q.expected)
            << q.info_class << "/" << q.length;
        EXPECT_EQ(returned, q.returned) << q.info_class << "/" << q.length;
        for (ULONG i = 0; i < q.returned; ++i)
            EXPECT_EQ(buffer[i], 0) << q.info_class << " byte " << i;
    }
    UCHAR eof[8] = {};
    EXPECT_EQ(wk::io_set_information(file, FileEndOfFileInformation, eof, sizeof(eof)), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_set_information(file, FileAllocationInformation, eof, sizeof(eof)), STATUS_SUCCESS);
    UCHAR basic[40] = {};
    EXPECT_EQ(wk::io_set_information(file, FileBasicInformation, basic, sizeof(basic)),
              STATUS_INVALID_PARAMETER);
}

TEST_F(RequestRouting, CreateIsRefusedWhileARemovalIsPending) {
    PDEVICE_OBJECT pdo = AddStartedPort("COM7");
    wk::File *file = Open("\\\\.\\COM7");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(wk::pnp_query_remove(pdo), STATUS_UNSUCCESSFUL); // a handle is open
    Close(file);
    EXPECT_EQ(wk::pnp_query_remove(pdo), STATUS_SUCCESS);
    Open("\\\\.\\COM7", STATUS_DELETE_PENDING);
    EXPECT_EQ(wk::pnp_cancel_remove(pdo), STATUS_SUCCESS);
    EXPECT_NE(Open("\\\\.\\COM7"), nullptr);
}

TEST_F(RequestRouting, PowerRequestsOvertakeQueuedRequestsAndKeepTheirOrder) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    PDEVICE_OBJECT top = Top(pdo);

    SentIrp *blocker = HoldDispatchThread(top);
    ASSERT_NE(blocker, nullptr);

    SentIrp *controls[3];
    for (SentIrp *&control : controls)
        control = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    POWER_STATE s0;
    s0.SystemState = PowerSystemWorking;
    clear_power_arrivals();
    SentIrp *first = send_power(top, IRP_MN_QUERY_POWER, SystemPowerState, s0);
    SentIrp *second = send_power(top, IRP_MN_SET_POWER, DevicePowerState, d0);
    EXPECT_EQ(first->dispatch_status, STATUS_PENDING);
    EXPECT_EQ(second->dispatch_status, STATUS_PENDING);
    EXPECT_EQ(count_of(Record(pdo)->OutstandingCount), 6);

    gate_open();
    for (SentIrp *sent : {blocker, first, second, controls[0], controls[1], controls[2]})
        ASSERT_TRUE(sent->wait(20000));

    // The system query also brings the device query the driver asks for; only the test's two
    // requests are ordered against the controls.
    std::vector<PowerArrival> arrivals;
    for (const PowerArrival &a : power_arrivals()) {
        if (!(a.minor == IRP_MN_QUERY_POWER && a.type == DevicePowerState))
            arrivals.push_back(a);
    }
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(arrivals[1].minor, IRP_MN_SET_POWER);
    EXPECT_LT(arrivals[1].sequence, controls[0]->sequence);
    EXPECT_LT(controls[0]->sequence, controls[1]->sequence);
    EXPECT_LT(controls[1]->sequence, controls[2]->sequence);
    for (SentIrp *control : controls)
        EXPECT_EQ(control->status, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(eventually([&] { return count_of(Record(pdo)->OutstandingCount) == 0; }));

    for (SentIrp *sent : {blocker, first, second, controls[0], controls[1], controls[2]})
        release(sent);
}

TEST_F(RequestRouting, RemovalWaitsBehindAnOutstandingRequest) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    SentIrp *wake = send_wait_wake(Top(pdo));
    ASSERT_TRUE(eventually([] { return parked_wait_wakes() == 1; }));
    EXPECT_EQ(count_of(Record(pdo)->OutstandingCount), 1);

    NTSTATUS removed = STATUS_PENDING;
    std::thread remover([&] { removed = wk::pnp_orderly_remove(pdo); });
    // The removal goes back to the tail of the queue while the wait-wake request is outstanding.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(wake->is_done());
    EXPECT_NE(Top(pdo), pdo); // still attached
    EXPECT_EQ(Record(pdo)->DeviceFlags & DF_REMOVED, 0);

    complete_parked_wait_wake(STATUS_CANCELLED);
    ASSERT_TRUE(wake->wait(20000));
    remover.join();
    EXPECT_EQ(removed, STATUS_SUCCESS);
    EXPECT_EQ(wake->status, STATUS_CANCELLED);
    EXPECT_EQ(Top(pdo), pdo);
    release(wake);
    wk::pnp_delete_pdo(pdo);
    pdos_.clear();
}

TEST_F(RequestRouting, CancelledQueuedRequestIsCompletedByTheInterruptServiceThread) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    ASSERT_NE(ext->ServiceThread, nullptr);

    SentIrp *blocker = HoldDispatchThread(top);
    ASSERT_NE(blocker, nullptr);
    SentIrp *queued = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    SentIrp *behind = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    EXPECT_EQ(queued->dispatch_status, STATUS_PENDING);

    EXPECT_TRUE(IoCancelIrp(queued->irp));
    // Completed while the dispatch thread is still held, so by the interrupt service thread.
    ASSERT_TRUE(queued->wait(20000));
    EXPECT_EQ(queued->status, STATUS_CANCELLED);
    EXPECT_EQ(queued->information, 0u);
    EXPECT_EQ(queued->completing_thread, ext->ServiceThread);
    EXPECT_FALSE(behind->is_done());
    EXPECT_EQ(count_of(ext->OutstandingCount), 2); // the blocker and the request behind

    gate_open();
    ASSERT_TRUE(behind->wait(20000));
    ASSERT_TRUE(blocker->wait(20000));
    EXPECT_EQ(behind->status, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(eventually([&] { return count_of(ext->OutstandingCount) == 0; }));
    for (SentIrp *sent : {blocker, queued, behind})
        release(sent);
}

TEST_F(RequestRouting, CloseStopsTheInterruptServiceAsABarrierAndLeavesItRunning) {
    PDEVICE_OBJECT pdo = AddStartedPort("COM7");
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    PVOID service = ext->ServiceThread;
    ASSERT_NE(service, nullptr);
    wk::File *file = Open("\\\\.\\COM7");
    ASSERT_NE(file, nullptr);
    Close(file);
    EXPECT_EQ(ext->ServiceThread, service);
    EXPECT_EQ(wk::system_threads_running(driver_), 3); // reaper, dispatch, interrupt service
}

TEST_F(RequestRouting, WaitMaskCodesBypassTheBusyQueueAndPurgeIsFlaggedBeforeQueueing) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);

    SentIrp *blocker = HoldDispatchThread(top);
    ASSERT_NE(blocker, nullptr);
    EXPECT_EQ(queued_requests(ext), 0u);

    SentIrp *set_mask = send_device_control(top, IOCTL_SERIAL_SET_WAIT_MASK, 0);
    SentIrp *wait = send_device_control(top, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    EXPECT_EQ(queued_requests(ext), 0u); // handled in the caller's context

    EXPECT_EQ(InterlockedCompareExchange(&ext->PurgePending, 0, 0), 0);
    SentIrp *purge = send_device_control(top, IOCTL_SERIAL_PURGE, 0);
    EXPECT_EQ(purge->dispatch_status, STATUS_PENDING);
    EXPECT_EQ(queued_requests(ext), 1u);
    EXPECT_EQ(InterlockedCompareExchange(&ext->PurgePending, 0, 0), 1); // already visible to reads

    // The mask request without its input is refused at once; the wait stays parked meanwhile.
    ASSERT_TRUE(set_mask->is_done());
    EXPECT_EQ(set_mask->status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(wait->dispatch_status, STATUS_PENDING);
    EXPECT_FALSE(wait->is_done());

    gate_open();
    for (SentIrp *sent : {blocker, purge})
        ASSERT_TRUE(sent->wait(20000));
    IoCancelIrp(wait->irp);
    ASSERT_TRUE(wait->wait(20000));
    EXPECT_EQ(wait->status, STATUS_CANCELLED);
    EXPECT_TRUE(eventually([&] { return count_of(ext->OutstandingCount) == 0; }));
    for (SentIrp *sent : {blocker, set_mask, wait, purge})
        release(sent);
}

TEST_F(RequestRouting, RequestsQueuedBehindTheRemovalAreFinishedBeforeItWaits) {
    // The removal waits for every remove-lock reference; one held by a request queued behind it
    // would never go, since the thread that would handle it is the one removing.
    wk::set_remove_lock_wait_limit(3000);
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    PDEVICE_OBJECT top = Top(pdo);
    SentIrp *blocker = HoldDispatchThread(top);
    ASSERT_NE(blocker, nullptr);
    SentIrp *query = send_pnp(top, IRP_MN_QUERY_REMOVE_DEVICE);
    SentIrp *remove = send_pnp(top, IRP_MN_REMOVE_DEVICE);
    SentIrp *create = send_create(top); // behind the removal: counted in OpenCount only
    EXPECT_EQ(queued_requests(Record(pdo)), 3u);
    gate_open();

    // A removal stuck on the create's reference shows as remove-lock-held-at-removal at teardown.
    for (SentIrp *sent : {blocker, query, remove, create})
        ASSERT_TRUE(sent->wait(20000));
    EXPECT_EQ(query->status, STATUS_SUCCESS);
    EXPECT_EQ(remove->status, STATUS_SUCCESS);
    EXPECT_EQ(create->status, STATUS_CANCELLED);
    EXPECT_LT(create->sequence, remove->sequence);
    EXPECT_EQ(Top(pdo), pdo); // the port's device object is gone
    for (SentIrp *sent : {blocker, query, remove, create})
        release(sent);
    wk::set_remove_lock_wait_limit(10000);
}

TEST_F(RequestRouting, RequestEnteredAtDispatchLevelIsQueuedAndHandled) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    SentIrp *control = send_device_control(Top(pdo), IOCTL_SERIAL_GET_COMMCONFIG, 8);
    KeLowerIrql(old);
    EXPECT_EQ(control->dispatch_status, STATUS_PENDING);
    ASSERT_TRUE(control->wait(20000));
    EXPECT_EQ(control->status, STATUS_NOT_SUPPORTED);
    release(control);
}

TEST_F(RequestRouting, PowerRequestsAreRefusedAfterSurpriseRemovalAndPassedDownWhileNotStarted) {
    gate_bus_ = load_gate_bus();
    PDEVICE_OBJECT pdo = MakePdo("COM7", gate_bus_);
    ASSERT_EQ(Add(pdo), STATUS_SUCCESS);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;

    clear_power_arrivals();
    SentIrp *early = send_power(Top(pdo), IRP_MN_SET_POWER, DevicePowerState, d0);
    ASSERT_TRUE(early->wait(20000));
    EXPECT_EQ(early->status, STATUS_SUCCESS);
    EXPECT_EQ(power_arrivals().size(), 1u); // straight down, not queued
    EXPECT_EQ(count_of(Record(pdo)->OutstandingCount), 0);

    ASSERT_EQ(wk::pnp_start(pdo), STATUS_SUCCESS);
    ASSERT_EQ(wk::pnp_surprise_removal(pdo), STATUS_SUCCESS);
    clear_power_arrivals();
    SentIrp *late = send_power(Top(pdo), IRP_MN_SET_POWER, DevicePowerState, d0);
    ASSERT_TRUE(late->wait(20000));
    EXPECT_EQ(late->status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(power_arrivals().empty());
    release(early);
    release(late);
}

TEST_F(RequestRouting, CancelledCreateGivesBackItsOpenCountNotTheOutstandingCount) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);

    SentIrp *blocker = HoldDispatchThread(top);
    ASSERT_NE(blocker, nullptr);
    SentIrp *create = send_create(top);
    EXPECT_EQ(count_of(ext->OpenCount), 1);
    EXPECT_EQ(count_of(ext->OutstandingCount), 1);

    EXPECT_TRUE(IoCancelIrp(create->irp));
    ASSERT_TRUE(create->wait(20000));
    EXPECT_EQ(create->status, STATUS_CANCELLED);
    EXPECT_EQ(create->completing_thread, ext->ServiceThread);
    EXPECT_EQ(count_of(ext->OpenCount), 0);
    EXPECT_EQ(count_of(ext->OutstandingCount), 1);
    EXPECT_EQ(ext->PortOpen, 0);

    gate_open();
    ASSERT_TRUE(blocker->wait(20000));
    release(blocker);
    release(create);
}

// Sets what the power code records around a power-down, under the lock the dispatch thread reads
// it under.
void set_powered_down(PVCOM_DEVICE_EXTENSION ext, bool down) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->QueueLock, &irql);
    ext->Suspended = down ? 1 : 0;
    ext->DevicePowerState = down ? PowerDeviceD3 : PowerDeviceD0;
    KeReleaseSpinLock(&ext->QueueLock, irql);
}

TEST_F(RequestRouting, CreateWaitsWhilePoweredDownAndRequestsBehindItWaitWithIt) {
    PDEVICE_OBJECT pdo = GateBusPort("COM7");
    PDEVICE_OBJECT top = Top(pdo);
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    set_powered_down(ext, true);

    SentIrp *before = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    ASSERT_TRUE(before->wait(20000)); // needs no power: answered while powered down
    FILE_OBJECT handle{};             // create and close of one handle share it
    SentIrp *create = send_create(top, &handle);
    ASSERT_TRUE(eventually([&] { return queued_requests(ext) == 1; }));
    SentIrp *after = send_device_control(top, IOCTL_SERIAL_GET_COMMCONFIG, 8);
    ASSERT_TRUE(eventually([&] { return queued_requests(ext) == 2; }));
    // Both stay queued across the queue's polls (200 ms apart) while the power stays down.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(create->is_done());
    EXPECT_FALSE(after->is_done());
    EXPECT_EQ(queued_requests(ext), 2u);

    // Back in D0: the queue is looked at again within its 200 ms poll, without a new request.
    set_powered_down(ext, false);
    ASSERT_TRUE(create->wait(20000));
    ASSERT_TRUE(after->wait(20000));
    EXPECT_EQ(create->status, STATUS_SUCCESS);
    EXPECT_LT(create->sequence, after->sequence);
    EXPECT_EQ(after->status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ext->PortOpen, 1);

    // The handle of this create is closed by hand: no application owns it.
    SentIrp *close = send_plain(top, IRP_MJ_CLOSE, &handle);
    ASSERT_TRUE(close->wait(20000));
    EXPECT_EQ(close->status, STATUS_SUCCESS);
    EXPECT_EQ(count_of(ext->OpenCount), 0);
    for (SentIrp *sent : {before, create, after, close})
        release(sent);
}

} // namespace
} // namespace vcomtest
