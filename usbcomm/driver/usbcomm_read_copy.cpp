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
    if (ReceptionBelowPauseLevel(&Context->RxRing) &&
        InterlockedExchange(&Context->ReadRestartPending, 0) == 1) {
        // A restart the framework refuses (the target is stopped) stays pending for the next
        // pass, instead of leaving reception stopped until the port is opened again.
        if (!NT_SUCCESS(StartReader(Context))) {
            InterlockedExchange(&Context->ReadRestartPending, 1);
        }
    }
    return Context->ReadCopied >= Context->ReadLength;
}
