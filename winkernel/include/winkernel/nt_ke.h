/*
 * The kernel core: interrupt request levels, spin locks, dispatcher objects (events, mutexes,
 * semaphores, timers, threads) and the waits on them, deferred procedure calls, atomic operations
 * and the system clock.
 *
 * Every thread has its own IRQL. Raising it does not stop other threads here (there is no
 * scheduler to stop), so the stand-in instead checks the rules that depend on it: spin locks
 * only at or above DISPATCH_LEVEL, no waits with a time-out above APC_LEVEL, and so on.
 */
#ifndef WINKERNEL_NT_KE_H
#define WINKERNEL_NT_KE_H

#include "nt_status.h"

/* Declares the primitives that kernel code uses to exclude, wait for and defer to other code.
   Dispatcher objects share one header, through which a wait finds their type, signal state and
   waiters. Timers tie two parts together: on expiry a timer signals its own header and can queue a
   DPC. Spin locks and fast mutexes carry an IRQL from acquire to release, so the two calls must be
   paired. The atomic operations are inline wrappers over compiler builtins and depend on no lock. */
WK_BEGIN_DECLS

/* ---- IRQL -------------------------------------------------------------------------------------- */

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
/* Returns the level in force before the raise; keep it, because KeLowerIrql needs it to undo this
   call. */
NTKERNELAPI KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
/* NewIrql must be the level saved by the matching raise, and nested raises are undone in reverse
   order. */
NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
/* Wraps the returning form in the older two-argument one: b is a pointer that receives the
   previous level. */
#define KeRaiseIrql(a, b) (*(b) = KfRaiseIrql(a))
#define KfLowerIrql KeLowerIrql

/* ---- Spin locks -------------------------------------------------------------------------------- */

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK *PKSPIN_LOCK;

/* One waiter's place in the queue of a queued spin lock. Next links to the following waiter, which
   is why both fields are volatile: other processors can change or read them while the owner spins. */
typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE *volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

/* Supplied by the caller, normally on its stack, and linked into the lock's queue while held. It
   must therefore stay at the same address until release, and one handle can serve only one
   acquisition at a time. */
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
/* Raises to DISPATCH_LEVEL before taking the lock, so the holder can't be preempted on its
   processor. The return value is the level to pass to KeReleaseSpinLock. */
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
/* Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL or above. Pair it with
   KeReleaseSpinLockFromDpcLevel, which likewise restores nothing. */
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
/* FALSE means the lock was busy and is not held, so the caller must not release it. */
NTKERNELAPI BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
/* Needs only the handle, because the handle records both the lock and the IRQL to restore. */
NTKERNELAPI VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                                PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);
/* Stores the old level through the pointer OldIrql, so callers pass &irql here but plain irql to
   KeReleaseSpinLock. */
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

/* ---- Dispatcher objects ------------------------------------------------------------------------ */

typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

/* The common head of every object a thread can wait on. */
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;     /* KOBJECTS */
    UCHAR Absolute; /* timers: the due time was absolute */
    UCHAR Size;
    UCHAR Inserted; /* timers: in the timer queue */
    /* Greater than zero means signalled. For a semaphore this is the remaining count; a mutex goes
       to zero or below while owned. */
    LONG SignalState;
    LIST_ENTRY WaitListHead; /* KWAIT_BLOCK.WaitListEntry of the threads waiting on it */
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

/* A notification event stays signalled until it is reset and releases all its waiters; a
   synchronization event releases one waiter and resets itself. */
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
/* WaitAll is 0 and WaitAny is 1, so a caller passing a BOOLEAN "wait for all" would get the
   opposite meaning. */
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    /* Set explicitly, so it does not follow from the entries above: WrRendezvous is 20, and 21 to
       36 have no name here. */
    MaximumWaitReason = 37
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    /* Upper bound for Header.SignalState. Releasing past it raises an exception instead of
       clamping the count. */
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

struct _KTHREAD;
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
/* Both names point to the same structure, so thread pointers from the Ps and Ke calls can be mixed
   without a cast. The structure stays opaque here. */
