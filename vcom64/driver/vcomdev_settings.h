// The device settings in the device's hardware key, read when the device is added.
#pragma once

#include "vcom_device.h"

// Applies BulkInTransferSize from the hardware key of PhysicalDeviceObject to the record: a
// REG_DWORD within the accepted range; a value of another type or out of range leaves the
// default and is logged. A missing value or key leaves the default silently.
VOID VCOMDEV_ReadDeviceSettings(PVCOM_DEVICE_EXTENSION Ext, PDEVICE_OBJECT PhysicalDeviceObject);

// Once the bulk-in pipe is known: a size that is not a whole number of its packets falls back to
// the default, logged.
VOID VCOMDEV_FitBulkInSize(PVCOM_DEVICE_EXTENSION Ext, ULONG PacketSize);
