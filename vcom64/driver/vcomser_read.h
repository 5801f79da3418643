// The read path: read requests, the transfer nodes that wait for received data, their
// time-outs and cancellation, and where received bytes go (the waiting read or the ring).
//
// ReadLock guards the ring, ReadQueue, CurrentRead, the read free list, ReadDoneList and every
// read node in use. Requests are never completed under it: finished reads go to ReadDoneList,
// which the interrupt service thread completes. Whoever clears a request's non-empty cancel
// routine by atomic exchange owns the request.
#pragma once

#include "vcom_device.h"
#include "vcomser_records.h"

// Dispatch routine of IRP_MJ_READ.
NTSTATUS VCOMSER_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Copies ring bytes into the read; TRUE when it is to be completed now. Caller holds ReadLock.
BOOLEAN VCOMSER_CopyToRead(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PTRANSFER_NODE Node);

// Appends a received block to the ring, records overruns and raises the receive events.
// Caller holds ReadLock.
VOID VCOMSER_StoreReceived(PVCOM_DEVICE_EXTENSION Ext, const UCHAR *Bytes, ULONG Count);

// A read node for Irp, or a buffer-fill node without one, handed to the read thread.
NTSTATUS VCOMSER_QueueRead(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// OnDone of read nodes (caller holds ReadLock).
NTSTATUS VCOMSER_ReadNodeDone(PTRANSFER_NODE Node);

// Cancel routine and timer routine of waiting reads.
VOID VCOMSER_CancelRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI VCOMSER_ReadTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

// The current read when it carries Irp, else the queued node that does; with Irp NULL, the
// oldest read that carries any request and is not purge-marked. Caller holds ReadLock.
PTRANSFER_NODE VCOMSER_FindReadWithRequest(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// Finishes CurrentRead with Status and returns it to the free list (read thread, ReadLock held).
VOID VCOMSER_FinishCurrentRead(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node, NTSTATUS Status);

// Returns a read node to the free list (ReadLock held).
VOID VCOMSER_FreeReadNode(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node);

// What the purge asks of the read path. Marking (under ReadLock) gives the aborted mark to the
// current read and to queued reads with a request queued before the purge arrived, and reports:
enum : ULONG {
    VCOM_PURGE_CURRENT_MARKED = 0x01,
    VCOM_PURGE_QUEUED_MARKED = 0x02,
    VCOM_PURGE_QUEUED_LEFT = 0x04,  // a queued read was left unmarked
    VCOM_PURGE_CURRENT_LEFT = 0x08, // the current read was queued after the purge arrived
};
// Under ReadLock: every marked read still queued completes with STATUS_CANCELLED.
ULONG VCOMSER_MarkReadsForPurge(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_RemovePurgedReads(PVCOM_DEVICE_EXTENSION Ext);

// Abandons every queued read node with STATUS_DELETE_PENDING (VCOMSER_FlushQueuedNodes).
VOID VCOMSER_FlushReadQueue(PVCOM_DEVICE_EXTENSION Ext);

// Empties the receive ring.
VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext);

// Lets the receive events of the bytes in the ring be reported again and scans for them (the
// data threads, when the ring is full enough to slow reception).
VOID VCOMSER_RescanRing(PVCOM_DEVICE_EXTENSION Ext);
