// Deferred execution: the DPC queue served by one DPC thread at DISPATCH_LEVEL, the timer queue
// served by a timer thread with real deadlines, and system worker threads running work items
// (and the kernel's own deferred jobs) at PASSIVE_LEVEL.
#include "internal.h"

#include <chrono>
#include <deque>

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
    PDRIVER_OBJECT driver;
};

namespace wk::internal {
namespace {

using Clock = std::chrono::steady_clock;

// ---- DPCs ----

struct DpcService {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<PKDPC> queue;
    int running = 0;
    bool started = false;
};
DpcService &dpcs() {
    // Never destroyed: its thread waits on it until the process ends.
    static DpcService *service = new DpcService();
    return *service;
}

// Runs the DPC at the head of the queue; the service lock is held on entry and on return, and
// this thread counts as running one.
void run_one_dpc(DpcService &s, std::unique_lock<std::mutex> &lock) {
    PKDPC dpc = s.queue.front();
    s.queue.pop_front();
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID ctx = dpc->DeferredContext;
    PVOID a1 = dpc->SystemArgument1;
    PVOID a2 = dpc->SystemArgument2;
    PDRIVER_OBJECT owner = static_cast<PDRIVER_OBJECT>(dpc->WkOwner);
    bool threaded = dpc->Type == 24;
    dpc->DpcData = nullptr;
    lock.unlock();
    KIRQL level = threaded ? PASSIVE_LEVEL : DISPATCH_LEVEL;
    context().irql = level;
    {
        DriverScope scope(owner);
        routine(dpc, ctx, a1, a2);
    }
    if (context().irql != level || !context().held_locks.empty()) {
        violation("dpc-returned-changed-state", nullptr, "DPC",
                  "a DPC routine of %s returned at %s holding %zu spin lock(s)", driver_label(owner).c_str(),
                  irql_name(context().irql), context().held_locks.size());
        context().held_locks.clear();
    }
    lock.lock();
}

void dpc_thread_body() {
    DpcService &s = dpcs();
    context().name = "DPC thread";
    context().runs_dpcs = false;
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        // One DPC at a time, whichever thread runs it.
        s.wake.wait(lock, [&] { return !s.queue.empty() && s.running == 0; });
        s.running++;
        run_one_dpc(s, lock);
        context().irql = PASSIVE_LEVEL;
        s.running--;
        if (s.queue.empty() && s.running == 0) {
            s.idle.notify_all();
        }
    }
}

void ensure_dpc_thread() {
    DpcService &s = dpcs();
    if (!s.started) {
        s.started = true;
        start_service_thread("DPC thread", dpc_thread_body);
    }
}

// ---- Timers ----

struct TimerService {
    std::mutex lock;
    std::condition_variable wake;
    std::multimap<Clock::time_point, PKTIMER> queue;
    std::map<PKTIMER, std::multimap<Clock::time_point, PKTIMER>::iterator> where;
    // The instant the timer thread sleeps until (max: until woken); min while it is awake and
    // will look at the queue again before it sleeps. A timer set to fall due later than this
    // needs no wake-up: on the platform setting a timer switches to no thread.
    Clock::time_point sleeping_until = Clock::time_point::min();
    bool started = false;
};
TimerService &timers() {
    // Never destroyed: its thread waits on it until the process ends.
    static TimerService *service = new TimerService();
    return *service;
}

Clock::time_point due_of(LARGE_INTEGER due) {
    auto now = Clock::now();
    if (due.QuadPart < 0) {
        return now + std::chrono::nanoseconds(-due.QuadPart * 100);
    }
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    LONGLONG delta = due.QuadPart - system.QuadPart;
    return now + std::chrono::nanoseconds(delta > 0 ? delta * 100 : 0);
}

void timer_thread_body() {
    TimerService &t = timers();
    context().name = "timer thread";
    context().runs_dpcs = false; // it holds its queue's lock while it queues a timer's DPC
    std::unique_lock<std::mutex> lock(t.lock);
    for (;;) {
        if (t.queue.empty()) {
            t.sleeping_until = Clock::time_point::max();
            t.wake.wait(lock);
            t.sleeping_until = Clock::time_point::min();
            continue;
        }
        auto first = t.queue.begin();
        Clock::time_point due = first->first; // the entry may be cancelled while we sleep
        if (due > Clock::now()) {
            t.sleeping_until = due;
            t.wake.wait_until(lock, due);
            t.sleeping_until = Clock::time_point::min();
            continue;
        }
        PKTIMER timer = first->second;
        t.queue.erase(first);
        t.where.erase(timer);
        {
            WakeBatch wakes;
            std::lock_guard<std::mutex> dispatcher(dispatcher_lock());
            timer->Header.Inserted = 0;
            timer->Header.SignalState = 1;
            wake_waiters_locked(&timer->Header, wakes);
        }
        if (timer->Period > 0) {
            auto next = Clock::now() + std::chrono::milliseconds(timer->Period);
            t.where[timer] = t.queue.emplace(next, timer);
            timer->Header.Inserted = 1;
        }
        if (timer->Dpc != nullptr) {
            KeInsertQueueDpc(timer->Dpc, nullptr, nullptr);
        }
    }
}

void ensure_timer_thread() {
    TimerService &t = timers();
    if (!t.started) {
        t.started = true;
        start_service_thread("timer thread", timer_thread_body);
    }
}

// ---- Work items and the kernel's deferred jobs ----

struct WorkEntry {
    PIO_WORKITEM item = nullptr; // a driver's work item, or
    std::function<void()> job;   // a job of the kernel itself
};

struct WorkService {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<WorkEntry> queue;
    int running = 0;
    int threads = 0;
};
WorkService &work() {
    // Never destroyed: its thread waits on it until the process ends.
    static WorkService *service = new WorkService();
    return *service;
}
const int kWorkerThreads = 3;

void worker_body() {
    WorkService &w = work();
    context().name = "system worker thread";
    context().runs_dpcs = false;
    for (;;) {
        WorkEntry entry;
        {
            std::unique_lock<std::mutex> lock(w.lock);
            w.wake.wait(lock, [&] { return !w.queue.empty(); });
            entry = std::move(w.queue.front());
            w.queue.pop_front();
            w.running++;
            if (entry.item != nullptr) {
                entry.item->queued = false;
            }
        }
        if (entry.item != nullptr) {
            PDEVICE_OBJECT device = entry.item->device;
            PIO_WORKITEM_ROUTINE routine = entry.item->routine;
            PVOID ctx = entry.item->context;
            PDRIVER_OBJECT driver = entry.item->driver;
            {
                DriverScope scope(driver);
                routine(device, ctx);
            }
            if (context().irql != PASSIVE_LEVEL || !context().held_locks.empty()) {
                violation("work-item-returned-changed-state", nullptr, "IoQueueWorkItem",
                          "a work item routine of %s returned at %s holding %zu spin lock(s)",
                          driver_label(driver).c_str(), irql_name(context().irql),
                          context().held_locks.size());
                context().held_locks.clear();
                set_irql(PASSIVE_LEVEL);
            }
            device_release_reference(device);
        } else {
            entry.job();
        }
        {
            std::lock_guard<std::mutex> lock(w.lock);
            w.running--;
            if (w.queue.empty() && w.running == 0) {
                w.idle.notify_all();
            }
        }
    }
}

void ensure_workers() {
    WorkService &w = work();
    while (w.threads < kWorkerThreads) {
        w.threads++;
        start_service_thread("system worker thread", worker_body);
    }
}

const ULONG kWorkItemTag = 0x6B576F49; // "IoWk"

} // namespace

