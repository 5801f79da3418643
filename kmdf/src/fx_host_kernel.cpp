// The framework's calls that a kernel hosted in user mode serves differently (fx_host_kernel.h).
#include "fx_host_kernel.h"

#if defined(FX_USER_MODE_KERNEL_HOST)

ACCESS_MASK FxKernelKeyAccess(ACCESS_MASK Desired) {
    return Desired | KEY_READ | KEY_WRITE;
}

VOID FxKernelDpcInitialize(FxKernelDpc *Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context) {
    KeInitializeDpc(&Dpc->Dpc, Routine, Context);
    KeInitializeTimer(&Dpc->Timer);
}

BOOLEAN FxKernelDpcQueue(FxKernelDpc *Dpc) {
    LARGE_INTEGER due;
    due.QuadPart = -1; // relative: at once
    // KeSetTimer says whether the timer was set already, that is whether the DPC was still to run.
    return KeSetTimer(&Dpc->Timer, due, &Dpc->Dpc) ? FALSE : TRUE;
}

BOOLEAN FxKernelDpcRemove(FxKernelDpc *Dpc) {
    return KeCancelTimer(&Dpc->Timer);
}

VOID FxKernelTimerDpcRemove(PKDPC Dpc) {
    UNREFERENCED_PARAMETER(Dpc);
}

VOID FxKernelDpcFlush() {}

#else

ACCESS_MASK FxKernelKeyAccess(ACCESS_MASK Desired) {
    return Desired;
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

VOID FxKernelDpcFlush() {
    KeFlushQueuedDpcs();
}

#endif
