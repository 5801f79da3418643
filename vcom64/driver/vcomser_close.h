// The cleanup and close steps of the port: stop the data services, finish what waits for them
// and switch the handset's serial channel off.
#pragma once

#include "vcom_device.h"

// Cleanup of a handle: empties the receive ring, stops the read and write threads, finishes the
// pending wait and the queued transfer nodes. Returns 0.
NTSTATUS VCOMSER_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Close of the port. Returns 0.
NTSTATUS VCOMSER_Close(PDEVICE_OBJECT DeviceObject);