typedef struct _KTHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PEPROCESS;

/* KMUTEX is another name for this type. Ownership belongs to a thread: the owner may acquire it
   again without blocking, and must release it once for each acquisition. */
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

/* Waits on up to 3 objects can use wait blocks built into the thread; from 4 to 64 the caller must
   supply WaitBlockArray. */
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

/* Joins one thread to one object for the length of a wait. WaitListEntry sits in the object's
   WaitListHead, while NextWaitBlock chains the blocks of the same wait, so a thread waiting on
   three objects uses three blocks. */
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK *NextWaitBlock;
    /* Identifies the object's position in the wait, from which a WaitAny result is formed. */
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
/* Returns the previous state, nonzero if already signalled. Passing Wait as TRUE promises that a
   wait call follows immediately, so use FALSE otherwise. */
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
/* Does the same as KeClearEvent but also returns the previous state; use the other when that is
   not needed. */
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
/* Adds Adjustment to the count and returns the count from before. With a count of 1 and a limit of
   4, adjusting by 2 returns 1 and leaves 3. */
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                          BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
/* Must be called by the owning thread. A return of zero means the mutex is now free; a negative
   value means recursive acquisitions remain. */
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

/* A NULL Timeout waits without limit and a pointer to zero only tests the object. Negative values
   are relative in 100 ns units, so -10000 is 1 ms; positive ones are absolute system time.
   STATUS_TIMEOUT passes NT_SUCCESS, so compare against it explicitly. */
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);
/* For WaitAny the status is STATUS_WAIT_0 plus the index of the object that ended the wait.
   WaitBlockArray must remain valid until the call returns. */
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
/* Spins instead of giving up the processor, so it suits only very short delays;
   KeDelayExecutionThread is the sleeping counterpart. */
NTHALAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

/* Fast mutexes: raise to APC_LEVEL while held, not recursive. */
typedef struct _FAST_MUTEX {
    LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    /* Level to restore on release. Only the holder may use it, since the next owner overwrites it. */
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX, KGUARDED_MUTEX, *PKGUARDED_MUTEX;

NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);
/* Returns FALSE without blocking when the mutex is held, in which case there is nothing to
   release. */
NTKERNELAPI BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

/* ---- Threads ----------------------------------------------------------------------------------- */

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);
NTKERNELAPI KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI LONG NTAPI KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);
NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID);
NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID);
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID);

/* ---- Timers and deferred procedure calls ------------------------------------------------------- */

struct _KDPC;
/* Runs at DISPATCH_LEVEL for an ordinary DPC, so the routine must not block or touch pageable
   memory. DeferredContext is fixed at initialisation, while the two system arguments come with
   each queueing. */
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                     PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

#define DPC_NORMAL 0
#define DPC_THREADED 1

/* Owned by the caller and linked into a queue by DpcListEntry, so its memory must not be freed or
   initialised again while it is queued. */
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; /* non-NULL while queued */
    PVOID WkOwner; /* stand-in bookkeeping: the driver whose code queued it */
} KDPC, *PKDPC, *PRKDPC;

/* Waitable through Header and also able to queue Dpc on expiry. Both the timer and its DPC must
   stay allocated until the timer is cancelled and the DPC has finished. */
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    struct _KDPC *Dpc;
    /* In milliseconds, unlike DueTime, which counts 100 ns units. Zero makes the timer fire once. */
    LONG Period;
    PVOID WkOwner; /* stand-in bookkeeping: the driver whose code set it */
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
/* The routine may run at PASSIVE_LEVEL or at DISPATCH_LEVEL, so its locking has to be correct for
   both. */
NTKERNELAPI VOID NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                               PVOID DeferredContext);
/* Returns FALSE if the DPC is already queued; the new arguments are then dropped and the routine
   runs once, not twice. */
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
/* Waits for queued DPCs to finish, so it must be called at PASSIVE_LEVEL. Use it after cancelling
   a timer and before freeing what its routine uses. */
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
/* Setting a timer that is already queued cancels the earlier setting first and returns TRUE. A
   DueTime of -5000000 with Period 1000 fires after half a second, then each second. */
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
/* TRUE means the timer was still queued. It does not withdraw a DPC that expiry has already
   queued. */
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

