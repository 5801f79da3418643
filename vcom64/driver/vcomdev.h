// Device helpers shared by every module: the timed pause, record initialisation, the lock
// variant chosen by level, the counter of a completion kind and remove-lock references.
#pragma once

#include "vcom_device.h"

// Pauses the calling thread for Duration, a time in units of 100 ns (either sign is taken as a
// relative time). Passive level only; above it the call returns at once.
VOID VCOMDEV_Sleep(PVCOM_DEVICE_EXTENSION Ext, LONGLONG Duration);

// Relative times in 100 ns units.
constexpr LONGLONG VCOM_MS = 10000;

// Initialises every event, list, lock, wait table and the remove lock of a zeroed record.
VOID VCOMDEV_InitializeRecord(PVCOM_DEVICE_EXTENSION Ext);

// Spin locks are taken with the raise-to-dispatch variant at passive level and the
// at-dispatch-level variant above it.
KIRQL VCOMDEV_Lock(PKSPIN_LOCK Lock);
VOID VCOMDEV_Unlock(PKSPIN_LOCK Lock, KIRQL Previous);

// Reads a counter that other threads change by atomic add.
inline LONG VCOMDEV_ReadCount(volatile LONG *Counter) {
    return InterlockedCompareExchange(Counter, 0, 0);
}

// Counter given back when a request of the completion kind finishes.
volatile LONG *VCOMDEV_KindCounter(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind);

// A create keeps its remove-lock reference and its OpenCount until the handle's close, so both
// are taken and given back under the file object the two requests share.
BOOLEAN VCOMDEV_IsOpenOrClose(PIRP Irp);
PVOID VCOMDEV_LockTag(PIRP Irp);

// Admits a request: remove-lock reference plus the matching counter (OpenCount for a create).
NTSTATUS VCOMDEV_Admit(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// Gives back what the admission took: the remove-lock reference and the counter of the kind,
// or OpenCount for a create or close.
VOID VCOMDEV_Release(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, ULONG Kind);

// Starts Routine(Context) as a system thread and waits on Started until the thread says whether
// its start went well: *StartOk is set to 1 first and the thread clears it on a failure, before
// it signals. A running thread is kept as a reference to its object in *Object with *Handle NULL,
// or, when no reference could be taken, as its handle in *Handle (*Handle is set before the
// wait, so the thread finds it there). On a failure both are NULL: the status of the thread's
// creation, or STATUS_UNSUCCESSFUL when it gave no handle or reported its start failed. *StartOk
// is 0 afterwards. Passive level only.
NTSTATUS VCOMDEV_StartThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PUCHAR StartOk,
                             HANDLE *Handle, PVOID *Object);
// The started thread's side when its start fails: clears *StartOk before it signals Started (the
// starter reads it right after), then ends the thread with Status.
VOID VCOMDEV_FailThreadStart(PUCHAR StartOk, PKEVENT Started, NTSTATUS Status);

// Completion routine of a request sent down and waited for: signals the KEVENT that Context
// points to and keeps the request for its sender.
NTSTATUS VCOMDEV_SignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Completes a request with a status and information, priority boost 0.
NTSTATUS VCOMDEV_Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

// Admits a read or a write (Kind VCOM_KIND_READ or VCOM_KIND_WRITE) at its dispatch routine: one
// without a device or on a closed port, or one the remove lock refuses, is completed here and
// NULL is returned with the status to report in *Refused; otherwise the remove-lock reference and
// the kind's counter are taken and the device record is returned.
PVCOM_DEVICE_EXTENSION VCOMDEV_AdmitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Kind,
                                             NTSTATUS *Refused);
// Gives back what the admission took and completes the request; returns what its dispatch
// routine reports: STATUS_PENDING for a request marked pending, which must be reported pending,
// else Status.
NTSTATUS VCOMDEV_ReleaseAndComplete(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, ULONG Kind, NTSTATUS Status,
                                    ULONG_PTR Information);

// Skips the current stack location, passes the request to LowerDeviceObject, then gives back
// its remove-lock reference and OutstandingCount; returns the lower driver's status. The
// request is not completed here.
NTSTATUS VCOMDEV_PassDown(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// The same for a power request: the next power request is started and PoCallDriver is used.
NTSTATUS VCOMDEV_PassDownPower(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);
