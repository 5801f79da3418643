// Serialization locks. Queue presentations requested while a lock is held wait until it is
// released, so no queue callback is entered under it. Requests sent, cancelled or completed under
// it go down or back up at once, as on the platform: a lower driver that completes at once runs
// the sender's completion routine inside the send, and a completion reaches the request's sender
// inside the call, lock still held.
#include "fx_internal.h"

VOID FxSyncLockInit(FxSyncLock *Lock, FxDevice *Device) {
    Lock->Taken = 0;
    Lock->OldIrql = PASSIVE_LEVEL;
    Lock->Owner = NULL;
    Lock->Recursion = 0;
    Lock->DispatchPending = 0;
    Lock->Device = Device;
}

BOOLEAN FxSyncLockHeldByMe(FxSyncLock *Lock) {
    return Lock != NULL && FxReadPointer(&Lock->Owner) == (PVOID)KeGetCurrentThread();
}

VOID FxSyncLockAcquire(FxSyncLock *Lock) {
    PVOID me = (PVOID)KeGetCurrentThread();
    if (FxReadPointer(&Lock->Owner) == me) {
        // On the platform a spin lock taken again by its holder never returns (for example a
        // completion routine that takes the lock its sender holds): reported, not hung.
        FxVerifierReport(FxRuleLockRecursion,
                         "the synchronization lock is already held by this thread (a deadlock on the "
                         "platform)");
        Lock->Recursion++;
        return;
    }
    KIRQL irql = KeGetCurrentIrql();
    if (irql < DISPATCH_LEVEL) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
    }
    for (ULONG spins = 1; InterlockedCompareExchange(&Lock->Taken, 1, 0) != 0; spins++) {
        YieldProcessor();
        if (spins % 64 == 0) {
            KeStallExecutionProcessor(1); // lets a holder that lost its processor go on
        }
    }
    Lock->OldIrql = irql;
    FxWritePointer(&Lock->Owner, me);
}

VOID FxSyncLockRelease(FxSyncLock *Lock) {
    if (!FxSyncLockHeldByMe(Lock)) {
        FxVerifierReport(FxRuleInvalidParameter,
                         "the synchronization lock is released by a thread not holding it");
        return;
    }
    if (Lock->Recursion > 0) {
        Lock->Recursion--;
        return;
    }
    LONG dispatch = InterlockedExchange(&Lock->DispatchPending, 0);
    KIRQL irql = Lock->OldIrql;
    FxWritePointer(&Lock->Owner, NULL);
    FxWriteLong(&Lock->Taken, 0);
    if (irql < DISPATCH_LEVEL) {
        KeLowerIrql(irql);
    }
    if (dispatch != 0 && Lock->Device != NULL) {
        FxDeviceRunPendingDispatch(Lock->Device);
    }
}

// Where an object's serialized callbacks synchronize: walk up until a scope is fixed.
FxSyncLock *FxObjectGetSyncLock(FxObject *Object) {
    // File object callbacks run at PASSIVE_LEVEL, where drivers wait and send synchronous requests;
    // the framework serializes them only under a passive-level lock, which this framework does not
    // offer, so they are never run under the device's spin lock.
    if (Object->Type == FxTypeFileObject) {
        return NULL;
    }
    for (FxObject *o = Object; o != NULL; o = o->Parent) {
        switch (o->SyncScope) {
        case WdfSynchronizationScopeNone:
            return NULL;
        case WdfSynchronizationScopeDevice:
            if (o->Type == FxTypeDevice) {
                return &((FxDevice *)o)->Lock;
            }
            if (o->Device != NULL) {
                return &o->Device->Lock;
            }
            return NULL;
        case WdfSynchronizationScopeQueue:
            // Queue scope: each queue serializes its own callbacks; objects under a queue share its lock.
            for (FxObject *q = Object; q != NULL; q = q->Parent) {
                if (q->Type == FxTypeQueue) {
                    return &((FxQueue *)q)->OwnLock;
                }
            }
            return NULL;
        default:
            break;
        }
        if (o->Type == FxTypeDriver) {
            return NULL;
        }
    }
    return NULL;
}
