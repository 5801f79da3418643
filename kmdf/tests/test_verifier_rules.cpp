// Every rule check fires on a deliberately broken driver; the correct one stays quiet (the
// fixture checks that for every other test).
#include "fx_fixture.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

WDFREQUEST wait_parked() {
    for (int i = 0; i < 2000; i++) {
        WDFREQUEST request = (WDFREQUEST)InterlockedCompareExchangePointer(
            (PVOID volatile *)&g_Fxt.LastParked, nullptr, nullptr);
        if (request != nullptr) {
            return request;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

} // namespace

struct RuleCase {
    FXT_FAULT fault;
    FX_VERIFIER_RULE rule;
    ULONG code;  // the request that breaks the rule
    bool cancel; // the test cancels the request before releasing it
};

class FxRuleTest : public FxTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(FxRuleTest, BrokenDriverIsCaught) {
    const RuleCase &c = GetParam();
    expect_clean_ = false;
    g_Fxt.Fault = c.fault;
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *io = wk::io_control_async(file, c.code, nullptr, 0, 0);
    if (c.cancel) {
        wk::io_cancel(io);
        ULONG returned = 0;
        wk::io_control(file, IOCTL_FXT_RELEASE, nullptr, 0, nullptr, 0, &returned);
    }
    wk::io_wait(io, 200);
    for (int i = 0; i < 2000 && fxt_stat(g_Fxt.Stats.TimerTicks) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the periodic timer has run
    }
    wk::drain_deferred_work();
    if (c.rule == FxRuleRequestLeakedAtRemoval) {
        remove_device(); // the leak shows at removal, which gives the request back cancelled
        EXPECT_TRUE(wk::io_wait(io, 1000));
        EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
    }
    EXPECT_GE(FxVerifierCount(c.rule), 1u)
        << FxVerifierRuleName(c.rule) << "; last: " << FxVerifierLastText();
    // Removal takes back what a broken driver still holds; the handle closes after it.
    remove_device();
    wk::io_release(io);
    wk::io_close(file);
    wk::clear_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FxRuleTest,
    ::testing::Values(
        RuleCase{FxtFaultDoubleCompletion, FxRuleDoubleCompletion, IOCTL_FXT_PING, false},
        RuleCase{FxtFaultCompleteCancelable, FxRuleCompleteWhileCancelable, IOCTL_FXT_PARK, false},
        RuleCase{FxtFaultLeakAtRemoval, FxRuleRequestLeakedAtRemoval, IOCTL_FXT_PARK, false},
        RuleCase{FxtFaultPassiveAtDispatch, FxRulePassiveCallAtDispatch, IOCTL_FXT_PING, false}),
    [](const ::testing::TestParamInfo<RuleCase> &info) {
        std::string name = FxVerifierRuleName(info.param.rule);
        for (auto &ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

// A removal as the framework runs it: the queues are held first (EvtIoStop with the suspend flag,
// acknowledged), then D0 exit, then release-hardware, and only then the purge; a request parked
// cancelable goes back at release-hardware, so the purge finds nothing left to stop.
TEST_F(FxTest, RemovalHoldsTheQueuesThenLeavesD0ThenReleasesThenPurges) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *parked = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    ASSERT_NE(wait_parked(), nullptr);
    remove_device();
    ASSERT_TRUE(wk::io_wait(parked, 2000));
    EXPECT_EQ(wk::io_status(parked), STATUS_CANCELLED);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.SuspendsAtD0Exit), 1);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.PurgesAtD0Exit), 0);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.PurgesAtRelease), 0);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.IoStopPurges), 0);
    wk::io_release(parked);
    wk::io_close(file);
}

// The purge waits until the driver has completed or acknowledged each request it still holds:
// one whose purge-time EvtIoStop leaves it be (this driver only cancels sent requests there)
// would hang the framework's removal, and is reported.
TEST_F(FxTest, APurgeTimeStopThatLeavesItsRequestBeIsReported) {
    expect_clean_ = false;
    g_Fxt.Fault = FxtFaultLeakAtRemoval; // parked, never completed, not given back at release
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *kept = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    EXPECT_FALSE(wk::io_wait(kept, 50));
    remove_device();
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.IoStopPurges), 1);
    EXPECT_GE(FxVerifierCount(FxRuleStopNotAcknowledged), 1u) << FxVerifierLastText();
    ASSERT_TRUE(wk::io_wait(kept, 1000)); // then taken back at removal
    wk::io_release(kept);
    wk::io_close(file);
    wk::clear_violations();
}

