// The framework's calls that a kernel hosted in user mode serves differently (fx_host_kernel.h).
#include "fx_host_kernel.h"

#if defined(FX_USER_MODE_KERNEL_HOST)

ACCESS_MASK FxKernelKeyAccess(ACCESS_MASK Desired) {
    return Desired | KEY_READ | KEY_WRITE;
}

VOID FxKernelSpinPause() {
    LARGE_INTEGER soon;
    soon.QuadPart = -10; // 1 microsecond, relative: the host yields the processor
    KeDelayExecutionThread(KernelMode, FALSE, &soon);
}

namespace {

enum FxDpcThreadState : LONG {
    FxDpcThreadNone = 0,
    FxDpcThreadStarting,
    FxDpcThreadRunning,
    FxDpcThreadFailed
};

// The queue and its one thread. The lock guards the list, every entry's Queued and Sequence, and the
// counts below.
struct FxDpcQueue {
    volatile LONG State;
    KSPIN_LOCK Lock;
    LIST_ENTRY Pending;
    KEVENT Work; // synchronization event: something was queued, or the thread is to end
    BOOLEAN Stop;
    ULONG Queued;   // DPCs queued so far
    ULONG Finished; // the Sequence of the last DPC the thread ran to its end
    BOOLEAN Running;
    PVOID Thread; // referenced thread object
};
FxDpcQueue Queue;

VOID NTAPI FxDpcThread(PVOID Unused) {
    UNREFERENCED_PARAMETER(Unused);
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Queue.Lock, &irql);
        if (Queue.Stop) {
            KeReleaseSpinLock(&Queue.Lock, irql);
            break;
        }
        if (IsListEmpty(&Queue.Pending)) {
            KeReleaseSpinLock(&Queue.Lock, irql);
            KeWaitForSingleObject(&Queue.Work, Executive, KernelMode, FALSE, NULL);
            continue;
        }
        FxKernelDpc *dpc = CONTAINING_RECORD(RemoveHeadList(&Queue.Pending), FxKernelDpc, QueueLink);
        InitializeListHead(&dpc->QueueLink);
        dpc->Queued = FALSE;
        ULONG sequence = dpc->Sequence;
        PKDEFERRED_ROUTINE routine = dpc->Routine;
        PVOID context = dpc->Context;
        Queue.Running = TRUE;
        KeReleaseSpinLock(&Queue.Lock, irql);
        // Taken out before it runs: the routine may queue its DPC again.
        routine(&dpc->Dpc, context, NULL, NULL);
        KeAcquireSpinLock(&Queue.Lock, &irql);
        Queue.Running = FALSE;
        Queue.Finished = sequence;
        KeReleaseSpinLock(&Queue.Lock, irql);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Starts the thread at the first DPC the framework makes (at passive level, in device add).
BOOLEAN FxDpcQueueReady() {
    LONG state = InterlockedCompareExchange(&Queue.State, FxDpcThreadStarting, FxDpcThreadNone);
    if (state == FxDpcThreadNone) {
        KeInitializeSpinLock(&Queue.Lock);
        InitializeListHead(&Queue.Pending);
        KeInitializeEvent(&Queue.Work, SynchronizationEvent, FALSE);
        Queue.Stop = FALSE;
        HANDLE handle = NULL;
        NTSTATUS status =
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, FxDpcThread, NULL);
        if (NT_SUCCESS(status)) {
            status =
                ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &Queue.Thread, NULL);
            ZwClose(handle);
        }
        InterlockedExchange(&Queue.State, NT_SUCCESS(status) ? FxDpcThreadRunning : FxDpcThreadFailed);
        return NT_SUCCESS(status);
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -10000; // 1 ms
    while (state == FxDpcThreadStarting) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        state = InterlockedCompareExchange(&Queue.State, FxDpcThreadStarting, FxDpcThreadStarting);
    }
    return state == FxDpcThreadRunning;
}

} // namespace

VOID FxKernelDpcInitialize(FxKernelDpc *Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context) {
    KeInitializeDpc(&Dpc->Dpc, Routine, Context);
    Dpc->Routine = Routine;
    Dpc->Context = Context;
    InitializeListHead(&Dpc->QueueLink);
    Dpc->Queued = FALSE;
    Dpc->Sequence = 0;
    (void)FxDpcQueueReady();
}

BOOLEAN FxKernelDpcQueue(FxKernelDpc *Dpc) {
    if (InterlockedCompareExchange(&Queue.State, FxDpcThreadRunning, FxDpcThreadRunning) !=
        FxDpcThreadRunning) {
        return FALSE; // no thread: nothing could run it
    }
    KIRQL irql;
    KeAcquireSpinLock(&Queue.Lock, &irql);
    BOOLEAN queued = !Dpc->Queued && !Queue.Stop;
    if (queued) {
        Dpc->Queued = TRUE;
        Dpc->Sequence = ++Queue.Queued;
        InsertTailList(&Queue.Pending, &Dpc->QueueLink);
    }
    KeReleaseSpinLock(&Queue.Lock, irql);
    if (queued) {
        KeSetEvent(&Queue.Work, IO_NO_INCREMENT, FALSE);
    }
    return queued;
}

