// Moving received bytes from the ring into the read being filled; the point where paused
// bulk-request reception resumes.
#include "usbcomm_ops.h"

#include "usbcomm_reception.h"

// Runs under the device's lock (the read service).
BOOLEAN CopyRingToRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    ULONG wanted = Context->ReadCopied < Context->ReadLength ? Context->ReadLength - Context->ReadCopied : 0;
    ULONG taken = RingRead(&Context->RxRing, Context->ReadBuffer, wanted);
    Context->ReadBuffer += taken;
    Context->ReadCopied += taken;
    Context->CommStatus.AmountInInQueue -= taken;
    // The exchange that observes the pause is the one that restarts, so only one restart fires.
    // The read is sent from a DPC of its own, outside the device's lock.
    if (ReceptionBelowPauseLevel(&Context->RxRing) &&
        InterlockedExchange(&Context->ReadRestartPending, 0) == 1) {
        WdfDpcEnqueue(Context->ReaderRestartDpc);
    }
    return Context->ReadCopied >= Context->ReadLength;
}
