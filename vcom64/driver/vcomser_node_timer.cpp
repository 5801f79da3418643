#include "vcomser_node_timer.h"

#include "vcomdev.h"
#include "vcomser_clock.h"

PVCOM_DEVICE_EXTENSION VCOMSER_NodeRecord(PTRANSFER_NODE Node) {
    return VCOMDEV_Record(Node->DeviceObject);
}

BOOLEAN VCOMSER_TakeTimerReference(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    if (!NT_SUCCESS(IoAcquireRemoveLock(Ext->RemoveLockRef, Node)))
        return FALSE;
    InterlockedIncrement(&Ext->TimerRefs);
    return TRUE;
}

VOID VCOMSER_DropTimerReference(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node) {
    InterlockedDecrement(&Ext->TimerRefs);
    IoReleaseRemoveLock(Ext->RemoveLockRef, Node);
}

VOID VCOMSER_ArmNodeTimer(PTRANSFER_NODE Node, ULONGLONG Ms) {
    Node->TimerRefHeld = 1;
    KeSetTimer(&Node->Timer, VCOMSER_RelativeDue(Ms), &Node->TimerDpc);
}

VOID VCOMSER_CancelNodeTimer(PTRANSFER_NODE Node) {
    if (!Node->TimerRefHeld)
        return;
    Node->TimerRefHeld = 0;
    if (KeCancelTimer(&Node->Timer)) {
        VCOMSER_DropTimerReference(VCOMSER_NodeRecord(Node), Node);
        return;
    }
    // Expired already: its routine is queued or waits for the node's lock, and gives the
    // reference back when it runs.
    Node->ExpiryOwed = 1;
}

VOID VCOMSER_ReleaseExpiredTimer(PTRANSFER_NODE Node) {
    if (!Node->TimerRefHeld)
        return;
    Node->TimerRefHeld = 0;
    VCOMSER_DropTimerReference(VCOMSER_NodeRecord(Node), Node);
}

VOID VCOMSER_NodeTimerExpired(PVOID Context, ULONG Kind, PVCOMSER_NODE_EXPIRED Expired) {
    auto *node = static_cast<PTRANSFER_NODE>(Context);
    if (node->DeviceObject == NULL)
        return;
    PVCOM_DEVICE_EXTENSION ext = VCOMSER_NodeRecord(node);
    PKSPIN_LOCK lock = Kind == VCOM_KIND_READ ? &ext->ReadLock : &ext->WriteLock;
    KIRQL irql = VCOMDEV_Lock(lock);
    if (node->ExpiryOwed) {
        node->ExpiryOwed = 0;
        VCOMSER_DropTimerReference(ext, node);
    } else if (node->TimerRefHeld) {
        if (node->Irp != NULL) {
            node->TimedOut = 1;
            Expired(ext, node);
        } else {
            VCOMSER_ReleaseExpiredTimer(node);
        }
    }
    VCOMDEV_Unlock(lock, irql);
}
