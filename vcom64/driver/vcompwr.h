// Power: the system and device power requests that reach a running port, the capability state
// map that turns one into the other, and the power bookkeeping of the device. Powering down
// pauses the data threads and switches the handset's channel off; powering up does the reverse
// and lets the requests that waited for power go on. The driver never powers the device down on
// its own.
#pragma once

#include "vcom_device.h"

// Handles one power request taken from the dispatch queue; always completes or forwards it.
NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack);

// Whether a request (or, without one, a write waiting in the write path) must wait for power:
// create, write and cleanup while the device is powered down. A yes also makes the dispatch
// thread look at its queue again soon.
BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp);

// Whether power can no longer come back to the device: it was surprise-removed, or a power-up
// failed. Nothing waits for power then; the requests go on and fail as the device's state says.
BOOLEAN VCOMPWR_PowerUnreachable(const VCOM_DEVICE_EXTENSION *Ext);

// After a surprise removal: the device is no longer suspended, and requests that waited for
// power go on (the dispatch thread is told to look at its queue again).
VOID VCOMPWR_ForgetPowerWait(PVCOM_DEVICE_EXTENSION Ext);

// The wake-up latencies the port reports for D1 and D2, in units of 100 microseconds.
enum : ULONG { VCOM_D1_LATENCY = 4000, VCOM_D2_LATENCY = 5000 };

// The bus's capabilities into the record at device creation, and the state map made usable
// (after creation and after every capability query).
NTSTATUS VCOMPWR_QueryCapabilities(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMPWR_NormaliseStates(PVCOM_DEVICE_EXTENSION Ext);

// The work item of the power-up sequence, taken when the device is added and given back when
// its resources are released.
NTSTATUS VCOMPWR_ReservePowerUp(PVCOM_DEVICE_EXTENSION Ext);
VOID VCOMPWR_ReleasePowerUp(PVCOM_DEVICE_EXTENSION Ext);
