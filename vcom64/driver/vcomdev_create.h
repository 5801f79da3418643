// The device object of a port with its record, and the release of everything the record owns.
#pragma once

#include "vcom_device.h"

// Creates "\Device\KXVCOM_<PortNameA>_<n>" (the next number of the driver-wide counter, again
// after a name collision) with a filled and initialised record: names, creation defaults, the
// receive ring, the bulk-in slot table and the serial records. PortName moves into the record on
// success; the caller keeps it otherwise. None on any failure, with nothing left behind.
PDEVICE_OBJECT VCOMDEV_Create(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                              PUNICODE_STRING PortName, const CHAR *PortNameA);

// Releases what the record owns: queued and free transfer nodes, descriptors and interface
// copies, the serial records, the interface link name, the receive ring and both transfer slots
// with their requests; then completes what waits on the completion lists. Safe to call again.
VOID VCOMDEV_FreeResources(PDEVICE_OBJECT DeviceObject);
