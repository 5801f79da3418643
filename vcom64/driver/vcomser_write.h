// The write path: writes, flushes and immediate characters as transfer nodes in one write
// queue, their time-outs and cancellation, and the completion step the write thread runs.
//
// WriteLock guards WriteQueue, the write free list, WriteDoneList, the bulk-out slot and every
// write node in use. The cancel routine is entered holding the cancel spin lock and takes
// WriteLock under it; no other path takes the cancel spin lock.
#pragma once

#include "vcom_device.h"

// Dispatch routine of IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS.
NTSTATUS VCOMSER_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// IOCTL_SERIAL_IMMEDIATE_CHAR after the control checks: every input byte is sent ahead of the
// queued writes. STATUS_PENDING when queued; otherwise the status to complete with.
NTSTATUS VCOMSER_ImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Queue a node at the tail (writes, flushes) or at the head (immediate characters).
NTSTATUS VCOMSER_QueueWrite(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node);
NTSTATUS VCOMSER_QueueWriteFirst(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node);

// OnDone of write nodes. TakeLock FALSE: the caller holds WriteLock and calls
// VCOMSER_ReportTxEmpty once it has released it.
NTSTATUS VCOMSER_WriteNodeDone(PTRANSFER_NODE Node, BOOLEAN TakeLock);
NTSTATUS VCOMSER_WriteNodeDoneLocked(PTRANSFER_NODE Node);

// Raises TXEMPTY when the write queue is empty and nothing is being sent.
VOID VCOMSER_ReportTxEmpty(PVCOM_DEVICE_EXTENSION Ext);

// Cancel routine and timer routine of writes.
VOID VCOMSER_CancelWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI VCOMSER_WriteTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

// Takes a write node from the free list or pool, ready to fill (NULL: no memory); gives one back.
PTRANSFER_NODE VCOMSER_AllocWriteNode(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_FreeWriteNode(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node); // WriteLock held

// Abandons every queued write node with STATUS_DELETE_PENDING (close, cleanup, removal).
VOID VCOMSER_FlushWriteQueue(PVCOM_DEVICE_EXTENSION Ext);

// Bytes not yet sent: the transfer in flight and the queued writes.
ULONG VCOMSER_PendingWriteBytes(PVCOM_DEVICE_EXTENSION Ext);

// Whether a write node carries a flush request.
BOOLEAN VCOMSER_IsFlush(PTRANSFER_NODE Node);

// PURGE_TXABORT: every write and immediate character queued before the purge arrived ends as
// cancelled, and the one on the bus when its transfer, cancelled now, ends; flushes go on.
VOID VCOMSER_AbortWrites(PVCOM_DEVICE_EXTENSION Ext);

// Whether an immediate character waits in the write queue (WriteLock taken here).
BOOLEAN VCOMSER_ImmediateWaiting(PVCOM_DEVICE_EXTENSION Ext);
