// The USB side of a port: reading the descriptors, selecting the configuration and the two bulk
// data pipes, deconfiguring, resetting a data pipe, and the class request that switches the
// handset's serial channel on and off. Every request is a URB sent down the stack and waited for.
#pragma once

#include "vcom_device.h"

// The class request that switches the handset's serial channel.
enum : UCHAR { VCOM_CHANNEL_REQUEST = 0x22 };

// Submits a URB to the lower device and waits for it, without refusing anything.
NTSTATUS VCOMUSB_SubmitPlain(PDEVICE_OBJECT LowerDeviceObject, PURB Urb);

// Submits a URB to the device's lower device and waits for it, at most a few seconds: a request
// the handset leaves unanswered is cancelled and fails with STATUS_IO_TIMEOUT. Refused above
// passive level (STATUS_CANCELLED, URB status cancelled) and once the device is gone
// (STATUS_DELETE_PENDING). Callers read the outcome from the request's and the URB's status.
NTSTATUS VCOMUSB_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb);

// Reads the descriptors, selects the first configuration and its pipes, clears the remote
// wake-up feature, switches the channel off and starts the interrupt service thread. Any failure
// leaves the device neither present nor configured nor started.
NTSTATUS VCOMUSB_Configure(PDEVICE_OBJECT DeviceObject);

// Makes a configuration buffer safe to walk: given the bytes actually received into it, cuts its
// wTotalLength to them and to the first descriptor whose length cannot be right (0, 1, or past
// the end). Returns the bytes that remain, 0 when not even the 9-byte header is usable.
ULONG VCOMUSB_BoundConfiguration(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG Received);

// Selects the configuration (whose wTotalLength bytes the buffer holds, see
// VCOMUSB_BoundConfiguration) and chooses the bulk pipes: LinkMode 3 with a pair, 4 without any
// pipe (success), 255 with only one of the two (STATUS_INSUFFICIENT_RESOURCES).
NTSTATUS VCOMUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Config);

// Deconfigures the device (a select-configuration without descriptor).
NTSTATUS VCOMUSB_Unconfigure(PDEVICE_OBJECT DeviceObject);

// Resets the bulk-in pipe (up to three tries, 5 ms apart) or the bulk-out pipe (once). Success
// without a request when the device has no usable data pipes.
NTSTATUS VCOMUSB_ResetBulkInPipe(PDEVICE_OBJECT DeviceObject);
NTSTATUS VCOMUSB_ResetBulkOutPipe(PDEVICE_OBJECT DeviceObject);

// The channel class request to the interface, host to device, no data; logged with its status.
NTSTATUS Usb_VendorRequest(PVCOM_DEVICE_EXTENSION Ext, UCHAR Request, USHORT Value);

// Switch the channel on at open and off at close. Both always return 0.
NTSTATUS Usb_EnableDevice(PVCOM_DEVICE_EXTENSION Ext);
NTSTATUS Usb_DisableDevice(PVCOM_DEVICE_EXTENSION Ext);

// Frees the per-interface copies of the interface information.
VOID VCOMUSB_FreeInterfaceInfo(PVCOM_DEVICE_EXTENSION Ext);

// The pipe of the data interface at Index, or none when the selection has no such pipe.
PUSBD_PIPE_INFORMATION VCOMUSB_DataPipe(PVCOM_DEVICE_EXTENSION Ext, UCHAR Index);
