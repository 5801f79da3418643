// The power rules on their own: the state map and its normalisation, the states a query may
// name, what a device set does, when a system request waits, which requests need power.
#include "vcompwr_rules.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Map = std::array<DEVICE_POWER_STATE, PowerSystemMaximum>;

constexpr DEVICE_POWER_STATE U = PowerDeviceUnspecified, D0 = PowerDeviceD0, D1 = PowerDeviceD1,
                             D2 = PowerDeviceD2, D3 = PowerDeviceD3;

TEST(PowerRules, NormalisationKeepsADeepMapAndSendsEverySleepToD3Otherwise) {
    struct Case {
        Map given;
        Map expected;
    } cases[] = {
        // Every sleeping state deeper than D0: kept, only the working state forced to D0.
        {{U, D1, D1, D2, D3, D3, D3}, {U, D0, D1, D2, D3, D3, D3}},
        {{U, D0, D2, D2, D2, D2, D3}, {U, D0, D2, D2, D2, D2, D3}},
        // One of the sleeping states in D0 (or unspecified): every sleep, hibernate, shutdown D3.
        {{U, D0, D0, D2, D2, D1, D1}, {U, D0, D3, D3, D3, D3, D3}},
        {{U, D0, D1, D1, D0, D2, D2}, {U, D0, D3, D3, D3, D3, D3}},
        {{U, U, U, U, U, U, U}, {U, D0, D3, D3, D3, D3, D3}},
    };
    for (const Case &c : cases) {
        Map map = c.given;
        VCOMPWR_NormaliseMap(map.data());
        EXPECT_EQ(map, c.expected);
    }
}

TEST(PowerRules, DeviceStateForASystemState) {
    Map map = {U, D1, D1, D2, D2, D3, D3};
    EXPECT_EQ(VCOMPWR_DeviceStateFor(map.data(), PowerSystemWorking), D0); // whatever the map says
    EXPECT_EQ(VCOMPWR_DeviceStateFor(map.data(), PowerSystemSleeping2), D2);
    EXPECT_EQ(VCOMPWR_DeviceStateFor(map.data(), PowerSystemShutdown), D3);
    // States from outside the map never read past it.
    EXPECT_EQ(VCOMPWR_DeviceStateFor(map.data(), PowerSystemMaximum), D3);
    EXPECT_EQ(VCOMPWR_DeviceStateFor(map.data(), static_cast<SYSTEM_POWER_STATE>(-1)), D3);
    EXPECT_EQ(VCOMPWR_DeviceStateFor(map.data(), PowerSystemUnspecified), D3);
}

TEST(PowerRules, QueryableStatesAndDeviceSetActions) {
    for (int s = 0; s <= 8; ++s)
        EXPECT_EQ(VCOMPWR_SystemStateQueryable(static_cast<SYSTEM_POWER_STATE>(s)), s >= 1 && s <= 6) << s;
    for (int d = 0; d <= 6; ++d)
        EXPECT_EQ(VCOMPWR_DeviceStateQueryable(static_cast<DEVICE_POWER_STATE>(d)), d >= 1 && d <= 4) << d;

    EXPECT_EQ(VCOMPWR_DeviceSetAction(D0, D0), VcomDeviceSetPassDown);
    EXPECT_EQ(VCOMPWR_DeviceSetAction(D3, D0), VcomDeviceSetPowerUp);
    EXPECT_EQ(VCOMPWR_DeviceSetAction(D1, D0), VcomDeviceSetPowerUp);
    EXPECT_EQ(VCOMPWR_DeviceSetAction(D0, D2), VcomDeviceSetPowerDown);
    EXPECT_EQ(VCOMPWR_DeviceSetAction(D2, D3), VcomDeviceSetPowerDown);
    // Only leaving D0 runs the power-down steps; between two low states only the state changes.
    EXPECT_TRUE(VCOMPWR_LeavesWorkingState(D0, D1));
    EXPECT_FALSE(VCOMPWR_LeavesWorkingState(D2, D3));
    EXPECT_FALSE(VCOMPWR_LeavesWorkingState(D0, D0));
}

TEST(PowerRules, SystemRequestsWaitForTheirDeviceRequestExceptTheNewerModelsWake) {
    for (USHORT level : {0, 1, 2}) {
        EXPECT_TRUE(VCOMPWR_HoldsSystemRequest(level, IRP_MN_SET_POWER, PowerSystemWorking));
        EXPECT_TRUE(VCOMPWR_HoldsSystemRequest(level, IRP_MN_SET_POWER, PowerSystemSleeping3));
    }
    EXPECT_FALSE(VCOMPWR_HoldsSystemRequest(3, IRP_MN_SET_POWER, PowerSystemWorking));
    EXPECT_TRUE(VCOMPWR_HoldsSystemRequest(3, IRP_MN_QUERY_POWER, PowerSystemWorking));
    EXPECT_TRUE(VCOMPWR_HoldsSystemRequest(3, IRP_MN_SET_POWER, PowerSystemHibernate));
}

TEST(PowerRules, OnlyCreateWriteAndCleanupNeedPower) {
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        bool needs = major == IRP_MJ_CREATE || major == IRP_MJ_WRITE || major == IRP_MJ_CLEANUP;
        EXPECT_EQ(VCOMPWR_NeedsPower(static_cast<UCHAR>(major)), needs) << major;
    }
}

} // namespace
