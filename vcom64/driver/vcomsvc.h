// The interrupt service thread of a device. Code that finishes a request under a spin lock or
// at dispatch level moves it to one of the four completion lists and signals the list's event;
// this thread completes it at passive level. It also acknowledges the stop requests that close,
// stop, removal and power-down use as a barrier.
#pragma once

#include "vcom_device.h"

// Starts the thread if it does not exist. Passive level only.
NTSTATUS StartInterruptService(PDEVICE_OBJECT DeviceObject);

// Returns once the thread has acknowledged; does nothing when the thread does not exist. Must
// not be called from the thread itself or above passive level.
VOID StopInterruptService(PVCOM_DEVICE_EXTENSION Ext);

// Thread body; context: the device record.
VOID VCOMSVC_Thread(PVOID Context);

// Completes every request on a completion list. Kind selects the counter given back.
VOID VCOMSVC_CompleteList(PVCOM_DEVICE_EXTENSION Ext, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind);

// Completes what is still on all four lists (release of the record's resources).
VOID VCOMSVC_CompleteAllLists(PVCOM_DEVICE_EXTENSION Ext);

// Ends the thread and waits for it (removal). A second caller waits for the first one's stop.
VOID VCOMSVC_EndThread(PVCOM_DEVICE_EXTENSION Ext);
