// Execution services of the stand-in: waits with real time-outs, events, system threads, timers
// and DPCs, work items.
#include "winkernel/testing.h"

#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Execution : public wk::KernelTest {};

TEST_F(Execution, RelativeTimeOutReallyWaitsAndEnds) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = relative_ms(60);
    auto start = Clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    long long waited = elapsed_ms(start);
    EXPECT_GE(waited, 60);
    EXPECT_LT(waited, 2000);

    // An absolute time already past is a poll.
    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    past.QuadPart -= 10000000;
    start = Clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    EXPECT_LT(elapsed_ms(start), 50);
}

TEST_F(Execution, SynchronizationEventsReleaseOneWaitNotificationEventsStaySignalled) {
    KEVENT sync_event;
    KEVENT notification;
    KeInitializeEvent(&sync_event, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notification, NotificationEvent, TRUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&sync_event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&sync_event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

TEST_F(Execution, WaitAnyReportsTheFirstSignalledObjectAndWaitAllNeedsEvery) {
    KEVENT events[5];
    PVOID objects[5];
    KWAIT_BLOCK blocks[5];
    for (int i = 0; i < 5; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    KeSetEvent(&events[3], IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout = relative_ms(1000);
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks),
              STATUS_WAIT_0 + 3);
    LARGE_INTEGER short_timeout = relative_ms(20);
    EXPECT_EQ(
        KeWaitForMultipleObjects(5, objects, WaitAll, Executive, KernelMode, FALSE, &short_timeout, blocks),
        STATUS_TIMEOUT);
    for (int i = 0; i < 5; ++i) {
        KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
    }
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, blocks),
              STATUS_WAIT_0);
}

TEST_F(Execution, MoreThanThreeObjectsNeedWaitBlocks) {
    wk::set_violation_echo(false);
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr);
    EXPECT_TRUE(wk::has_violation("wait-blocks-missing"));
    wk::clear_violations();
    wk::set_violation_echo(true);
}

struct ThreadProbe {
    KEVENT go;
    std::atomic<int> irql{-1};
    std::atomic<int> mode{-1};
    std::atomic<bool> after_terminate{false};
};

void terminate_here() {
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void terminate_one_deeper(ThreadProbe *probe) {
    terminate_here();
    probe->after_terminate = true; // never reached
}

void terminate_deep(ThreadProbe *probe) {
    terminate_one_deeper(probe);
    probe->after_terminate = true; // never reached
}

VOID NTAPI probe_thread(PVOID context) {
    auto *probe = static_cast<ThreadProbe *>(context);
    probe->irql = KeGetCurrentIrql();
    probe->mode = ExGetPreviousMode();
    KeWaitForSingleObject(&probe->go, Executive, KernelMode, FALSE, nullptr);
    terminate_deep(probe);
}

TEST_F(Execution, SystemThreadsAreWaitableAndEndFromAnyDepth) {
    ThreadProbe probe;
    KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, probe_thread, &probe),
        STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    KPRIORITY old = KeSetPriorityThread(static_cast<PKTHREAD>(thread), 24);
    EXPECT_EQ(old, 8);
    EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(thread)), 24);
    LARGE_INTEGER timeout = relative_ms(200);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    KeSetEvent(&probe.go, IO_NO_INCREMENT, FALSE);
    timeout = relative_ms(5000);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    ObDereferenceObject(thread);
    EXPECT_EQ(probe.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(probe.mode.load(), KernelMode);
    EXPECT_FALSE(probe.after_terminate.load());
    EXPECT_EQ(wk::system_threads_running(), 0);
}

struct DpcProbe {
    KTIMER timer;
    KDPC dpc;
    KEVENT ran;
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    std::atomic<PKTHREAD> thread{nullptr};
};

VOID NTAPI probe_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *probe = static_cast<DpcProbe *>(context);
    probe->irql = KeGetCurrentIrql();
    probe->thread = KeGetCurrentThread();
    probe->runs++;
    KeSetEvent(&probe->ran, IO_NO_INCREMENT, FALSE);
}

