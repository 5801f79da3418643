// The cleanup and close steps of the port: stop the data services, finish what waits for them
// and switch the handset's serial channel off.
#pragma once

#include "vcom_device.h"

// Cleanup of a handle: empties the receive ring, stops the read and write threads, finishes the
// pending wait and the queued transfer nodes. Returns 0.
NTSTATUS VCOMSER_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Abandons every queued read and write node with STATUS_DELETE_PENDING: cleanup, close, a
// surprise removal and the release of the device's resources.
VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext);

// Close of the port. Returns 0.
NTSTATUS VCOMSER_Close(PDEVICE_OBJECT DeviceObject);
