/* The framework's few calls that a kernel hosted in user mode (the Wine bench) serves differently
   from the platform's kernel, each behind one helper. Built with FX_USER_MODE_KERNEL_HOST (only the
   framework loader's bench image is), the helpers give the platform's behaviour through calls such a
   host does serve; built without it, they are the platform's calls unchanged.

   - Key access: a handle a kernel-mode caller opened is not checked for the access it was opened
     with when the caller uses it (ObReferenceObjectByHandle with KernelMode), so a driver may open
     its hardware key with STANDARD_RIGHTS_ALL and read values through it. A user-mode host checks
     every use: the framework asks such a host for read and write access besides what was asked.
   - DPCs: such a host may never run a DPC that KeInsertQueueDpc queued, and may end the process
     at KeRemoveQueueDpc. The framework's own DPCs then go into a queue of its own, served in order
     by one system thread of the framework image, with the platform's queueing rules (a DPC is in
     the queue at most once, and may queue itself again while it runs). Kernel timers' DPCs stay the
     kernel's: such a host runs them when the timer expires. */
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
/* Ends the framework image's DPC thread, once no driver is bound (nothing to do elsewhere). */
VOID FxKernelDpcShutdown();
