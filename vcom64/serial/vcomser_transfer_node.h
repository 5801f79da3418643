// The record of one waiting read, write, flush or immediate character: what the request asks,
// what has been done for it, and its time-out. The read and write queues link these records.
#pragma once

#include "kernel_api.h"

struct _TRANSFER_NODE;

// Completion step of a transfer node.
typedef NTSTATUS (*PTRANSFER_NODE_DONE)(struct _TRANSFER_NODE *Node);

// One waiting read, write, flush or immediate character.
typedef struct _TRANSFER_NODE {
    LIST_ENTRY Link;
    PDEVICE_OBJECT DeviceObject;
    ULONG PurgeSeen;
    PUCHAR Data;
    ULONG TransferSize;
    PUCHAR Buffer;
    ULONG Length;
    ULONG Count;
    NTSTATUS Status;
    PTRANSFER_NODE_DONE OnDone;
    PIRP Irp;
    KTIMER Timer;
    KDPC TimerDpc;
    UCHAR TimedOut;
    ULONGLONG TimeoutMs;
    ULONG IntervalMs;
    UCHAR IntervalArmed;
    UCHAR Aborted;
    UCHAR FirstByteWait;
    struct _TRANSFER_NODE *Next;
    // Kept by the driver beside the fields above: whether the node's timer holds its remove-lock
    // reference now (armed, or expired and not yet handled), so that the timer routine and the
    // paths that cancel the timer give it back exactly once; and whether a write's bytes were
    // handed to the bus (its Information is then the bytes sent).
    UCHAR TimerRefHeld;
    UCHAR TransferStarted;
    // The driver's own record of the timer's arming, so that the timer routine decides without
    // asking the timer for its state: an expiry whose arming was given up (the request ended
    // first) keeps its reference until its routine has run, and the node is not armed again
    // before; a timer is re-armed only after it was cancelled before expiring.
    UCHAR ExpiryOwed;
    // A write whose request was cancelled while its bytes were on the bus: it ends as cancelled,
    // not as timed out.
    UCHAR CancelRequested;
    // The end of a read's total time-out on the driver's clock (VCOMSER_NowMs), which a re-armed
    // interval timer never outlasts; 0: none.
    ULONGLONG TotalDueMs;
} TRANSFER_NODE, *PTRANSFER_NODE;