TEST_F(Execution, TimerDpcsRunAtDispatchLevelOnTheDpcThread) {
    DpcProbe probe;
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(&probe.dpc, probe_dpc, &probe);
    KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
    auto start = Clock::now();
    EXPECT_FALSE(KeSetTimer(&probe.timer, relative_ms(40), &probe.dpc));
    EXPECT_FALSE(KeReadStateTimer(&probe.timer));
    LARGE_INTEGER timeout = relative_ms(5000);
    ASSERT_EQ(KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_GE(elapsed_ms(start), 40);
    EXPECT_TRUE(KeReadStateTimer(&probe.timer));
    EXPECT_EQ(probe.irql.load(), DISPATCH_LEVEL);
    EXPECT_NE(probe.thread.load(), KeGetCurrentThread());
    EXPECT_EQ(probe.runs.load(), 1);
    // The timer itself is waitable once it expired.
    EXPECT_EQ(KeWaitForSingleObject(&probe.timer, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
}

TEST_F(Execution, CancelledTimersDoNotFireAndResettingReportsTheEarlierSetting) {
    DpcProbe probe;
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(&probe.dpc, probe_dpc, &probe);
    KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
    EXPECT_FALSE(KeSetTimer(&probe.timer, relative_ms(50), &probe.dpc));
    EXPECT_TRUE(KeSetTimer(&probe.timer, relative_ms(50), &probe.dpc));
    EXPECT_TRUE(KeCancelTimer(&probe.timer));
    EXPECT_FALSE(KeCancelTimer(&probe.timer));
    LARGE_INTEGER timeout = relative_ms(150);
    EXPECT_EQ(KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(probe.runs.load(), 0);

    // A periodic timer keeps firing until cancelled.
    KeSetTimerEx(&probe.timer, relative_ms(5), 5, &probe.dpc);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (probe.runs.load() < 3 && Clock::now() < until) {
        LARGE_INTEGER pause = relative_ms(5);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    KeCancelTimer(&probe.timer);
    KeFlushQueuedDpcs();
    EXPECT_GE(probe.runs.load(), 3);
}

// The timer thread sleeps until the earliest timer set; one set to fall due sooner, whether another
// timer or the same one set again, must still fire at its own time rather than at the later one.
TEST_F(Execution, ATimerSetToFallDueSoonerThanTheOneSetFiresAtItsOwnTime) {
    for (bool same_timer : {false, true}) {
        SCOPED_TRACE(same_timer ? "the same timer set again" : "another timer");
        DpcProbe late;
        DpcProbe soon;
        DpcProbe first;
        for (DpcProbe *probe : {&late, &soon, &first}) {
            KeInitializeTimer(&probe->timer);
            KeInitializeDpc(&probe->dpc, probe_dpc, probe);
            KeInitializeEvent(&probe->ran, NotificationEvent, FALSE);
        }
        KeSetTimer(&late.timer, relative_ms(60000), &late.dpc);
        // Once a timer has fired, the timer thread goes on to sleep for the late one.
        KeSetTimer(&first.timer, relative_ms(1), &first.dpc);
        LARGE_INTEGER timeout = relative_ms(10000);
        ASSERT_EQ(KeWaitForSingleObject(&first.ran, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
        DpcProbe &fired = same_timer ? late : soon;
        KeSetTimer(&fired.timer, relative_ms(20), &fired.dpc);
        EXPECT_EQ(KeWaitForSingleObject(&fired.ran, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
        EXPECT_EQ(fired.runs.load(), 1);
        KeCancelTimer(&late.timer);
        KeCancelTimer(&soon.timer);
        KeFlushQueuedDpcs();
    }
}

TEST_F(Execution, FreeingPoolThatHoldsASetTimerIsReported) {
    wk::set_violation_echo(false);
    auto *timer =
        static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), wk::pool_tag("Tmr1")));
    KeInitializeTimer(timer);
    KeSetTimer(timer, relative_ms(10000), nullptr);
    ExFreePoolWithTag(timer, wk::pool_tag("Tmr1"));
    EXPECT_TRUE(wk::has_violation("timer-freed-while-set"));
    wk::clear_violations();
    wk::set_violation_echo(true);
}

struct WorkProbe {
    PIO_WORKITEM item;
    KEVENT done;
    std::atomic<int> irql{-1};
    PDEVICE_OBJECT device = nullptr;
};

TEST_F(Execution, WorkItemsRunAtPassiveLevelWithTheirDevice) {
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, wk::PdoDescription());
    ASSERT_NE(pdo, nullptr);
    WorkProbe probe;
    KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
    probe.item = IoAllocateWorkItem(pdo);
    ASSERT_NE(probe.item, nullptr);
    KIRQL old = KeRaiseIrqlToDpcLevel(); // queued from DISPATCH_LEVEL, as a DPC would
    IoQueueWorkItem(
        probe.item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto *p = static_cast<WorkProbe *>(context);
            p->irql = KeGetCurrentIrql();
            p->device = device;
            IoFreeWorkItem(p->item); // allowed inside the routine
            KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &probe);
    KeLowerIrql(old);
    LARGE_INTEGER timeout = relative_ms(5000);
    ASSERT_EQ(KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(probe.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(probe.device, pdo);
    ASSERT_TRUE(wk::drain_deferred_work());
    wk::pnp_delete_pdo(pdo);
}

} // namespace
