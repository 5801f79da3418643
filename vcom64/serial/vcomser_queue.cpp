// Decides the order of the read and write queues: where a node goes, which node is taken next,
// which free node may be reused, and how many bytes the writes still hold.
#include "vcomser_queue.h"

BOOLEAN VCOMSER_QueueAppend(PTRANSFER_NODE *Queue, PTRANSFER_NODE Node) {
    Node->Next = NULL;
    if (*Queue == NULL) {
        *Queue = Node;
        return TRUE;
    }
    PTRANSFER_NODE tail = *Queue;
    while (tail->Next != NULL)
        tail = tail->Next;
    tail->Next = Node;
    return FALSE;
}

VOID VCOMSER_QueuePush(PTRANSFER_NODE *Queue, PTRANSFER_NODE Node) {
    Node->Next = *Queue;
    *Queue = Node;
}

PTRANSFER_NODE VCOMSER_QueuePop(PTRANSFER_NODE *Queue) {
    PTRANSFER_NODE head = *Queue;
    if (head != NULL) {
        *Queue = head->Next;
        head->Next = NULL;
    }
    return head;
}

BOOLEAN VCOMSER_QueueUnlink(PTRANSFER_NODE *Queue, PTRANSFER_NODE Node) {
    for (PTRANSFER_NODE *link = Queue; *link != NULL; link = &(*link)->Next) {
        if (*link == Node) {
            *link = Node->Next;
            Node->Next = NULL;
            return TRUE;
        }
    }
    return FALSE;
}

PTRANSFER_NODE VCOMSER_QueueFindRequest(PTRANSFER_NODE Queue, PIRP Irp) {
    for (PTRANSFER_NODE node = Queue; node != NULL; node = node->Next) {
        if (node->Irp == NULL)
            continue;
        // A purge-marked node is no longer a reader for new data, but it still owns its request.
        if (Irp == NULL ? !node->Aborted : node->Irp == Irp)
            return node;
    }
    return NULL;
}

ULONG VCOMSER_QueuedWriteBytes(PTRANSFER_NODE Queue) {
    ULONG bytes = 0;
    for (PTRANSFER_NODE node = Queue; node != NULL; node = node->Next)
        bytes += node->Count != 0 ? node->Count : node->Length;
    return bytes;
}

PTRANSFER_NODE VCOMSER_TakeFreeNode(PLIST_ENTRY FreeList) {
    for (PLIST_ENTRY link = FreeList->Flink; link != FreeList; link = link->Flink) {
        PTRANSFER_NODE node = CONTAINING_RECORD(link, TRANSFER_NODE, Link);
        if (node->ExpiryOwed)
            continue;
        RemoveEntryList(link);
        return node;
    }
    return NULL;
}

VOID VCOMSER_ResetNode(PTRANSFER_NODE Node) {
    Node->DeviceObject = NULL;
    Node->PurgeSeen = 0;
    Node->Data = NULL;
    Node->TransferSize = 0;
    Node->Buffer = NULL;
    Node->Length = 0;
    Node->Count = 0;
    Node->Status = STATUS_SUCCESS;
    Node->OnDone = NULL;
    Node->Irp = NULL;
    Node->TimedOut = 0;
    Node->TimeoutMs = 0;
    Node->IntervalMs = 0;
    Node->IntervalArmed = 0;
    Node->Aborted = 0;
    Node->FirstByteWait = 0;
    Node->Next = NULL;
    Node->TimerRefHeld = 0;
    Node->TransferStarted = 0;
    Node->CancelRequested = 0;
    Node->TotalDueMs = 0;
    // ExpiryOwed stays: it belongs to the timer, which may still have a routine to run.
}