/* ---- Clock ------------------------------------------------------------------------------------- */

/* System time: 100 ns units since 1 January 1601, UTC. */
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
/* Counts clock interrupts, not time; multiply by KeQueryTimeIncrement to get 100 ns units. */
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
/* Divide a difference of two counts by PerformanceFrequency to get seconds; the frequency pointer
   may be NULL. */
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
NTKERNELAPI VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
NTKERNELAPI VOID NTAPI ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);

/* ---- Bug checks -------------------------------------------------------------------------------- */

NTKERNELAPI VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                    ULONG_PTR P4) __attribute__((noreturn));
NTKERNELAPI VOID NTAPI KeBugCheck(ULONG BugCheckCode) __attribute__((noreturn));

/* ---- Atomic operations ------------------------------------------------------------------------- */

FORCEINLINE LONG InterlockedIncrement(LONG volatile *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile *Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
/* Returns the value from before the addition, unlike InterlockedAdd: starting at 5 and adding 3,
   this gives 5 and InterlockedAdd gives 8, while both leave 8 in memory. */
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(LONG volatile *Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
/* Returns what Destination held before the call, so the swap happened exactly when the result
   equals Comperand. */
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comperand) {
    /* On a mismatch the builtin writes the observed value into the local Comperand; on a match
       Comperand already equals it. Returning Comperand is therefore right in both cases. The 0
       asks for the strong form, which never fails spuriously. */
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
/* This and the And and Xor forms return the old bits: 4 ORed with 1 returns 4 and stores 5. */
FORCEINLINE LONG InterlockedOr(LONG volatile *Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile *Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(LONG volatile *Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile *Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile *Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAdd64(LONG64 volatile *Addend, LONG64 Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile *Destination, LONG64 Exchange,
                                                LONG64 Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
/* Useful for publishing a pointer once: with NULL as Comperand, a NULL result means this caller
   installed its value, and another result is the pointer already there. */
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange,
                                                    PVOID Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
FORCEINLINE SHORT InterlockedIncrement16(SHORT volatile *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE SHORT InterlockedDecrement16(SHORT volatile *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE CHAR InterlockedExchange8(CHAR volatile *Target, CHAR Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
/* Returns the bit's earlier state. Bit is reduced modulo 32, so 35 acts on bit 3 (mask 8) of the
   same LONG and does not reach the next one. The final & 1 drops the sign bits that the right
   shift of a negative LONG brings in. */
FORCEINLINE BOOLEAN InterlockedBitTestAndSet(LONG volatile *Base, LONG Bit) {
    return (BOOLEAN)((__atomic_fetch_or(Base, (LONG)(1u << (Bit & 31)), __ATOMIC_SEQ_CST) >> (Bit & 31)) & 1);
}
/* Clears the bit by ANDing with the inverted mask, and returns whether it was set before. */
FORCEINLINE BOOLEAN InterlockedBitTestAndReset(LONG volatile *Base, LONG Bit) {
    return (BOOLEAN)((__atomic_fetch_and(Base, (LONG) ~(1u << (Bit & 31)), __ATOMIC_SEQ_CST) >> (Bit & 31)) &
                     1);
}
FORCEINLINE VOID KeMemoryBarrier(VOID) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#define MemoryBarrier KeMemoryBarrier
/* Restrains only the compiler's reordering and emits no processor fence; use KeMemoryBarrier for
   ordering seen by other processors. */
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define ReadNoFence(p) __atomic_load_n((p), __ATOMIC_RELAXED)
/* Pairs with WriteRelease: a reader that sees the released value also sees the writes made before
   it. ReadNoFence is atomic but gives no such ordering. */
#define ReadAcquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define WriteRelease(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define YieldProcessor() __builtin_ia32_pause()

/* Lists guarded by a spin lock. */
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
/* Returns NULL for an empty list, not the list head. */
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

WK_END_DECLS

#endif /* WINKERNEL_NT_KE_H */
