// The serial control requests and the wait-on-mask path of the port: the kernel side of the
// serial logic in serial/ (locks, the pending wait, completion lists, the read thread handshake).
#pragma once

#include "vcom_device.h"

// Every device-control and internal device-control request that reaches the port. AtRaisedLevel
// is TRUE when it runs above PASSIVE_LEVEL (only the two wait-mask codes, in the caller's context).
NTSTATUS VCOMSER_Control(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN AtRaisedLevel);

// The single entry for raising events: bits of Value under Mask replace those of EventState.
// With ReportOnly the events are returned and no wait is completed; otherwise a pending wait whose
// mask they meet (or any, for Mask 0) is completed through EventDoneList and 0 is returned.
USHORT VCOMSER_UpdateEventState(PVCOM_DEVICE_EXTENSION Ext, USHORT Value, USHORT Mask, BOOLEAN ReportOnly);

NTSTATUS VCOMSER_WaitOnMask(PDEVICE_OBJECT DeviceObject, PVOID Buffer, PIRP Irp);
// After a new wait mask is stored: a pending wait completes with result 0, and the events raised
// under the old mask are forgotten.
VOID VCOMSER_WaitMaskChanged(PVCOM_DEVICE_EXTENSION Ext);
// A wait just parked completes at once with the events the mask names that were raised since the
// mask was set and not yet delivered to a wait (a write's TXEMPTY before the wait came).
VOID VCOMSER_DeliverPendingEvents(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_CancelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Close and cleanup: the pending wait completes with STATUS_CANCELLED.
VOID VCOMSER_AbortWait(PDEVICE_OBJECT DeviceObject);
// Every line state that is on is reported as a change (the first status query after an open).
USHORT VCOMSER_ReportLineState(PDEVICE_OBJECT DeviceObject, BOOLEAN ReportOnly);
// RXCHAR and RXFLAG from the bytes waiting in the receive ring, once per read cycle.
VOID VCOMSER_ScanRingForEvents(PVCOM_DEVICE_EXTENSION Ext, BOOLEAN TakeLock);

// IOCTL_SERIAL_PURGE, run by the dispatch thread.
NTSTATUS VCOMSER_Purge(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);
