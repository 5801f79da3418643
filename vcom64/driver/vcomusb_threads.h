// The data threads of a port and their transfer slots: the read thread serves the read queue,
// the bulk-in thread it starts keeps one bulk-in transfer pending, and the write thread sends
// the write queue as bulk-out transfers through the device's single bulk-out slot.
#pragma once

#include "vcom_device.h"

// Starts the interrupt service, read and write threads (open, restart, and the start-services
// request of the read and write paths).
NTSTATUS StartServices(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_StartReadThread(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_StartWriteThread(PVCOM_DEVICE_EXTENSION Ext);

// Stop a thread and wait for it; a second caller waits for the first one's stop. The reason is
// not used. Stopping a running read thread empties the receive ring.
NTSTATUS CancelReadThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason);
NTSTATUS CancelWriteThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason);

// Pause handshakes around a pipe reset, acknowledged within 5 s (else STATUS_TIMEOUT and the
// pause request is withdrawn). The dispatch thread resumes the thread by its resume event.
NTSTATUS VCOMUSB_PauseBulkIn(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_PauseBulkOut(PVCOM_DEVICE_EXTENSION Ext);

// The transfer slots, allocated when the device is added.
NTSTATUS VCOMUSB_AllocBulkInSlot(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_AllocBulkOutSlot(PVCOM_DEVICE_EXTENSION Ext);

// Thread bodies (context: the device record) and completion routines.
VOID VCOMUSB_ReadThread(PVOID Context);
VOID VCOMUSB_BulkInThread(PVOID Context);
VOID VCOMUSB_WriteThread(PVOID Context);
NTSTATUS VCOMUSB_BulkInComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS VCOMUSB_BulkOutComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Bytes waiting for a reader: the ring plus a completed bulk-in result not yet taken. The caller
// holds ReadLock.
LONG VCOMUSB_FillLevelLocked(PVCOM_DEVICE_EXTENSION Ext);

// Shared by the thread starters: creates a system thread for Routine and waits for it to report.
// Starting is cleared by the new thread when it cannot run.
NTSTATUS VCOMUSB_StartThread(PVCOM_DEVICE_EXTENSION Ext, PKSPIN_LOCK Lock, PHANDLE Handle, PVOID *Object,
                             UCHAR *Starting, PKEVENT Started, PKSTART_ROUTINE Routine);

// Ends a thread that has been told to stop: waits for its object (or, without one, its stopped
// event) and gives back handle and object.
VOID VCOMUSB_AwaitThreadEnd(PHANDLE Handle, PVOID *Object, PKEVENT Stopped);

// Access asked for the data threads.
constexpr ULONG VCOM_THREAD_ACCESS = 0x001F03FF;
