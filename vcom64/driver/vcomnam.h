// The names a port is known by: the PortName value from the device's hardware key, the narrow
// copy every log line uses, the device object name, the \??\ link and the SERIALCOMM map entry,
// and the device type taken from the setup class.
#pragma once

#include "vcom_device.h"

// Bytes of the buffers the device name and the link name are built in.
enum : USHORT { VCOM_NAME_BUFFER_BYTES = 1024 };
// Bytes of the buffer PortName is copied into.
enum : USHORT { VCOM_PORT_NAME_BUFFER_BYTES = 2048 };

// Device types by setup class.
enum : ULONG {
    VCOM_DEVICE_TYPE_SERIAL_PORT = 27,
    VCOM_DEVICE_TYPE_UNKNOWN = 34,
    VCOM_DEVICE_TYPE_MODEM = 43,
};

// Reads PortName from the hardware key of the physical device object into a new counted string
// (2048-byte buffer). FALSE leaves the string empty: the value is missing, not a string, empty or
// longer than the buffer.
BOOLEAN VCOMNAM_ReadPortName(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING PortName);

// The low byte of each of the first at most 15 characters, zero-terminated.
VOID VCOMNAM_NarrowPortName(PCUNICODE_STRING PortName, CHAR (&Narrow)[VCOM_PORT_NAME_A_CHARS + 1]);

// 27 for setup class Ports, 43 for Modem, 34 for any other class or when it cannot be read.
ULONG VCOMNAM_DeviceClass(PDEVICE_OBJECT PhysicalDeviceObject);

// Creates \??\<PortName> -> DeviceName and writes the SERIALCOMM entry (value name DeviceName,
// data PortName). An existing link of that name counts as success. TRUE when the entry was written.
BOOLEAN VCOMNAM_CreateLink(PDEVICE_OBJECT DeviceObject);

// Removes the link (only one this device created) and the map entry, and frees the three names.
VOID VCOMNAM_DeleteLink(PDEVICE_OBJECT DeviceObject);

// Counted wide strings over non-paged pool buffers of the driver's tag.
BOOLEAN VCOMNAM_AllocateName(PUNICODE_STRING Name, USHORT Bytes);
VOID VCOMNAM_FreeName(PUNICODE_STRING Name);
// Appends; FALSE when the text does not fit with a terminating zero after it (nothing appended).
BOOLEAN VCOMNAM_AppendWide(PUNICODE_STRING Name, PCWSTR Text);
BOOLEAN VCOMNAM_AppendCounted(PUNICODE_STRING Name, PCUNICODE_STRING Text);
BOOLEAN VCOMNAM_AppendNarrow(PUNICODE_STRING Name, const CHAR *Text);
BOOLEAN VCOMNAM_AppendDecimal(PUNICODE_STRING Name, ULONG Value);
