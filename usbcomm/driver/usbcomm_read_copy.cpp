// Moving received bytes from the ring into the read being filled; the point where paused
// bulk-request reception resumes.
#include "usbcomm_ops.h"

#include "usbcomm_reception.h"

// Runs under the device's lock (the read service).
BOOLEAN CopyRingToRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    uint8_t byte = 0;
    while (Context->ReadCopied < Context->ReadLength && RingGet(&Context->RxRing, &byte)) {
        *Context->ReadBuffer++ = byte;
        ++Context->ReadCopied;
        --Context->CommStatus.AmountInInQueue;
    }
    // The exchange that observes the pause is the one that restarts, so only one restart fires.
    // The read is sent from a DPC of its own, outside the device's lock.
    if (ReceptionBelowPauseLevel(&Context->RxRing) &&
        InterlockedExchange(&Context->ReadRestartPending, 0) == 1) {
        WdfDpcEnqueue(Context->ReaderRestartDpc);
    }
    return Context->ReadCopied >= Context->ReadLength;
}
