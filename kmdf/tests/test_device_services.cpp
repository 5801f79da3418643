// What a device gets from the framework beyond requests: registry settings, its name, strings and
// memory with typed contexts, static stop/remove, capabilities, stop and restart, surprise removal,
// timers. The test calls the framework as the driver's own passive-level code would.
#include "fx_fixture.h"

#include <chrono>
#include <thread>

namespace {

struct PROBE_CONTEXT {
    ULONG Value;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_CONTEXT, ProbeGetContext)

UNICODE_STRING text(const wchar_t *s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, (PCWSTR)s);
    return u;
}

} // namespace

TEST_F(FxTest, RegistryQueriesReadTheHardwareKey) {
    start_root_device();
    std::string key = wk::device_hardware_key_path(pdo_);
    wk::reg_set_dword(key, "RxFifoSize", 4);
    wk::reg_set_string(key, "PortName", "COM12");
    wk::reg_set_string(key, "UseContinuousRead", "1"); // a string where a number is expected

    WDFKEY hw = nullptr;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(g_Fxt.Device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                       WDF_NO_OBJECT_ATTRIBUTES, &hw),
              STATUS_SUCCESS);
    ULONG value = 0;
    UNICODE_STRING name = text(L"RxFifoSize");
    EXPECT_EQ(WdfRegistryQueryULong(hw, &name, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 4u);
    name = text(L"UseContinuousRead");
    EXPECT_EQ(WdfRegistryQueryULong(hw, &name, &value), STATUS_OBJECT_TYPE_MISMATCH);
    name = text(L"Missing");
    EXPECT_EQ(WdfRegistryQueryULong(hw, &name, &value), STATUS_OBJECT_NAME_NOT_FOUND);

    WCHAR buffer[128] = {};
    UNICODE_STRING port = {0, sizeof(buffer), buffer};
    name = text(L"PortName");
    USHORT length = 0;
    EXPECT_EQ(WdfRegistryQueryUnicodeString(hw, &name, &length, &port), STATUS_SUCCESS);
    EXPECT_EQ(port.Length, 10); // five characters, no terminator counted
    EXPECT_EQ(length, 10);
    EXPECT_EQ(wk::to_utf8(port), "COM12");
    WCHAR small[2];
    UNICODE_STRING tooSmall = {0, sizeof(small), small};
    EXPECT_EQ(WdfRegistryQueryUnicodeString(hw, &name, &length, &tooSmall), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 10);
    WdfRegistryClose(hw);
}

TEST_F(FxTest, NameStringsMemoryAndContexts) {
    start_root_device();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_Fxt.Device;
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(nullptr, &attributes, &string), STATUS_SUCCESS);
    ASSERT_EQ(WdfDeviceRetrieveDeviceName(g_Fxt.Device, string), STATUS_SUCCESS);
    UNICODE_STRING deviceName;
    WdfStringGetUnicodeString(string, &deviceName);
    EXPECT_EQ(wk::to_utf8(deviceName), "\\Device\\FxTest1");
    EXPECT_EQ(wk::ns_link_target("\\DosDevices\\FXTEST1").value_or(""), "\\Device\\FxTest1");

    // An interface registered on a started device is enabled at once.
    static const GUID comPort = {
        0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    ASSERT_EQ(WdfDeviceCreateDeviceInterface(g_Fxt.Device, &comPort, nullptr), STATUS_SUCCESS);
    auto interfaces = wk::device_interfaces(pdo_);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].class_guid, "{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    EXPECT_TRUE(interfaces[0].enabled);

    const ULONG tag = wk::pool_tag("Ucom");
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PROBE_CONTEXT);
    attributes.ParentObject = g_Fxt.Device;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, tag, 4096, &memory, &buffer), STATUS_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(wk::pool_bytes(tag), 4096u);
    PROBE_CONTEXT *context = ProbeGetContext(memory);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Value, 0u); // contexts start zeroed
    EXPECT_EQ(WdfObjectContextGetObject(context), (WDFOBJECT)memory);
    EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, tag, 0, &memory, &buffer),
              STATUS_INVALID_PARAMETER);

    // Children go with their parent: the memory and the string are freed with the device; the link
    // and the interface go with it too.
    PDEVICE_OBJECT pdo = pdo_;
    EXPECT_EQ(wk::pnp_orderly_remove(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(wk::ns_link_target("\\DosDevices\\FXTEST1").has_value());
    auto after = wk::device_interfaces(pdo);
    EXPECT_TRUE(after.empty() || !after[0].enabled);
    wk::pnp_delete_pdo(pdo);
    pdo_ = nullptr;
    EXPECT_EQ(wk::pool_bytes(tag), 0u);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.DeviceCleanups), 1);
}