// A D0 exit that fails: the framework fails the device on the platform, reported here.
TEST_F(FxTest, AFailedD0ExitIsReported) {
    expect_clean_ = false;
    g_Fxt.Fault = FxtFaultFailD0Exit;
    start_root_device();
    EXPECT_EQ(FxVerifierCount(FxRulePowerDownFailed), 0u);
    ASSERT_EQ(wk::power_set_system(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(FxVerifierCount(FxRulePowerDownFailed), 1u) << FxVerifierLastText();
    g_Fxt.Fault = FxtFaultNone;
    ASSERT_EQ(wk::power_set_system(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    FxVerifierReset();
}

TEST_F(FxTest, PassiveOperationInSerializedCallbackIsCaught) {
    expect_clean_ = false;
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, IOCTL_FXT_REGISTRY, nullptr, 0, nullptr, 0, &returned),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(FxVerifierCount(FxRulePassiveCallAtDispatch), 1u);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

// Completing a request whose unmarking reported cancellation, before its cancel callback has run,
// is caught; once the callback has returned without completing it (it handed it on), completing
// it once is correct. The test plays the driver's code that holds the device's lock.
TEST_F(FxTest, CompletionWhileTheCancelCallbackIsDueIsCaughtAndAfterItReturnedIsCorrect) {
    g_Fxt.Fault = FxtCancelHandsOn;
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *io = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    WDFREQUEST request = wait_parked();
    ASSERT_NE(request, nullptr);

    WdfObjectAcquireLock(g_Fxt.Device);
    std::thread canceller([io] { wk::io_cancel(io); }); // its callback waits for the lock
    while (!WdfRequestIsCanceled(request)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(WdfRequestUnmarkCancelable(request), STATUS_CANCELLED);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(FxVerifierCount(FxRuleCompleteOwnedByCancel), 1u) << FxVerifierLastText();
    WdfObjectReleaseLock(g_Fxt.Device);
    canceller.join();
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Cancels), 1);
    EXPECT_FALSE(wk::io_done(io)); // the callback kept it

    WdfRequestComplete(request, STATUS_CANCELLED);
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
    EXPECT_EQ(FxVerifierCount(FxRuleNone), 1u) << "only the early completion is a breach";
    FxVerifierReset();
    wk::io_release(io);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

// A completion reaches the request's sender at once, as the framework completes it, also while the
// driver holds the device's lock. The test plays the driver's code that holds it.
TEST_F(FxTest, ACompletionUnderTheDevicesLockReachesTheSenderAtOnce) {
    g_Fxt.Fault = FxtCancelHandsOn; // the cancel callback keeps the request for the driver
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *io = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    WDFREQUEST request = wait_parked();
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(wk::io_cancel(io));
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Cancels), 1);
    WdfObjectAcquireLock(g_Fxt.Device);
    WdfRequestComplete(request, STATUS_CANCELLED);
    EXPECT_TRUE(wk::io_done(io)) << "held back until the lock is released";
    WdfObjectReleaseLock(g_Fxt.Device);
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
    wk::io_release(io);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

// A cancel callback that keeps the request hands it on; the driver's later completion is clean.
TEST_F(FxTest, CancelCallbackMayKeepTheRequestForALaterCompletion) {
    g_Fxt.Fault = FxtCancelHandsOn;
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *io = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    ASSERT_NE(wait_parked(), nullptr);
    EXPECT_TRUE(wk::io_cancel(io));
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Cancels), 1);
    EXPECT_FALSE(wk::io_done(io));
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, IOCTL_FXT_RELEASE, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_SUCCESS);
    wk::io_release(io);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

// EvtIoCanceledOnQueue hears of a request cancelled in a queue only when the driver had it
// before (forwarded it there); the framework sets no status on it first, so the driver completes
// it with STATUS_CANCELLED itself (a driver that completes with the request's status reports
// success). One the driver never saw (waiting in a power-stopped queue) is completed by the
// framework.
TEST_F(FxTest, CanceledOnQueueOnlyForRequestsTheDriverForwarded) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    UCHAR buffer[8];
    wk::AsyncIo *forwarded = wk::io_read_async(file, sizeof(buffer)); // in the manual queue now
    EXPECT_FALSE(wk::io_done(forwarded));
    EXPECT_TRUE(wk::io_cancel(forwarded));
    ASSERT_TRUE(wk::io_wait(forwarded, 2000));
    EXPECT_EQ(wk::io_status(forwarded), STATUS_CANCELLED);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.CanceledOnQueue), 1);
    EXPECT_NE(fxt_stat(g_Fxt.Stats.CanceledOnQueueStatus), (LONG)STATUS_CANCELLED);
    wk::io_release(forwarded);

    ASSERT_EQ(wk::power_set_system(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    wk::AsyncIo *waiting = wk::io_read_async(file, sizeof(buffer));
    EXPECT_FALSE(wk::io_done(waiting));
    EXPECT_TRUE(wk::io_cancel(waiting));
    ASSERT_TRUE(wk::io_wait(waiting, 2000));
    EXPECT_EQ(wk::io_status(waiting), STATUS_CANCELLED);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.CanceledOnQueue), 1);
    wk::io_release(waiting);
    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}
