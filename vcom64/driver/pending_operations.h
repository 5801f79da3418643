// Operations of the port that the device record, the request routing and the service threads
// call into, whose full behaviour is still to come: power, the data threads, the serial control
// requests and the read, write and wait paths. Until then each has the smallest behaviour that keeps the
// driver loading, starting, opening, closing and being removed correctly; see
// pending_operations.cpp for what each one does today.
#pragma once

#include "vcom_device.h"

// Power
NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack);
BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);
// The bus's capabilities into the record at device creation, and the power map made usable.
NTSTATUS VCOMPWR_QueryCapabilities(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMPWR_NormaliseStates(PVCOM_DEVICE_EXTENSION Ext);

// Data threads and their transfer slots (allocated when the device is added)
NTSTATUS VCOMUSB_AllocBulkInSlot(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_AllocBulkOutSlot(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS StartServices(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS CancelReadThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason);
NTSTATUS CancelWriteThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason);
NTSTATUS VCOMUSB_PauseBulkIn(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_PauseBulkOut(PVCOM_DEVICE_EXTENSION Ext);

// Read and write paths
NTSTATUS VCOMSER_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VCOMSER_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext);
// IOCTL_SERIAL_IMMEDIATE_CHAR after the control checks: STATUS_PENDING once queued ahead of the
// waiting writes; any other status is the request's (VCOMSER_Control completes it).
NTSTATUS VCOMSER_ImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The bytes still to be sent.
ULONG VCOMSER_PendingWriteBytes(PVCOM_DEVICE_EXTENSION Ext);

// What the purge asks of the read path. Marking (under ReadLock) gives the aborted mark to the
// current read and to queued reads with a request queued before the purge arrived, and reports:
enum : ULONG {
    VCOM_PURGE_CURRENT_MARKED = 0x01,
    VCOM_PURGE_QUEUED_MARKED = 0x02,
    VCOM_PURGE_QUEUED_LEFT = 0x04,  // a queued read was left unmarked
    VCOM_PURGE_CURRENT_LEFT = 0x08, // the current read was queued after the purge arrived
};
ULONG VCOMSER_MarkReadsForPurge(PVCOM_DEVICE_EXTENSION Ext);
// Under ReadLock: every marked read still queued completes with STATUS_CANCELLED.
VOID VCOMSER_RemovePurgedReads(PVCOM_DEVICE_EXTENSION Ext);
// A read node for the request, or a buffer-fill node without one (Irp NULL).
NTSTATUS VCOMSER_QueueRead(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// The serial control requests and the wait path
#include "vcomser.h"
