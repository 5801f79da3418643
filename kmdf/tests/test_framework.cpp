// The framework's guarantees to a driver: serialization of its callbacks under load, the PnP and
// power sequence with power-managed queues stopping and resuming, and cancelable requests racing
// their cancellation without being completed twice.
#include "fx_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

TEST_F(FxTest, SerializedCallbacksNeverOverlapUnderLoad) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                ULONG returned = 0;
                ULONG code = (i % 3 == 0 && t % 2 == 0) ? IOCTL_FXT_RELEASE : IOCTL_FXT_PING;
                if (i % 5 == 0) {
                    wk::AsyncIo *parked = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
                    if (i % 10 == 0) {
                        wk::io_cancel(parked);
                    }
                    wk::io_release(parked);
                }
                if (wk::io_control(file, code, nullptr, 0, nullptr, 0, &returned) != STATUS_SUCCESS) {
                    failures++;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, IOCTL_FXT_RELEASE, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
    wk::drain_deferred_work();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(fxt_stat(g_Fxt.Stats.TimerTicks), 0); // the timer ran among the queue callbacks and the DPC
    EXPECT_GT(fxt_stat(g_Fxt.Stats.DpcRuns), 0);
    EXPECT_GT(fxt_stat(g_Fxt.Stats.Serialized), 1800);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Overlaps), 0);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST_F(FxTest, PowerSequenceStopsAndResumesQueues) {
    start_root_device();
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Prepare), 1);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.D0Entry), 1);
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.FileCreates), 1);
    wk::AsyncIo *parked = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    EXPECT_FALSE(wk::io_wait(parked, 50));

    // System sleep: EvtIoStop for the request the driver holds, then D0 exit.
    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.IoStop), 1);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.D0Exit), 1);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.LastD0ExitTarget), WdfPowerDeviceD3);
    // A request arriving in low power waits in its power-managed queue.
    wk::AsyncIo *ping = wk::io_control_async(file, IOCTL_FXT_PING, nullptr, 0, 0);
    EXPECT_FALSE(wk::io_wait(ping, 100));

    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.D0Entry), 2);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.IoResume), 1);
    EXPECT_TRUE(wk::io_wait(ping, 2000));
    EXPECT_EQ(wk::io_status(ping), STATUS_SUCCESS);

    // The resumed request is cancelable again: cancelling it reaches the driver's callback.
    EXPECT_TRUE(wk::io_cancel(parked));
    EXPECT_TRUE(wk::io_wait(parked, 2000));
    EXPECT_EQ(wk::io_status(parked), STATUS_CANCELLED);
    wk::io_release(parked);
    wk::io_release(ping);

    // Query-remove is refused while the driver pins the device... not pinned here: it succeeds.
    EXPECT_EQ(wk::pnp_query_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.FileCloses), 1);
    remove_device();
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.D0Exit), 2);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.LastD0ExitTarget), WdfPowerDeviceD3Final);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Release), 1);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.DeviceCleanups), 1);
}

TEST_F(FxTest, CancelableRequestsRacingCancellationCompleteOnce) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    const int rounds = 200;
    for (int round = 0; round < rounds; round++) {
        std::vector<wk::AsyncIo *> parked;
        for (int i = 0; i < 4; i++) {
            parked.push_back(wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0));
        }
        std::thread canceller([&] {
            for (auto *io : parked) {
                wk::io_cancel(io);
            }
        });
        ULONG returned = 0;
        wk::io_control(file, IOCTL_FXT_RELEASE, nullptr, 0, nullptr, 0, &returned);
        canceller.join();
        for (auto *io : parked) {
            ASSERT_TRUE(wk::io_wait(io, 5000));
            NTSTATUS status = wk::io_status(io);
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
            wk::io_release(io);
        }
    }
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Cancels) + fxt_stat(g_Fxt.Stats.Completed), rounds * 4);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST_F(FxTest, ManualQueueHoldsForwardedReadsUntilRetrievedOrCancelled) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *first = wk::io_read_async(file, 10);
    wk::AsyncIo *second = wk::io_read_async(file, 4);
    EXPECT_FALSE(wk::io_wait(first, 20)); // forwarded to the manual queue, waiting there

    // Cancelled while waiting in a queue: EvtIoCanceledOnQueue completes it.
    EXPECT_TRUE(wk::io_cancel(second));
    ASSERT_TRUE(wk::io_wait(second, 2000));
    EXPECT_EQ(wk::io_status(second), STATUS_CANCELLED);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.CanceledOnQueue), 1);

    ULONG returned = 0;
    ASSERT_EQ(wk::io_control(file, IOCTL_FXT_SERVE_READS, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(first, 2000));
    EXPECT_EQ(wk::io_status(first), STATUS_SUCCESS);
    ASSERT_EQ(wk::io_information(first), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(wk::io_data(first)), 10), "RRRRRRRRRR");

    // A zero-length read never reaches the driver.
    ULONG transferred = 1;
    EXPECT_EQ(wk::io_read(file, nullptr, 0, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(transferred, 0u);

    // Reads still queued when the handle closes are cancelled by its cleanup.
    wk::AsyncIo *third = wk::io_read_async(file, 4);
    EXPECT_FALSE(wk::io_wait(third, 20));
    wk::io_release(first);
    wk::io_release(second);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(third, 2000));
    EXPECT_EQ(wk::io_status(third), STATUS_CANCELLED);
    wk::io_release(third);
}
