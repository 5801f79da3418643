// Plug and Play: adding a port for a USB serial interface, and the requests that start, stop and
// remove it. Every request but the add runs on the device's dispatch thread.
#pragma once

#include "vcom_device.h"

// Creates the port's device object and record, names it, registers its device interface, takes a
// dispatch slot, attaches it to the stack and starts its dispatch thread. On failure no device
// object remains.
NTSTATUS VCOMPNP_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// Handles one Plug and Play request: completes it, passes it down, or both in that order. Stores 1
// into *Removed after a removal (the record is gone then), else 0.
NTSTATUS VCOMPNP_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR Removed);

// Reconfigures a stopped device and starts it again; the request's status.
NTSTATUS VCOMPNP_Restart(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Lets a pending wait see DSR drop, then stops the read and write threads.
VOID VCOMPNP_StopDataServices(PDEVICE_OBJECT DeviceObject);

// Removal, part one: the slot goes to the reaper, every remove-lock reference is waited for, the
// interrupt service thread ends, the queue is emptied and the record's resources released.
VOID VCOMPNP_RemoveCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Removal, part two: the request goes down, the device leaves the stack, the request completes
// and the device object is deleted.
VOID VCOMPNP_FinishRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
