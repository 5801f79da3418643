// The read and write paths' pools of transfer nodes: a node is taken off the path's free list, or
// allocated when none may be reused, and given back to that list, with the path's counts of nodes
// in use and allocated. Nodes are freed only with the device (VCOMDEV_FreeResources).
#pragma once

#include "vcom_device.h"

// A node of the path of Kind (VCOM_KIND_READ: ReadNodeFreeList, ReadNodesInUse,
// ReadNodesAllocated; VCOM_KIND_WRITE: the write side's), or NULL when no memory is left. A new
// node's timer and timer DPC (TimerRoutine, the path's own) are set up here once: a recycled node's
// DPC may still be queued from its last use and must not be re-initialised under the DPC queue.
// The caller holds the path's lock (ReadLock or WriteLock) and resets the node for its request.
PTRANSFER_NODE VCOMSER_TakeNode(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind, PKDEFERRED_ROUTINE TimerRoutine);

// Gives Node back to the free list of the path of Kind; the caller holds that path's lock.
VOID VCOMSER_ReturnNode(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind, PTRANSFER_NODE Node);