TEST_F(FxTest, StaticStopRemoveRefusesQueries) {
    start_root_device();
    WdfDeviceSetStaticStopRemove(g_Fxt.Device, FALSE);
    EXPECT_NE(wk::pnp_query_remove(pdo_), STATUS_SUCCESS);
    EXPECT_NE(wk::pnp_query_stop(pdo_), STATUS_SUCCESS);
    WdfDeviceSetStaticStopRemove(g_Fxt.Device, TRUE);
    EXPECT_EQ(wk::pnp_query_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_remove(pdo_), STATUS_SUCCESS);

    WdfDeviceSetStaticStopRemove(g_Fxt.Device, TRUE); // one more than was taken
    EXPECT_EQ(FxVerifierCount(FxRuleStaticStopRemoveUnbalanced), 1u);
    FxVerifierReset();
}

TEST_F(FxTest, CapabilitiesAreAppliedToTheBusAnswer) {
    start_root_device();
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.SurpriseRemovalOK = WdfFalse;
    caps.Removable = WdfTrue;
    caps.UINumber = 7;
    WdfDeviceSetPnpCapabilities(g_Fxt.Device, &caps);
    DEVICE_CAPABILITIES answer;
    ASSERT_EQ(wk::pnp_query_capabilities(pdo_, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.SurpriseRemovalOK, 0u);
    EXPECT_EQ(answer.Removable, 1u);
    EXPECT_EQ(answer.UINumber, 7u);
}

TEST_F(FxTest, StopAndRestartRunTheHardwareCallbacksAgain) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *parked = wk::io_control_async(file, IOCTL_FXT_PARK, nullptr, 0, 0);
    EXPECT_FALSE(wk::io_wait(parked, 20));
    ASSERT_EQ(wk::pnp_query_stop(pdo_), STATUS_SUCCESS);
    ASSERT_EQ(wk::pnp_stop(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.IoStop), 1); // the held request was stopped before D0 exit
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.LastD0ExitTarget), WdfPowerDeviceD3Final);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Release), 1); // ... and the driver's release gave it back
    EXPECT_TRUE(wk::io_wait(parked, 1000));
    EXPECT_EQ(wk::io_status(parked), STATUS_CANCELLED);
    wk::io_release(parked);
    ASSERT_EQ(wk::pnp_start(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Prepare), 2);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.D0Entry), 2);
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, IOCTL_FXT_PING, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST_F(FxTest, SurpriseRemovalReleasesTheHardwareAndFailsNewRequests) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(wk::pnp_surprise_removal(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.D0Exit), 1);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Release), 1);
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, IOCTL_FXT_PING, nullptr, 0, nullptr, 0, &returned), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    remove_device();
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.Release), 1); // not released twice
}

namespace {
volatile LONG g_OneShotEntered;
volatile LONG g_OneShot;
VOID OneShot(WDFTIMER Timer) {
    UNREFERENCED_PARAMETER(Timer);
    InterlockedIncrement(&g_OneShotEntered);
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // a callback still running at stop
    InterlockedIncrement(&g_OneShot);
}
} // namespace

TEST_F(FxTest, OneShotTimerStopWaitsForARunningCallback) {
    start_root_device();
    g_OneShotEntered = 0;
    g_OneShot = 0;
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, OneShot);
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_Fxt.Device;
    WDFTIMER timer = nullptr;
    ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    EXPECT_EQ(WdfTimerGetParentObject(timer), (WDFOBJECT)g_Fxt.Device);
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(5)));
    // Stop once the callback has begun, however late the machine lets the timer fire.
    for (int i = 0; i < 10000 && fxt_stat(g_OneShotEntered) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(fxt_stat(g_OneShotEntered), 1);
    WdfTimerStop(timer, TRUE);
    EXPECT_EQ(fxt_stat(g_OneShot), 1); // the stop returned after the callback ended
    // A second run would have to come from the stopped timer: give it the time of one more run.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fxt_stat(g_OneShotEntered), 1);
    WdfObjectDelete(timer);
}

TEST_F(FxTest, FailedDeviceAddDeletesTheHalfBuiltDevice) {
    g_Fxt.Fault = FxtFaultFailAdd;
    wk::PdoDescription description;
    pdo_ = wk::pnp_create_pdo(nullptr, description);
    ASSERT_NE(pdo_, nullptr);
    EXPECT_EQ(wk::pnp_add_device(driver_, pdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.DeviceCleanups), 1); // its cleanup ran
    EXPECT_FALSE(wk::ns_lookup_device("\\Device\\FxTest1") != nullptr);
    EXPECT_FALSE(wk::ns_link_target("\\DosDevices\\FXTEST1").has_value());
    wk::pnp_delete_pdo(pdo_);
    pdo_ = nullptr;
}
