// Request routing: every request other than read, write and flush enters VCOMDSP_Entry, is
// admitted under the remove lock and queued for the device's dispatch thread, which handles
// queued requests one at a time at passive level through VCOMDSP_Dispatch.
#pragma once

#include "vcom_device.h"

NTSTATUS VCOMDSP_Entry(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Queues an admitted request; EntryIrql is the level VCOMDSP_Entry was entered at. Returns
// STATUS_PENDING or the failure status with which the request was completed.
NTSTATUS VCOMDSP_QueueRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL EntryIrql);

// Places a power request behind the power requests at the head of DispatchQueue and ahead of
// every other request. Caller holds QueueLock.
VOID VCOMDSP_InsertPower(PVCOM_DEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry);

// Gives an entry whose request left the queue back to the free list it came from. Caller holds
// QueueLock.
VOID VCOMDSP_RecycleEntry(PVCOM_DEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry);

// Cancel routine of every queued request.
VOID VCOMDSP_CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Dispatch thread body (context: the device record) and its starter.
VOID VCOMDSP_Thread(PVOID Context);
NTSTATUS VCOMDSP_StartThread(PDEVICE_OBJECT DeviceObject);

// Handles one request. Stores 1 into *Removed after a removal (the record is then gone), else 0.
NTSTATUS VCOMDSP_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Removed);
