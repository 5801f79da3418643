// Power rules of a port: the system-to-device state map and its normalisation, which states a
// power query may name, what a device set does from the current state, whether a system
// request waits for its device request, and which requests need the device powered. Plain
// functions; nothing here calls the kernel.
#pragma once

#include "kernel_api.h"

// Makes a capability state map usable: the working state always maps to D0; unless sleeping
// states 1, 2 and 3 all map deeper than D0, every sleeping state, hibernate and shutdown map
// to D3.
VOID VCOMPWR_NormaliseMap(DEVICE_POWER_STATE Map[PowerSystemMaximum]);

// The device state for a system state: D0 for the working state, otherwise the map's entry.
// A state the map has no entry for gets D3.
DEVICE_POWER_STATE VCOMPWR_DeviceStateFor(const DEVICE_POWER_STATE Map[PowerSystemMaximum],
                                          SYSTEM_POWER_STATE State);

// States a power query may name: system states working to shutdown, device states D0 to D3.
BOOLEAN VCOMPWR_SystemStateQueryable(SYSTEM_POWER_STATE State);
BOOLEAN VCOMPWR_DeviceStateQueryable(DEVICE_POWER_STATE State);

// What a device set to Target does while the device is in Current.
typedef enum _VCOM_DEVICE_SET_ACTION {
    VcomDeviceSetPassDown = 0,  // to D0 while in D0: nothing to do
    VcomDeviceSetPowerUp = 1,   // to D0 from a lower state: the power-up sequence after the bus
    VcomDeviceSetPowerDown = 2, // to any other state: the power-down steps before the bus
} VCOM_DEVICE_SET_ACTION;
VCOM_DEVICE_SET_ACTION VCOMPWR_DeviceSetAction(DEVICE_POWER_STATE Current, DEVICE_POWER_STATE Target);

// Whether the power-down steps run (the device leaves D0 for a lower state) or only the state
// changes (a set between two low states).
BOOLEAN VCOMPWR_LeavesWorkingState(DEVICE_POWER_STATE Current, DEVICE_POWER_STATE Target);

// Whether a system request waits for its device request. On a platform with driver model 6.0
// (WdmLevel 3) a set to the working state completes at once and the device follows on its own.
BOOLEAN VCOMPWR_HoldsSystemRequest(USHORT WdmLevel, UCHAR Minor, SYSTEM_POWER_STATE State);

// Whether a request of the major function waits while the device is powered down: create,
// write and cleanup do; every other request is handled even then.
BOOLEAN VCOMPWR_NeedsPower(UCHAR MajorFunction);
