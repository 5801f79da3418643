// The time-out timer of a read or write node: its remove-lock reference, arming, cancelling, and
// the one shape of its timer routine, which decides on the driver's own record of the arming
// (TimerRefHeld, ExpiryOwed) and never asks the timer for its state.
//
// Invariant: a node's timer that is armed, or has expired and not yet been handled, holds exactly
// one remove-lock reference counted in TimerRefs. A timer is re-armed only once cancelled before
// expiring, and a node is armed again only once an owed expiry's routine has run.
#pragma once

#include "vcom_device.h"

// The device record a node belongs to.
PVCOM_DEVICE_EXTENSION VCOMSER_NodeRecord(PTRANSFER_NODE Node);

// One remove-lock reference for a timer of Node (FALSE: the device is going away), and its
// hand-back.
BOOLEAN VCOMSER_TakeTimerReference(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node);
VOID VCOMSER_DropTimerReference(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node);

// Arms the node's timer Ms milliseconds from now; the caller holds the reference it keeps.
VOID VCOMSER_ArmNodeTimer(PTRANSFER_NODE Node, ULONGLONG Ms);

// Gives up the timer's arming: cancelled before expiring, its remove-lock reference is given back
// now; expired already, the reference stays for the timer routine still to run (ExpiryOwed).
// The caller holds the node's lock.
VOID VCOMSER_CancelNodeTimer(PTRANSFER_NODE Node);

// The timer routine's own hand-back of the reference of the expiry it handles (node's lock held).
VOID VCOMSER_ReleaseExpiredTimer(PTRANSFER_NODE Node);

// What a path does when its node's timer expired with a request on the node (node's lock held).
typedef VOID (*PVCOMSER_NODE_EXPIRED)(PVCOM_DEVICE_EXTENSION Ext, PTRANSFER_NODE Node);

// The body of a node's timer routine; Context is the routine's context, the node. A node whose
// device is gone has nothing to do. Otherwise, under the path's lock (ReadLock for Kind
// VCOM_KIND_READ, else WriteLock): an owed expiry only hands its reference back; an armed node's
// expiry marks it timed out and runs Expired, or, without a request, hands the reference back.
VOID VCOMSER_NodeTimerExpired(PVOID Context, ULONG Kind, PVCOMSER_NODE_EXPIRED Expired);
