// The read and write queues: transfer nodes singly linked through Next, oldest first. Plain
// operations; the caller holds the queue's lock (ReadLock or WriteLock).
#pragma once

#include "vcomser_transfer_node.h"

// Appends Node at the tail; returns whether the queue was empty before.
BOOLEAN VCOMSER_QueueAppend(PTRANSFER_NODE *Queue, PTRANSFER_NODE Node);

// Puts Node at the head (immediate characters).
VOID VCOMSER_QueuePush(PTRANSFER_NODE *Queue, PTRANSFER_NODE Node);

// Takes the head off, or returns NULL.
PTRANSFER_NODE VCOMSER_QueuePop(PTRANSFER_NODE *Queue);

// Takes a node off a free list (linked through Link) whose timer has no expiry left to hand back,
// or returns NULL: a node is armed again only once its last expiry's routine has run.
PTRANSFER_NODE VCOMSER_TakeFreeNode(PLIST_ENTRY FreeList);

// Clears a read or write node for its next request: everything but its timer and timer DPC.
VOID VCOMSER_ResetNode(PTRANSFER_NODE Node);

// Unlinks Node; returns whether it was in the queue. The others keep their order.
BOOLEAN VCOMSER_QueueUnlink(PTRANSFER_NODE *Queue, PTRANSFER_NODE Node);

// The node that carries Irp; with Irp NULL, the first that carries any request and is not
// aborted by a purge (the oldest waiting reader).
PTRANSFER_NODE VCOMSER_QueueFindRequest(PTRANSFER_NODE Queue, PIRP Irp);

// Bytes the write queue still has to send: per node Count when non-zero, else Length.
ULONG VCOMSER_QueuedWriteBytes(PTRANSFER_NODE Queue);
