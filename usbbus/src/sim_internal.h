// Shared between the simulated device's files: per-request bookkeeping and the locked helpers.
#pragma once

#include "usbbus/descriptor_walk.h"
#include "usbbus/sim_device.h"

// Pool tag of everything the bus allocates ("USim" in memory order).
#define SIMUSB_TAG ((ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'i' << 16) | ((ULONG)'m' << 24))

#ifndef STATUS_DEVICE_NOT_CONNECTED
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#endif

inline ULONG SimUsbEndpointIndex(UCHAR address) {
    return (address & 0x0F) + ((address & 0x80) ? 16u : 0u);
}

// While the bus owns a request it keeps its bookkeeping in the request's driver context:
// [0] the device, [1] the endpoint, [2] the time it falls due (ms), [3] flags.
constexpr ULONG_PTR kIrpHung = 1;
constexpr ULONG_PTR kIrpHeld = 2; // an IN transfer holding bytes under the hold fault

inline void SimUsbIrpSetContext(PIRP irp, PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, ULONG dueMs) {
    irp->Tail.Overlay.DriverContext[0] = dev;
    irp->Tail.Overlay.DriverContext[1] = ep;
    irp->Tail.Overlay.DriverContext[2] = (PVOID)(ULONG_PTR)dueMs;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
}
inline PSIMUSB_DEVICE SimUsbIrpDevice(PIRP irp) {
    return (PSIMUSB_DEVICE)irp->Tail.Overlay.DriverContext[0];
}
inline SIMUSB_ENDPOINT *SimUsbIrpEndpoint(PIRP irp) {
    return (SIMUSB_ENDPOINT *)irp->Tail.Overlay.DriverContext[1];
}
inline ULONG SimUsbIrpDue(PIRP irp) {
    return (ULONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[2];
}
inline bool SimUsbIrpHung(PIRP irp) {
    return ((ULONG_PTR)irp->Tail.Overlay.DriverContext[3] & kIrpHung) != 0;
}
inline void SimUsbIrpSetHung(PIRP irp, bool hung) {
    irp->Tail.Overlay.DriverContext[3] = (PVOID)(ULONG_PTR)(hung ? kIrpHung : (ULONG_PTR)0);
}
inline bool SimUsbIrpHeld(PIRP irp) {
    return ((ULONG_PTR)irp->Tail.Overlay.DriverContext[3] & kIrpHeld) != 0;
}
inline void SimUsbIrpSetHeld(PIRP irp) {
    irp->Tail.Overlay.DriverContext[3] = (PVOID)((ULONG_PTR)irp->Tail.Overlay.DriverContext[3] | kIrpHeld);
}
inline PURB SimUsbIrpUrb(PIRP irp) {
    return (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
}

PUCHAR SimUsbTransferBuffer(PIRP irp, PVOID buffer, PMDL mdl);
bool SimUsbAppendLocked(SIMUSB_ENDPOINT *ep, const UCHAR *data, ULONG length);
// Records the outcome and moves the request to the ready list (it is no longer on any endpoint).
void SimUsbFinishLocked(PSIMUSB_DEVICE dev, PIRP irp, NTSTATUS status, USBD_STATUS usbd);
void SimUsbCountFinished(SIMUSB_ENDPOINT *ep, PIRP irp);
// Every waiting transfer of the endpoint ends with this status.
void SimUsbFlushEndpointLocked(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, NTSTATUS status, USBD_STATUS usbd);
// Moves every transfer that can finish now to the ready list.
void SimUsbServiceLocked(PSIMUSB_DEVICE dev, ULONG *nextDue);
// Puts a request on the endpoint's waiting list with its cancel routine; returns STATUS_PENDING.
NTSTATUS SimUsbQueueLocked(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, PIRP irp);
UCHAR SimUsbResolveEndpointLocked(PSIMUSB_DEVICE dev, UCHAR endpoint);
// SimUsbRunCompletions that also gives the nanoseconds until the next paced transfer's instant
// (0: none waits). A device that is gone completes its paced transfers at once.
ULONG SimUsbRunCompletionsEx(PSIMUSB_DEVICE Device, ULONG *NextDueMs, ULONGLONG *NextPacedNs);
// Asks the hosting layer to run SimUsbRunCompletions soon. Call without the lock.
void SimUsbKick(PSIMUSB_DEVICE dev);
