// DPC and timer objects over the kernel's DPCs and timers, with automatic serialization.
#include "fx_internal.h"

struct FxDpc {
    FxObject Obj;
    FxKernelDpc Dpc;
    WDF_DPC_CONFIG Config;
    FxSyncLock *Lock;
    volatile LONG Running;
};

struct FxTimer {
    FxObject Obj;
    KTIMER Timer;
    KDPC Dpc;
    WDF_TIMER_CONFIG Config;
    FxSyncLock *Lock;
    volatile LONG Running;
    PVOID volatile CallbackThread;
};

static NTSTATUS FxCheckCallbackParent(PWDF_OBJECT_ATTRIBUTES Attributes, const char *Api) {
    if (Attributes == NULL || Attributes->ParentObject == NULL) {
        FxVerifierReport(FxRuleInvalidParameter, "%s: the attributes must name a parent device or queue",
                         Api);
        return STATUS_INVALID_PARAMETER;
    }
    FxObject *parent = FxObjectFromHandle(Attributes->ParentObject, FxTypeInvalid, Api);
    if (parent == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (parent->Type != FxTypeDevice && parent->Type != FxTypeQueue) {
        FxVerifierReport(FxRuleInvalidParameter, "%s: the parent must be a device or a queue", Api);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// ---- DPCs ---------------------------------------------------------------------------------------

static VOID NTAPI FxDpcRoutine(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    FxDpc *dpc = (FxDpc *)Context;
    InterlockedIncrement(&dpc->Running);
    if (dpc->Lock != NULL) {
        FxSyncLockAcquire(dpc->Lock);
    }
    dpc->Config.EvtDpcFunc((WDFDPC)dpc);
    if (dpc->Lock != NULL) {
        FxSyncLockRelease(dpc->Lock);
    }
    InterlockedDecrement(&dpc->Running);
}

static VOID FxWaitNotRunning(volatile LONG *Running) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000; // 1 ms
    while (FxReadLong(Running) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

static VOID FxDpcDispose(FxObject *Object) {
    FxDpc *dpc = (FxDpc *)Object;
    FxKernelDpcRemove(&dpc->Dpc);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        FxKernelDpcFlush();
        FxWaitNotRunning(&dpc->Running);
    }
}

extern "C" NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFDPC *Dpc) {
    *Dpc = NULL;
    if (Config == NULL || Config->Size != sizeof(WDF_DPC_CONFIG) || Config->EvtDpcFunc == NULL) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfDpcCreate: bad config");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = FxCheckCallbackParent(Attributes, "WdfDpcCreate");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FxObject *parent = (FxObject *)Attributes->ParentObject;
    FxDpc *dpc = (FxDpc *)FxObjectAllocate(FxTypeDpc, sizeof(FxDpc), parent->Driver);
    if (dpc == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    dpc->Config = *Config;
    FxKernelDpcInitialize(&dpc->Dpc, FxDpcRoutine, dpc);
    dpc->Obj.Dispose = FxDpcDispose;
    status = FxObjectCommit(&dpc->Obj, Attributes, NULL, TRUE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&dpc->Obj);
        return status;
    }
    dpc->Lock = Config->AutomaticSerialization ? FxObjectGetSyncLock(&dpc->Obj) : NULL;
    *Dpc = (WDFDPC)dpc;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN WdfDpcEnqueue(WDFDPC Dpc) {
    FxDpc *dpc = (FxDpc *)FxObjectFromHandle(Dpc, FxTypeDpc, "WdfDpcEnqueue");
    if (dpc == NULL || FxReadLong(&dpc->Obj.State) != FxObjectAlive) {
        return FALSE;
    }
    return FxKernelDpcQueue(&dpc->Dpc);
}

extern "C" BOOLEAN WdfDpcCancel(WDFDPC Dpc, BOOLEAN Wait) {
    FxDpc *dpc = (FxDpc *)FxObjectFromHandle(Dpc, FxTypeDpc, "WdfDpcCancel");
    if (dpc == NULL) {
        return FALSE;
    }
    BOOLEAN removed = FxKernelDpcRemove(&dpc->Dpc);
    if (Wait && FxVerifierCheckPassive("WdfDpcCancel with Wait")) {
        FxKernelDpcFlush();
        FxWaitNotRunning(&dpc->Running);
    }
    return removed;
}

extern "C" WDFOBJECT WdfDpcGetParentObject(WDFDPC Dpc) {
    FxDpc *dpc = (FxDpc *)FxObjectFromHandle(Dpc, FxTypeDpc, "WdfDpcGetParentObject");
    return dpc != NULL ? (WDFOBJECT)dpc->Obj.Parent : NULL;
}

extern "C" PKDPC WdfDpcWdmGetDpc(WDFDPC Dpc) {
    FxDpc *dpc = (FxDpc *)FxObjectFromHandle(Dpc, FxTypeDpc, "WdfDpcWdmGetDpc");
    return dpc != NULL ? &dpc->Dpc.Dpc : NULL;
}

// ---- Timers -------------------------------------------------------------------------------------

static VOID NTAPI FxTimerRoutine(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    FxTimer *timer = (FxTimer *)Context;
    InterlockedIncrement(&timer->Running);
    if (timer->Lock != NULL) {
        FxSyncLockAcquire(timer->Lock);
    }
    FxWritePointer(&timer->CallbackThread, (PVOID)KeGetCurrentThread());
    timer->Config.EvtTimerFunc((WDFTIMER)timer);
    FxWritePointer(&timer->CallbackThread, NULL);
    if (timer->Lock != NULL) {
        FxSyncLockRelease(timer->Lock);
    }
    InterlockedDecrement(&timer->Running);
}

static VOID FxTimerStopInternal(FxTimer *Timer, BOOLEAN Wait, BOOLEAN *WasSet) {
    BOOLEAN set = KeCancelTimer(&Timer->Timer);
    FxKernelTimerDpcRemove(&Timer->Dpc);
    if (Wait) {
        FxKernelDpcFlush();
        FxWaitNotRunning(&Timer->Running);
    }
    if (WasSet != NULL) {
        *WasSet = set;
    }
}

static VOID FxTimerDispose(FxObject *Object) {
    FxTimer *timer = (FxTimer *)Object;
    BOOLEAN mayWait = KeGetCurrentIrql() == PASSIVE_LEVEL &&
                      FxReadPointer(&timer->CallbackThread) != (PVOID)KeGetCurrentThread();
    FxTimerStopInternal(timer, mayWait, NULL);
}

extern "C" NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                                   WDFTIMER *Timer) {
    *Timer = NULL;
    if (Config == NULL || Config->Size != sizeof(WDF_TIMER_CONFIG) || Config->EvtTimerFunc == NULL ||
        (LONG)Config->Period < 0) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfTimerCreate: bad config");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = FxCheckCallbackParent(Attributes, "WdfTimerCreate");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FxObject *parent = (FxObject *)Attributes->ParentObject;
    FxTimer *timer = (FxTimer *)FxObjectAllocate(FxTypeTimer, sizeof(FxTimer), parent->Driver);
    if (timer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    timer->Config = *Config;
    KeInitializeTimerEx(&timer->Timer, NotificationTimer);
    KeInitializeDpc(&timer->Dpc, FxTimerRoutine, timer);
    timer->Obj.Dispose = FxTimerDispose;
    status = FxObjectCommit(&timer->Obj, Attributes, NULL, TRUE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&timer->Obj);
        return status;
    }
    timer->Lock = Config->AutomaticSerialization ? FxObjectGetSyncLock(&timer->Obj) : NULL;
    *Timer = (WDFTIMER)timer;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
    FxTimer *timer = (FxTimer *)FxObjectFromHandle(Timer, FxTypeTimer, "WdfTimerStart");
    if (timer == NULL || FxReadLong(&timer->Obj.State) != FxObjectAlive) {
        return FALSE;
    }
    LARGE_INTEGER due;
    due.QuadPart = DueTime;
    return KeSetTimerEx(&timer->Timer, due, (LONG)timer->Config.Period, &timer->Dpc);
}

extern "C" BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
    FxTimer *timer = (FxTimer *)FxObjectFromHandle(Timer, FxTypeTimer, "WdfTimerStop");
    if (timer == NULL) {
        return FALSE;
    }
    if (Wait) {
        if (!FxVerifierCheckPassive("WdfTimerStop with Wait")) {
            Wait = FALSE;
        } else if (FxReadPointer(&timer->CallbackThread) == (PVOID)KeGetCurrentThread()) {
            FxVerifierReport(FxRulePassiveCallAtDispatch,
                             "WdfTimerStop with Wait from the timer's own callback");
            Wait = FALSE;
        }
    }
    BOOLEAN wasSet = FALSE;
    FxTimerStopInternal(timer, Wait, &wasSet);
    return wasSet;
}

extern "C" WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
    FxTimer *timer = (FxTimer *)FxObjectFromHandle(Timer, FxTypeTimer, "WdfTimerGetParentObject");
    return timer != NULL ? (WDFOBJECT)timer->Obj.Parent : NULL;
}
