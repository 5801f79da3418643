// Per-thread IRQL and spin locks.
//
// A spin lock word holds 0 when free and the owning thread's token otherwise, which lets the
// stand-in tell a release by a thread that does not hold the lock, a recursive acquire (a certain
// deadlock on the platform) and a lock held so long that something must be stuck.
#include "internal.h"

#include <chrono>
#include <sched.h>

namespace wk::internal {
namespace {

thread_local ThreadContext tls_context;

ULONG_PTR my_token() {
    return reinterpret_cast<ULONG_PTR>(&tls_context) | 1;
}

const auto kStuckLimit = std::chrono::seconds(20);

void note_acquired(PKSPIN_LOCK lock) {
    tls_context.held_locks.push_back(lock);
}

bool note_released(PKSPIN_LOCK lock) {
    auto &held = tls_context.held_locks;
    for (auto it = held.end(); it != held.begin();) {
        --it;
        if (*it == lock) {
            held.erase(it);
            return true;
        }
    }
    return false;
}

void spin_acquire(PKSPIN_LOCK lock, const char *api) {
    ULONG_PTR token = my_token();
    ULONG_PTR current = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (current == token) {
        fatal("spinlock-recursive-acquire", nullptr, api,
              "spin lock %p acquired again by the thread that holds it (deadlock)",
              static_cast<void *>(lock));
    }
    auto start = std::chrono::steady_clock::now();
    unsigned spins = 0;
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            break;
        }
        if (++spins % 64 == 0) {
            sched_yield();
            if (std::chrono::steady_clock::now() - start > kStuckLimit) {
                fatal("spinlock-stuck", nullptr, api, "spin lock %p held by another thread for over %d s",
                      static_cast<void *>(lock), static_cast<int>(kStuckLimit.count()));
            }
        }
    }
    note_acquired(lock);
}

bool spin_release(PKSPIN_LOCK lock, const char *api) {
    ULONG_PTR token = my_token();
    ULONG_PTR current = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (current != token) {
        violation("spinlock-release-not-held", nullptr, api, "spin lock %p released but %s",
                  static_cast<void *>(lock), current == 0 ? "it is not held" : "another thread holds it");
        return false;
    }
    note_released(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    return true;
}

} // namespace

ThreadContext &context() {
    return tls_context;
}

const char *irql_name(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    case HIGH_LEVEL:
        return "HIGH_LEVEL";
    default:
        return "device IRQL";
    }
}

bool check_irql_at_most(KIRQL limit, const char *api) {
    if (tls_context.irql > limit) {
        violation("irql-too-high", nullptr, api, "%s called at %s; it may be called at %s or below", api,
                  irql_name(tls_context.irql), irql_name(limit));
        return false;
    }
    return true;
}

void set_irql(KIRQL irql) {
    tls_context.irql = irql;
    if (irql < DISPATCH_LEVEL && tls_context.dpc_requested) {
        run_requested_dpcs(irql);
    }
}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID) {
    return tls_context.irql;
}

KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old = tls_context.irql;
    if (NewIrql < old) {
        violation("irql-raise-lower", nullptr, "KeRaiseIrql", "KeRaiseIrql to %s from the higher %s",
                  irql_name(NewIrql), irql_name(old));
    }
    tls_context.irql = NewIrql;
    return old;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > tls_context.irql) {
        violation("irql-lower-raise", nullptr, "KeLowerIrql", "KeLowerIrql to %s from the lower %s",
                  irql_name(NewIrql), irql_name(tls_context.irql));
    }
    if (NewIrql < DISPATCH_LEVEL && !tls_context.held_locks.empty()) {
        violation("irql-lowered-holding-spinlock", nullptr, "KeLowerIrql",
                  "IRQL lowered to %s while %zu spin lock(s) are still held", irql_name(NewIrql),
                  tls_context.held_locks.size());
    }
    tls_context.irql = NewIrql;
    if (NewIrql < DISPATCH_LEVEL && tls_context.dpc_requested) {
        run_requested_dpcs(NewIrql);
    }
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
    return KfRaiseIrql(DISPATCH_LEVEL);
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old = tls_context.irql;
    if (old > DISPATCH_LEVEL) {
        violation("irql-too-high", nullptr, "KeAcquireSpinLock", "KeAcquireSpinLock called at %s",
                  irql_name(old));
    }
    tls_context.irql = DISPATCH_LEVEL > old ? DISPATCH_LEVEL : old;
    spin_acquire(SpinLock, "KeAcquireSpinLock");
    return old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    spin_release(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (tls_context.irql < DISPATCH_LEVEL) {
        violation("spinlock-at-dpc-level-below-dispatch", nullptr, "KeAcquireSpinLockAtDpcLevel",
                  "KeAcquireSpinLockAtDpcLevel called at %s; the caller must already run at DISPATCH_LEVEL",
                  irql_name(tls_context.irql));
    }
    spin_acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (tls_context.irql < DISPATCH_LEVEL) {
        violation("spinlock-at-dpc-level-below-dispatch", nullptr, "KeReleaseSpinLockFromDpcLevel",
                  "KeReleaseSpinLockFromDpcLevel called at %s", irql_name(tls_context.irql));
    }
    spin_release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, my_token(), false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
        note_acquired(SpinLock);
        return TRUE;
    }
    return FALSE;
}

BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0 ? TRUE : FALSE;
}

VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}

VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->LockQueue.Next = nullptr;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock);
}

PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

ULONG NTAPI KeGetCurrentProcessorNumber(VOID) {
    return 0;
}

} // extern "C"
