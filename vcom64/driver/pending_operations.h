// Operations of the port that the device record, the request routing and the service threads
// call into, whose full behaviour is still to come: Plug and Play and device creation, power,
// USB configuration and the channel switch, the data threads, the serial control requests and
// the read, write and wait paths. Until then each has the smallest behaviour that keeps the
// driver loading, starting, opening, closing and being removed correctly; see
// pending_operations.cpp for what each one does today.
#pragma once

#include "vcom_device.h"

// Device creation and Plug and Play
NTSTATUS VCOMPNP_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS VCOMPNP_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR Removed);
BOOLEAN VCOMNAM_CreateLink(PDEVICE_OBJECT DeviceObject);
VOID VCOMNAM_DeleteLink(PDEVICE_OBJECT DeviceObject);
VOID VCOMDEV_FreeResources(PDEVICE_OBJECT DeviceObject);

// Power
NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack);
BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// USB configuration, pipe recovery and the serial channel switch
NTSTATUS VCOMUSB_Configure(PDEVICE_OBJECT DeviceObject);
NTSTATUS VCOMUSB_Unconfigure(PDEVICE_OBJECT DeviceObject);
NTSTATUS VCOMUSB_ResetBulkInPipe(PDEVICE_OBJECT DeviceObject);
NTSTATUS VCOMUSB_ResetBulkOutPipe(PDEVICE_OBJECT DeviceObject);
NTSTATUS Usb_EnableDevice(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS Usb_DisableDevice(PVCOM_DEVICE_EXTENSION Ext);

// Data threads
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
