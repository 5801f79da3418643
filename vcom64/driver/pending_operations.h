// Operations of the port that the device record, the request routing and the service threads
// call into, whose full behaviour is still to come: power, the serial control requests and the
// wait path. Until then each has the smallest behaviour that keeps the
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

// The data threads, and the read and write paths
#include "vcomser_read.h"
#include "vcomser_write.h"
#include "vcomusb_threads.h"

// Serial control and wait paths
NTSTATUS VCOMSER_Control(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN AtRaisedLevel);
VOID VCOMSER_AbortWait(PDEVICE_OBJECT DeviceObject);
USHORT VCOMSER_UpdateEventState(PVCOM_DEVICE_EXTENSION Ext, USHORT Value, USHORT Mask, BOOLEAN ReportOnly);
