// The read path: read requests, the transfer nodes that wait for received data, their
// time-outs and cancellation, and where received bytes go (the waiting read or the ring).
//
// ReadLock guards the ring, ReadQueue, CurrentRead, the read free list, ReadDoneList and every
// read node in use. Requests are never completed under it: finished reads go to ReadDoneList,
// which the interrupt service thread completes. Whoever clears a request's non-empty cancel
// routine by atomic exchange owns the request.
#pragma once

#include "vcom_device.h"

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

// Gives back the timer's remove-lock reference if the timer holds one, cancelling it if still
// armed. Read and write nodes; the caller holds the node's lock.
VOID VCOMSER_CancelNodeTimer(PTRANSFER_NODE Node);

// Purge steps (ReadLock held). Flags: 0x01 current read marked, 0x02 a queued read marked,
// 0x04 a queued read left alone, 0x08 the current read left alone.
enum : ULONG {
    VCOM_PURGE_MARKED_CURRENT = 0x01,
    VCOM_PURGE_MARKED_QUEUED = 0x02,
    VCOM_PURGE_LEFT_QUEUED = 0x04,
    VCOM_PURGE_LEFT_CURRENT = 0x08,
};
ULONG VCOMSER_MarkReadsForPurge(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_RemovePurgedReads(PVCOM_DEVICE_EXTENSION Ext);

// Abandons every queued read and write node (close, cleanup, removal).
VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext);

// Empties the receive ring.
VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext);

// Lets the receive events of the bytes in the ring be reported again and scans for them (the
// data threads, when the ring is full enough to slow reception).
VOID VCOMSER_RescanRing(PVCOM_DEVICE_EXTENSION Ext);

// Raises RXCHAR and RXFLAG for bytes waiting in the ring, once per read cycle.
VOID VCOMSER_ScanRingForEvents(PVCOM_DEVICE_EXTENSION Ext, BOOLEAN TakeLock);