BOOLEAN FxKernelDpcRemove(FxKernelDpc *Dpc) {
    if (InterlockedCompareExchange(&Queue.State, FxDpcThreadRunning, FxDpcThreadRunning) !=
        FxDpcThreadRunning) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Queue.Lock, &irql);
    BOOLEAN removed = Dpc->Queued;
    if (removed) {
        RemoveEntryList(&Dpc->QueueLink);
        InitializeListHead(&Dpc->QueueLink);
        Dpc->Queued = FALSE;
    }
    KeReleaseSpinLock(&Queue.Lock, irql);
    return removed;
}

VOID FxKernelTimerDpcRemove(PKDPC Dpc) {
    // The host runs a timer's DPC from the timer itself: once the timer is cancelled nothing of it
    // waits in a queue.
    UNREFERENCED_PARAMETER(Dpc);
}

BOOLEAN FxKernelTimerCancel(PKTIMER Timer, volatile LONG *DpcBegan) {
    // Never from inside the DPC itself: the host's cancel would wait for the very call it runs in.
    if (InterlockedCompareExchange(DpcBegan, 0, 0) != 0) {
        return FALSE;
    }
    if (!KeCancelTimer(Timer)) {
        return FALSE;
    }
    // The host's cancel returns only after a callback that had begun is done: the flag tells whether
    // the DPC ran (and dropped its own share) while the cancel waited.
    return InterlockedCompareExchange(DpcBegan, 0, 0) == 0;
}

VOID FxKernelDpcFlush() {
    if (InterlockedCompareExchange(&Queue.State, FxDpcThreadRunning, FxDpcThreadRunning) !=
        FxDpcThreadRunning) {
        return;
    }
    // A DPC routine that deletes a framework object flushes from the thread itself: on the platform
    // it would run at dispatch level, where the framework does not wait.
    if ((PVOID)KeGetCurrentThread() == Queue.Thread) {
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -10000; // 1 ms
    KIRQL irql;
    KeAcquireSpinLock(&Queue.Lock, &irql);
    ULONG target = Queue.Queued;
    // Done once the thread finished the last DPC queued before now, or holds none of them any more
    // (the rest were removed). The sequence numbers are compared by their distance, which stays
    // right across a wrap.
    while ((LONG)(Queue.Finished - target) < 0 && !(IsListEmpty(&Queue.Pending) && !Queue.Running) &&
           !Queue.Stop) {
        KeReleaseSpinLock(&Queue.Lock, irql);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeAcquireSpinLock(&Queue.Lock, &irql);
    }
    KeReleaseSpinLock(&Queue.Lock, irql);
}

VOID FxKernelDpcShutdown() {
    if (InterlockedCompareExchange(&Queue.State, FxDpcThreadRunning, FxDpcThreadRunning) !=
        FxDpcThreadRunning) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Queue.Lock, &irql);
    Queue.Stop = TRUE;
    KeReleaseSpinLock(&Queue.Lock, irql);
    KeSetEvent(&Queue.Work, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(Queue.Thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Queue.Thread);
    Queue.Thread = NULL;
    InterlockedExchange(&Queue.State, FxDpcThreadNone);
}

#else

ACCESS_MASK FxKernelKeyAccess(ACCESS_MASK Desired) {
    return Desired;
}

VOID FxKernelSpinPause() {
    KeStallExecutionProcessor(1);
}

VOID FxKernelDpcInitialize(FxKernelDpc *Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context) {
    KeInitializeDpc(&Dpc->Dpc, Routine, Context);
}

BOOLEAN FxKernelDpcQueue(FxKernelDpc *Dpc) {
    return KeInsertQueueDpc(&Dpc->Dpc, NULL, NULL);
}

BOOLEAN FxKernelDpcRemove(FxKernelDpc *Dpc) {
    return KeRemoveQueueDpc(&Dpc->Dpc);
}

VOID FxKernelTimerDpcRemove(PKDPC Dpc) {
    KeRemoveQueueDpc(Dpc);
}

BOOLEAN FxKernelTimerCancel(PKTIMER Timer, volatile LONG *DpcBegan) {
    UNREFERENCED_PARAMETER(DpcBegan);
    return KeCancelTimer(Timer);
}

VOID FxKernelDpcFlush() {
    KeFlushQueuedDpcs();
}

VOID FxKernelDpcShutdown() {}

#endif
