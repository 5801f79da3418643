// Operations of the port that the device record, the request routing and the service threads
// call into, whose full behaviour is still to come: power. Until then it has the smallest
// behaviour that keeps the driver loading, starting, opening, closing and being removed
// correctly; see pending_operations.cpp for what it does today. The header also gathers the
// modules every caller of these operations needs.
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

// The serial control requests and the wait path
#include "vcomser.h"
