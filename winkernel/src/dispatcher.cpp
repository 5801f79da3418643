// Dispatcher objects and waits: events, semaphores, mutexes, fast mutexes and the waits on
// them (and on timers and thread objects). One lock guards every object's signal state and wait
// list; each waiting thread sleeps on its own condition variable and is woken by whoever
// signals an object it waits on. Time-outs are real: a relative time-out is measured on the
// monotonic clock, an absolute one against the system time.
#include "internal.h"

#include <chrono>
#include <thread>

namespace wk::internal {
namespace {

struct ForeignThreadHolder {
    ~ForeignThreadHolder() {
        if (thread != nullptr) {
            thread_dereference(thread);
        }
    }
    _KTHREAD *thread = nullptr;
};
thread_local ForeignThreadHolder foreign_thread;

bool valid_type(UCHAR type) {
    switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

bool check_object(PVOID object, const char *api) {
    if (object == nullptr) {
        violation("wait-on-null", nullptr, api, "%s given a NULL object", api);
        return false;
    }
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    if (header->WaitListHead.Flink == nullptr || header->WaitListHead.Blink == nullptr ||
        !valid_type(header->Type)) {
        violation("object-not-initialized", nullptr, api,
                  "%s used on %p, which is not an initialised dispatcher object (event, timer, mutex, "
                  "semaphore or thread)",
                  api, object);
        return false;
    }
    return true;
}

bool is_signaled(DISPATCHER_HEADER *header, _KTHREAD *thread) {
    if (header->Type == MutantObject) {
        auto *mutex = reinterpret_cast<KMUTANT *>(header);
        return header->SignalState > 0 || mutex->OwnerThread == thread;
    }
    return header->SignalState > 0;
}

void consume(DISPATCHER_HEADER *header, _KTHREAD *thread) {
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case SemaphoreObject:
        header->SignalState--;
        break;
    case MutantObject:
        header->SignalState--;
        reinterpret_cast<KMUTANT *>(header)->OwnerThread = thread;
        break;
    default:
        break;
    }
}

LONGLONG system_time_now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Converts a platform time-out into a deadline; false means wait without limit.
bool deadline_of(PLARGE_INTEGER timeout, std::chrono::steady_clock::time_point *deadline) {
    if (timeout == nullptr) {
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    LONGLONG q = timeout->QuadPart;
    if (q < 0) {
        *deadline = now + std::chrono::nanoseconds(-q * 100);
    } else if (q == 0) {
        *deadline = now;
    } else {
        LONGLONG delta = q - system_time_now();
        *deadline = now + std::chrono::nanoseconds(delta > 0 ? delta * 100 : 0);
    }
    return true;
}

bool timeout_is_nonzero(PLARGE_INTEGER timeout) {
    return timeout == nullptr || timeout->QuadPart != 0;
}

NTSTATUS wait_for(ULONG count, PVOID objects[], WAIT_TYPE wait_type, PLARGE_INTEGER timeout,
                  PKWAIT_BLOCK blocks, const char *api) {
    if (timeout_is_nonzero(timeout) && context().irql > APC_LEVEL) {
        violation("wait-at-raised-irql", nullptr, api,
                  "%s with a %s time-out at %s (waiting is allowed at APC_LEVEL or below, or with a zero "
                  "time-out)",
                  api, timeout == nullptr ? "infinite" : "non-zero", irql_name(context().irql));
    }
    _KTHREAD *self = KeGetCurrentThread();
    std::chrono::steady_clock::time_point deadline;
    bool limited = deadline_of(timeout, &deadline);

    std::unique_lock<std::mutex> lock(dispatcher_lock());
    for (ULONG i = 0; i < count; ++i) {
        if (!check_object(objects[i], api)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    bool linked = false;
    NTSTATUS status = STATUS_TIMEOUT;
    for (;;) {
        bool satisfied = false;
        if (wait_type == WaitAny) {
            for (ULONG i = 0; i < count; ++i) {
                auto *header = static_cast<DISPATCHER_HEADER *>(objects[i]);
                if (is_signaled(header, self)) {
                    consume(header, self);
                    status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                    satisfied = true;
                    break;
                }
            }
        } else {
            bool all = true;
            for (ULONG i = 0; i < count && all; ++i) {
                all = is_signaled(static_cast<DISPATCHER_HEADER *>(objects[i]), self);
            }
            if (all) {
                for (ULONG i = 0; i < count; ++i) {
                    consume(static_cast<DISPATCHER_HEADER *>(objects[i]), self);
                }
                status = STATUS_WAIT_0;
                satisfied = true;
            }
        }
        if (satisfied) {
            break;
        }
        if (limited && std::chrono::steady_clock::now() >= deadline) {
            status = STATUS_TIMEOUT;
            break;
        }
        if (!linked) {
            for (ULONG i = 0; i < count; ++i) {
                auto *header = static_cast<DISPATCHER_HEADER *>(objects[i]);
                blocks[i].Thread = self;
                blocks[i].Object = objects[i];
                blocks[i].WaitKey = static_cast<USHORT>(i);
                blocks[i].WaitType = static_cast<UCHAR>(wait_type);
                blocks[i].BlockState = 1;
                blocks[i].NextWaitBlock = (i + 1 < count) ? &blocks[i + 1] : &blocks[0];
                InsertTailList(&header->WaitListHead, &blocks[i].WaitListEntry);
            }
            linked = true;
        }
        if (limited) {
            self->wake.wait_until(lock, deadline);
        } else {
            self->wake.wait(lock);
        }
    }
    if (linked) {
        for (ULONG i = 0; i < count; ++i) {
            RemoveEntryList(&blocks[i].WaitListEntry);
            blocks[i].BlockState = 0;
        }
    }
    return status;
}

} // namespace

std::mutex &dispatcher_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}

void init_dispatcher_header(DISPATCHER_HEADER *header, UCHAR type, LONG state) {
    header->Type = type;
    header->Absolute = 0;
    header->Size = 0;
    header->Inserted = 0;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

WakeBatch::~WakeBatch() {
    for (size_t i = 0; i < count_ && i < kInline; ++i) {
        inline_[i]->wake.notify_one();
        thread_dereference(inline_[i]);
    }
    for (_KTHREAD *thread : more_) {
        thread->wake.notify_one();
        thread_dereference(thread);
    }
}

void WakeBatch::add(_KTHREAD *thread) {
    thread_reference(thread);
    if (count_ < kInline) {
        inline_[count_] = thread;
    } else {
        more_.push_back(thread);
    }
    ++count_;
}

void wake_waiters_locked(DISPATCHER_HEADER *header, WakeBatch &wakes) {
    for (PLIST_ENTRY entry = header->WaitListHead.Flink; entry != &header->WaitListHead;
         entry = entry->Flink) {
        KWAIT_BLOCK *block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        wakes.add(block->Thread);
    }
}

void signal_thread_end(_KTHREAD *thread) {
    WakeBatch wakes;
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    thread->Header.SignalState = 1;
    thread->running = false;
    wake_waiters_locked(&thread->Header, wakes);
}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

PKTHREAD NTAPI KeGetCurrentThread(VOID) {
    ThreadContext &c = context();
    if (c.thread == nullptr) {
        auto *thread = new _KTHREAD();
        init_dispatcher_header(&thread->Header, ThreadObject, 0);
        thread->name = c.name;
        thread->running = true;
        object_register(thread, ObjectKind::Thread);
        c.thread = thread;
        foreign_thread.thread = thread;
    }
    return c.thread;
}

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    init_dispatcher_header(&Event->Header,
                           Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                           State ? 1 : 0);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    check_irql_at_most(DISPATCH_LEVEL, "KeSetEvent");
    WakeBatch wakes;
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (!check_object(Event, "KeSetEvent")) {
        return 0;
    }
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    wake_waiters_locked(&Event->Header, wakes);
    return old;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (!check_object(Event, "KeClearEvent")) {
        return;
    }
    Event->Header.SignalState = 0;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    check_irql_at_most(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (!check_object(Event, "KeResetEvent")) {
        return 0;
    }
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return old;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (!check_object(Event, "KeReadStateEvent")) {
        return 0;
    }
    return Event->Header.SignalState;
}

LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    LONG old = KeSetEvent(Event, Increment, Wait);
    // Give the woken waiters a moment to take the signal before it is withdrawn.
    std::this_thread::yield();
    KeResetEvent(Event);
    return old;
}

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    init_dispatcher_header(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    check_irql_at_most(DISPATCH_LEVEL, "KeReleaseSemaphore");
    WakeBatch wakes;
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (!check_object(Semaphore, "KeReleaseSemaphore")) {
        return 0;
    }
    LONG old = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || old + Adjustment > Semaphore->Limit) {
        violation("semaphore-limit-exceeded", nullptr, "KeReleaseSemaphore",
                  "semaphore %p released by %ld beyond its limit %ld (count %ld)",
                  static_cast<void *>(Semaphore), static_cast<long>(Adjustment),
                  static_cast<long>(Semaphore->Limit), static_cast<long>(old));
        return old;
    }
    Semaphore->Header.SignalState = old + Adjustment;
    wake_waiters_locked(&Semaphore->Header, wakes);
    return old;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    return Semaphore->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    (void)Level;
    init_dispatcher_header(&Mutex->Header, MutantObject, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
    InitializeListHead(&Mutex->MutantListEntry);
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    PKTHREAD self = KeGetCurrentThread();
    WakeBatch wakes;
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (!check_object(Mutex, "KeReleaseMutex")) {
        return 0;
    }
    LONG old = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != self) {
        violation("mutex-release-not-owner", nullptr, "KeReleaseMutex",
                  "mutex %p released by a thread that does not own it", static_cast<void *>(Mutex));
        return old;
    }
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState > 0) {
        Mutex->OwnerThread = nullptr;
        wake_waiters_locked(&Mutex->Header, wakes);
    }
    return old;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    return Mutex->Header.SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    PVOID objects[1] = {Object};
    return wait_for(1, objects, WaitAny, Timeout, KeGetCurrentThread()->wait_blocks, "KeWaitForSingleObject");
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                        KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                        PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        violation("wait-object-count", nullptr, "KeWaitForMultipleObjects",
                  "KeWaitForMultipleObjects with %lu objects (1 to %d allowed)",
                  static_cast<unsigned long>(Count), MAXIMUM_WAIT_OBJECTS);
        return STATUS_INVALID_PARAMETER;
    }
    if (WaitType != WaitAny && WaitType != WaitAll) {
        violation("wait-type", nullptr, "KeWaitForMultipleObjects",
                  "wait type %d is neither WaitAny nor WaitAll", static_cast<int>(WaitType));
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<KWAIT_BLOCK> spare;
    PKWAIT_BLOCK blocks = WaitBlockArray;
    if (blocks == nullptr) {
        if (Count > THREAD_WAIT_OBJECTS) {
            violation("wait-blocks-missing", nullptr, "KeWaitForMultipleObjects",
                      "%lu objects but no wait block array (the thread's own blocks cover %d)",
                      static_cast<unsigned long>(Count), THREAD_WAIT_OBJECTS);
            spare.resize(Count);
            blocks = spare.data();
        } else {
            blocks = KeGetCurrentThread()->wait_blocks;
        }
    }
    return wait_for(Count, Object, WaitType, Timeout, blocks, "KeWaitForMultipleObjects");
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    check_irql_at_most(APC_LEVEL, "KeDelayExecutionThread");
    if (Interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG q = Interval->QuadPart;
    if (q < 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(-q * 100));
    } else if (q > 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (q > now.QuadPart) {
            std::this_thread::sleep_for(std::chrono::nanoseconds((q - now.QuadPart) * 100));
        }
    } else {
        std::this_thread::yield();
    }
    return STATUS_SUCCESS;
}

VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    check_irql_at_most(APC_LEVEL, "ExAcquireFastMutex");
    PKTHREAD self = KeGetCurrentThread();
    if (FastMutex->Owner == self) {
        fatal("fast-mutex-recursive", nullptr, "ExAcquireFastMutex",
              "fast mutex %p acquired again by its owner (deadlock)", static_cast<void *>(FastMutex));
    }
    KIRQL old = context().irql;
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    FastMutex->Owner = self;
    FastMutex->Count = 0;
    FastMutex->OldIrql = old;
    context().irql = APC_LEVEL > old ? APC_LEVEL : old;
}

BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KIRQL old = context().irql;
    if (KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, &zero) != STATUS_WAIT_0) {
        return FALSE;
    }
    FastMutex->Owner = KeGetCurrentThread();
    FastMutex->Count = 0;
    FastMutex->OldIrql = old;
    context().irql = APC_LEVEL > old ? APC_LEVEL : old;
    return TRUE;
}

VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (FastMutex->Owner != KeGetCurrentThread()) {
        violation("fast-mutex-release-not-owner", nullptr, "ExReleaseFastMutex",
                  "fast mutex %p released by a thread that does not own it", static_cast<void *>(FastMutex));
        return;
    }
    FastMutex->Owner = nullptr;
    FastMutex->Count = 1;
    set_irql(static_cast<KIRQL>(FastMutex->OldIrql));
    KeSetEvent(&FastMutex->Event, 0, FALSE);
}

VOID NTAPI KeEnterCriticalRegion(VOID) {}
VOID NTAPI KeLeaveCriticalRegion(VOID) {}

} // extern "C"
