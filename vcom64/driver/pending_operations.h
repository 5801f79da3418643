// Operations of the port that the device record, the request routing and the service threads
// call into, whose full behaviour is still to come: power, the data threads, the serial control
// requests and the read, write and wait paths. Until then each has the smallest behaviour that keeps the
// driver loading, starting, opening, closing and being removed correctly; see
// pending_operations.cpp for what each one does today.
#pragma once

#include "vcom_device.h"

// Power
NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack);
BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);
// The bus's capabilities into the record at device creation, and the power map made usable.
NTSTATUS VCOMPWR_QueryCapabilities(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMPWR_NormaliseStates(PVCOM_DEVICE_EXTENSION Ext);

// Data threads and their transfer slots (allocated when the device is added)
NTSTATUS VCOMUSB_AllocBulkInSlot(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_AllocBulkOutSlot(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS StartServices(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS CancelReadThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason);
NTSTATUS CancelWriteThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason);
NTSTATUS VCOMUSB_PauseBulkIn(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS VCOMUSB_PauseBulkOut(PVCOM_DEVICE_EXTENSION Ext);

// Serial control, read, write and wait paths
NTSTATUS VCOMSER_Control(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN AtRaisedLevel);
NTSTATUS VCOMSER_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VCOMSER_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMSER_AbortWait(PDEVICE_OBJECT DeviceObject);
USHORT VCOMSER_UpdateEventState(PVCOM_DEVICE_EXTENSION Ext, USHORT Value, USHORT Mask, BOOLEAN ReportOnly);
