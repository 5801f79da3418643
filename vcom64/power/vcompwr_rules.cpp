// Decides the power rules: the system-to-device state map, the states a query may name, what a
// device set does, whether a system request waits for its device request, and which requests need
// the device powered.
#include "vcompwr_rules.h"

VOID VCOMPWR_NormaliseMap(DEVICE_POWER_STATE Map[PowerSystemMaximum]) {
    Map[PowerSystemWorking] = PowerDeviceD0;
    if (Map[PowerSystemSleeping1] > PowerDeviceD0 && Map[PowerSystemSleeping2] > PowerDeviceD0 &&
        Map[PowerSystemSleeping3] > PowerDeviceD0)
        return;
    Map[PowerSystemSleeping1] = PowerDeviceD3;
    Map[PowerSystemSleeping2] = PowerDeviceD3;
    Map[PowerSystemSleeping3] = PowerDeviceD3;
    Map[PowerSystemHibernate] = PowerDeviceD3;
    Map[PowerSystemShutdown] = PowerDeviceD3;
}

DEVICE_POWER_STATE VCOMPWR_DeviceStateFor(const DEVICE_POWER_STATE Map[PowerSystemMaximum],
                                          SYSTEM_POWER_STATE State) {
    if (State == PowerSystemWorking)
        return PowerDeviceD0;
    // The state comes from the request: nothing outside the map is read.
    if (State <= PowerSystemUnspecified || State >= PowerSystemMaximum)
        return PowerDeviceD3;
    return Map[State];
}

BOOLEAN VCOMPWR_SystemStateQueryable(SYSTEM_POWER_STATE State) {
    return State >= PowerSystemWorking && State <= PowerSystemShutdown;
}

BOOLEAN VCOMPWR_DeviceStateQueryable(DEVICE_POWER_STATE State) {
    return State >= PowerDeviceD0 && State <= PowerDeviceD3;
}

VCOM_DEVICE_SET_ACTION VCOMPWR_DeviceSetAction(DEVICE_POWER_STATE Current, DEVICE_POWER_STATE Target) {
    if (Target != PowerDeviceD0)
        return VcomDeviceSetPowerDown;
    return Current == PowerDeviceD0 ? VcomDeviceSetPassDown : VcomDeviceSetPowerUp;
}

BOOLEAN VCOMPWR_LeavesWorkingState(DEVICE_POWER_STATE Current, DEVICE_POWER_STATE Target) {
    return Current == PowerDeviceD0 && Target > PowerDeviceD0;
}

BOOLEAN VCOMPWR_HoldsSystemRequest(USHORT WdmLevel, UCHAR Minor, SYSTEM_POWER_STATE State) {
    return !(WdmLevel >= 3 && Minor == IRP_MN_SET_POWER && State == PowerSystemWorking);
}

BOOLEAN VCOMPWR_NeedsPower(UCHAR MajorFunction) {
    return MajorFunction == IRP_MJ_CREATE || MajorFunction == IRP_MJ_WRITE || MajorFunction == IRP_MJ_CLEANUP;
}
