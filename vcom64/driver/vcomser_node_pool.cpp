// Decides where a read or write node comes from and goes back to.
#include "vcomser_node_pool.h"

#include "vcom_driver.h"
#include "vcomser_queue.h"

namespace {

struct NodePool {
    PLIST_ENTRY FreeList;
    volatile LONG *InUse;
    volatile LONG *Allocated;
};

NodePool PoolOf(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind) {
    if (Kind == VCOM_KIND_READ)
        return {&Ext->ReadNodeFreeList, &Ext->ReadNodesInUse, &Ext->ReadNodesAllocated};
    return {&Ext->WriteNodeFreeList, &Ext->WriteNodesInUse, &Ext->WriteNodesAllocated};
}

} // namespace

PTRANSFER_NODE VCOMSER_TakeNode(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind, PKDEFERRED_ROUTINE TimerRoutine) {
    NodePool pool = PoolOf(Ext, Kind);
    PTRANSFER_NODE node = VCOMSER_TakeFreeNode(pool.FreeList);
    if (node == NULL) {
        node = static_cast<PTRANSFER_NODE>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(TRANSFER_NODE), VCOM_POOL_TAG));
        if (node == NULL)
            return NULL;
        InterlockedIncrement(pool.Allocated);
        KeInitializeTimer(&node->Timer);
        KeInitializeDpc(&node->TimerDpc, TimerRoutine, node);
        node->ExpiryOwed = 0;
    }
    InterlockedIncrement(pool.InUse);
    return node;
}

VOID VCOMSER_ReturnNode(PVCOM_DEVICE_EXTENSION Ext, ULONG Kind, PTRANSFER_NODE Node) {
    NodePool pool = PoolOf(Ext, Kind);
    Node->Irp = NULL;
    Node->Next = NULL;
    InsertTailList(pool.FreeList, &Node->Link);
    InterlockedDecrement(pool.InUse);
}
