/* The framework's few calls that a kernel hosted in user mode (the Wine bench) serves differently
   from the platform's kernel, each behind one helper. Built with FX_USER_MODE_KERNEL_HOST (only the
   framework loader's bench image is), the helpers give the platform's behaviour through calls such a
   host does serve; built without it, they are the platform's calls unchanged.

   - Key access: a handle a kernel-mode caller opened is not checked for the access it was opened
     with when the caller uses it (ObReferenceObjectByHandle with KernelMode), so a driver may open
     its hardware key with STANDARD_RIGHTS_ALL and read values through it. A user-mode host checks
     every use: the framework asks such a host for read and write access besides what was asked.
   - Spinning: a spin-lock waiter that has spun a while stalls for a microsecond, which lets a holder
     that lost its processor go on. A user-mode host need not serve KeStallExecutionProcessor (32-bit
     Wine's HAL ends the process there), and its threads are preempted like any other: the waiter
     gives up its time slice instead.
   - DPCs: such a host may never run a DPC that KeInsertQueueDpc queued, and may end the process
     at KeRemoveQueueDpc. The framework's own DPCs then go into a queue of its own, served in order
     by one system thread of the framework image, with the platform's queueing rules (a DPC is in
     the queue at most once, and may queue itself again while it runs). Kernel timers' DPCs stay the
     kernel's: such a host runs them when the timer expires.
   - Timer cancellation: on the platform KeCancelTimer of a timer whose DPC already runs returns FALSE
     at once. A host that runs a timer's DPC as a thread-pool callback waits in KeCancelTimer until
     the callback has returned, so a cancel from inside the DPC (a send time-out's DPC cancels the
     request, the lower driver completes it in that call, the completion cancels the timer) never
     returns, and a cancel racing a callback that has begun may still say TRUE. The helper judges by a
     flag the DPC sets first: once set, the DPC is under way and owns its share. */
#pragma once

#include "wdf_api.h"

struct FxKernelDpc {
    KDPC Dpc;
#if defined(FX_USER_MODE_KERNEL_HOST)
    PKDEFERRED_ROUTINE Routine;
    PVOID Context;
    LIST_ENTRY QueueLink;
    BOOLEAN Queued;
    ULONG Sequence; // the queue's count when this was queued last
#endif
};

/* A pause in a spin lock's wait loop (KeStallExecutionProcessor(1) on the platform). */
VOID FxKernelSpinPause();

/* The access to ask the kernel for when the driver asked for Desired. */
ACCESS_MASK FxKernelKeyAccess(ACCESS_MASK Desired);

VOID FxKernelDpcInitialize(FxKernelDpc *Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context);
/* FALSE when the DPC was queued already (KeInsertQueueDpc). */
BOOLEAN FxKernelDpcQueue(FxKernelDpc *Dpc);
/* TRUE when the DPC was queued and is no more (KeRemoveQueueDpc). */
BOOLEAN FxKernelDpcRemove(FxKernelDpc *Dpc);
/* Takes a kernel timer's DPC out of the DPC queue once its timer is cancelled; a user-mode host runs
   a timer's DPC straight from the timer, so there is nothing to take out there. */
VOID FxKernelTimerDpcRemove(PKDPC Dpc);
/* Waits until every DPC queued before the call has run or been removed (KeFlushQueuedDpcs). */
VOID FxKernelDpcFlush();
/* Cancels a kernel timer (KeCancelTimer): TRUE when its DPC will not run, so the caller drops what
   the DPC would have dropped. DpcBegan is set (non-zero) by the timer's DPC before anything else. */
BOOLEAN FxKernelTimerCancel(PKTIMER Timer, volatile LONG *DpcBegan);
/* Ends the framework image's DPC thread, once no driver is bound (nothing to do elsewhere). */
VOID FxKernelDpcShutdown();