void queue_kernel_job(std::function<void()> job) {
    WorkService &w = work();
    std::lock_guard<std::mutex> lock(w.lock);
    ensure_workers();
    WorkEntry entry;
    entry.job = std::move(job);
    w.queue.push_back(std::move(entry));
    w.wake.notify_one();
}

std::vector<std::string> work_items_queued_for(PDRIVER_OBJECT driver) {
    WorkService &w = work();
    std::lock_guard<std::mutex> lock(w.lock);
    std::vector<std::string> found;
    for (const WorkEntry &entry : w.queue) {
        if (entry.item != nullptr && entry.item->driver == driver) {
            found.push_back(strprintf("work item %p for %s", static_cast<void *>(entry.item),
                                      describe_device(entry.item->device).c_str()));
        }
    }
    return found;
}

std::vector<std::string> timers_set_by(PDRIVER_OBJECT driver) {
    TimerService &t = timers();
    std::lock_guard<std::mutex> lock(t.lock);
    std::vector<std::string> found;
    for (auto &item : t.queue) {
        if (item.second->WkOwner == driver) {
            found.push_back(strprintf("timer %p", static_cast<void *>(item.second)));
        }
    }
    return found;
}

void timer_service_cancel_owned(PDRIVER_OBJECT driver) {
    TimerService &t = timers();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto it = t.queue.begin(); it != t.queue.end();) {
        if (it->second->WkOwner == driver) {
            t.where.erase(it->second);
            it = t.queue.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> dpcs_queued_by(PDRIVER_OBJECT driver) {
    DpcService &s = dpcs();
    std::lock_guard<std::mutex> lock(s.lock);
    std::vector<std::string> found;
    for (PKDPC dpc : s.queue) {
        if (dpc->WkOwner == driver) {
            found.push_back(strprintf("DPC %p", static_cast<void *>(dpc)));
        }
    }
    return found;
}

void deferred_forget_range(const void *begin, const void *end, const char *api, const char *what) {
    auto inside = [&](const void *address) { return address >= begin && address < end; };
    {
        TimerService &t = timers();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto it = t.queue.begin(); it != t.queue.end();) {
            if (inside(it->second)) {
                violation("timer-freed-while-set", nullptr, api,
                          "%s frees %s holding timer %p, which is still set", api, what,
                          static_cast<void *>(it->second));
                t.where.erase(it->second);
                it = t.queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    DpcService &s = dpcs();
    std::lock_guard<std::mutex> lock(s.lock);
    for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (inside(*it)) {
            violation("dpc-freed-while-queued", nullptr, api,
                      "%s frees %s holding DPC %p, which is still queued", api, what,
                      static_cast<void *>(*it));
            it = s.queue.erase(it);
        } else {
            ++it;
        }
    }
}

void run_requested_dpcs(KIRQL irql) {
    ThreadContext &c = context();
    c.dpc_requested = false;
    if (!c.held_locks.empty()) {
        // Lowered holding a spin lock (reported): the DPC thread runs them.
        dpcs().wake.notify_one();
        return;
    }
    DpcService &s = dpcs();
    std::unique_lock<std::mutex> lock(s.lock);
    // A DPC running elsewhere (the DPC thread, or another thread's) goes on to what was queued.
    if (s.running == 0) {
        s.running++;
        while (!s.queue.empty()) {
            run_one_dpc(s, lock);
        }
        c.irql = irql;
        c.dpc_requested = false; // what the DPCs themselves queued ran in this loop
        s.running--;
        if (s.queue.empty()) {
            s.idle.notify_all();
        }
    } else {
        s.wake.notify_one();
    }
}

bool deferred_work_drain(ULONG timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    {
        DpcService &s = dpcs();
        std::unique_lock<std::mutex> lock(s.lock);
        if (!s.idle.wait_until(lock, deadline, [&] { return s.queue.empty() && s.running == 0; })) {
            return false;
        }
    }
    WorkService &w = work();
    std::unique_lock<std::mutex> lock(w.lock);
    return w.idle.wait_until(lock, deadline, [&] { return w.queue.empty() && w.running == 0; });
}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    std::memset(Dpc, 0, sizeof *Dpc);
    Dpc->Type = 19;
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->WkOwner = context().driver;
}

VOID NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
    Dpc->Type = 24;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (Dpc->DeferredRoutine == nullptr || (Dpc->Type != 19 && Dpc->Type != 24)) {
        violation("dpc-not-initialized", nullptr, "KeInsertQueueDpc",
                  "KeInsertQueueDpc of %p, which was never "
                  "initialised with KeInitializeDpc",
                  static_cast<void *>(Dpc));
        return FALSE;
    }
    DpcService &s = dpcs();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        ensure_dpc_thread();
        if (Dpc->DpcData != nullptr) {
            return FALSE;
        }
        Dpc->SystemArgument1 = SystemArgument1;
        Dpc->SystemArgument2 = SystemArgument2;
        Dpc->DpcData = Dpc;
        if (Dpc->Importance == HighImportance) {
            s.queue.push_front(Dpc);
        } else {
            s.queue.push_back(Dpc);
        }
    }
    ThreadContext &c = context();
    if (c.irql >= DISPATCH_LEVEL && c.runs_dpcs) {
        // As on the platform, a DPC queued at DISPATCH_LEVEL runs on this processor once its IRQL
        // drops below DISPATCH_LEVEL, without a thread switch of its own.
        c.dpc_requested = true;
        return TRUE;
    }
    // Woken after the lock is released, so that the DPC thread does not wake only to wait for it
    // (the service lives as long as the process).
    s.wake.notify_one();
    return TRUE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    DpcService &s = dpcs();
    std::lock_guard<std::mutex> lock(s.lock);
    if (Dpc->DpcData == nullptr) {
        return FALSE;
    }
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        if (*it == Dpc) {
            s.queue.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs(VOID) {
    check_irql_at_most(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    DpcService &s = dpcs();
    std::unique_lock<std::mutex> lock(s.lock);
    s.idle.wait(lock, [&] { return s.queue.empty() && s.running == 0; });
}

VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    init_dispatcher_header(
        &Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->WkOwner = nullptr;
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    check_irql_at_most(DISPATCH_LEVEL, "KeSetTimer");
    bool initialized;
    {
        std::lock_guard<std::mutex> dispatcher(dispatcher_lock());
        initialized =
            Timer->Header.WaitListHead.Flink != nullptr && (Timer->Header.Type == TimerNotificationObject ||
                                                            Timer->Header.Type == TimerSynchronizationObject);
    }
    if (!initialized) {
        violation("timer-not-initialized", nullptr, "KeSetTimer",
                  "KeSetTimer of %p, which was never initialised", static_cast<void *>(Timer));
        return FALSE;
    }
    TimerService &t = timers();
    std::unique_lock<std::mutex> lock(t.lock);
    ensure_timer_thread();
    bool was_set = false;
    auto it = t.where.find(Timer);
    if (it != t.where.end()) {
        t.queue.erase(it->second);
        t.where.erase(it);
        was_set = true;
    }
    {
        std::lock_guard<std::mutex> dispatcher(dispatcher_lock());
        Timer->Header.SignalState = 0;
        Timer->Header.Inserted = 1;
        Timer->Header.Absolute = DueTime.QuadPart > 0 ? 1 : 0;
    }
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(DueTime.QuadPart);
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->WkOwner = context().driver;
    Clock::time_point due = due_of(DueTime);
    t.where[Timer] = t.queue.emplace(due, Timer);
    bool earlier = due < t.sleeping_until;
    lock.unlock();
    // Woken after the lock is released, so that it does not wake only to wait for it.
    if (earlier) {
        t.wake.notify_one();
    }
    return was_set ? TRUE : FALSE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    check_irql_at_most(DISPATCH_LEVEL, "KeCancelTimer");
    TimerService &t = timers();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.where.find(Timer);
    if (it == t.where.end()) {
        return FALSE;
    }
    t.queue.erase(it->second);
    t.where.erase(it);
    std::lock_guard<std::mutex> dispatcher(dispatcher_lock());
    Timer->Header.Inserted = 0;
    return TRUE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> dispatcher(dispatcher_lock());
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    check_irql_at_most(DISPATCH_LEVEL, "IoAllocateWorkItem");
    auto *item = static_cast<PIO_WORKITEM>(
        pool_allocate(NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag, true, "IoAllocateWorkItem"));
    if (item == nullptr) {
        return nullptr;
    }
    item->device = DeviceObject;
    item->routine = nullptr;
    item->context = nullptr;
    item->queued = false;
    item->driver = DeviceObject->DriverObject;
    return item;
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    {
        WorkService &w = work();
        std::lock_guard<std::mutex> lock(w.lock);
        if (IoWorkItem->queued) {
            violation("work-item-freed-while-queued", nullptr, "IoFreeWorkItem",
                      "IoFreeWorkItem of %p while it is queued", static_cast<void *>(IoWorkItem));
            return;
        }
    }
    pool_free(IoWorkItem, kWorkItemTag, true, "IoFreeWorkItem");
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context) {
    (void)QueueType;
    check_irql_at_most(DISPATCH_LEVEL, "IoQueueWorkItem");
    WorkService &w = work();
    std::lock_guard<std::mutex> lock(w.lock);
    if (IoWorkItem->queued) {
        violation("work-item-queued-twice", nullptr, "IoQueueWorkItem",
                  "IoQueueWorkItem of %p, which is already queued", static_cast<void *>(IoWorkItem));
        return;
    }
    ensure_workers();
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->queued = true;
    InterlockedIncrement(&IoWorkItem->device->ReferenceCount);
    WorkEntry entry;
    entry.item = IoWorkItem;
    w.queue.push_back(std::move(entry));
    w.wake.notify_one();
}

} // extern "C"
