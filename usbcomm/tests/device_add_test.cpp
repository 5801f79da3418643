// Device add on the framework stand-in: naming, the port's link and serial-port map entry, the
// serial port count, and the settings read from the hardware key.
#include "tallicom_fixture.h"

namespace tallicom_test {
namespace {

using DeviceAdd = TallicomFixture;

TEST_F(DeviceAdd, DevicesAreNumberedAndNumbersAreNotReused) {
    PortSettings first, second;
    first.port_name = "COM3";
    second.port_name = "COM4";
    usbsim::Device *a = plug(first);
    usbsim::Device *b = plug(second);
    EXPECT_EQ(device_object_name(a), "\\Device\\UsbComm1");
    EXPECT_EQ(device_object_name(b), "\\Device\\UsbComm2");
    EXPECT_EQ(serial_count(), serial_count_at_start_ + 2);

    unplug(a);
    EXPECT_EQ(serial_count(), serial_count_at_start_ + 1);
    usbsim::Device *again = plug(first);
    EXPECT_EQ(device_object_name(again), "\\Device\\UsbComm3");
    EXPECT_EQ(wk::ns_link_target("\\DosDevices\\COM3"), std::optional<std::string>("\\Device\\UsbComm3"));
}

TEST_F(DeviceAdd, PortIsLinkedListedAndAnnounced) {
    PortSettings settings;
    settings.port_name = "COM12";
    usbsim::Device *device = plug(settings);
    EXPECT_EQ(wk::ns_link_target("\\DosDevices\\COM12"), std::optional<std::string>("\\Device\\UsbComm1"));

    std::optional<wk::RegValue> entry = wk::reg_get_value(wk::serialcomm_key_path(), "\\Device\\UsbComm1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->type, (ULONG)REG_SZ);
    ASSERT_EQ(entry->data.size(), 10u) << "five characters, no terminator";
    const std::u16string com12 = u"COM12";
    EXPECT_EQ(memcmp(entry->data.data(), com12.data(), 10), 0);

    bool comport_interface = false;
    for (const wk::DeviceInterface &iface : wk::device_interfaces(device->pdo())) {
        comport_interface |= iface.class_guid == "{86e0d1e0-8089-11d0-9ce4-08003e301f73}" && iface.enabled;
    }
    EXPECT_TRUE(comport_interface);

    // Exclusive: a second handle is refused before the driver sees it.
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM12", &file), STATUS_SUCCESS);
    wk::File *second = nullptr;
    EXPECT_EQ(wk::io_open("\\\\.\\COM12", &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);

    unplug(device);
    EXPECT_FALSE(wk::reg_get_value(wk::serialcomm_key_path(), "\\Device\\UsbComm1").has_value());
    EXPECT_FALSE(wk::ns_link_target("\\DosDevices\\COM12").has_value());
}

TEST_F(DeviceAdd, PortNameLengthLimit) {
    PortSettings longest;
    longest.port_name = "COM" + std::string(113, '9'); // 116 characters: the link fills its buffer
    usbsim::Device *accepted = plug(longest);
    EXPECT_EQ(wk::ns_link_target("\\DosDevices\\" + *longest.port_name),
              std::optional<std::string>(device_object_name(accepted)));
    ULONG count = serial_count();

    PortSettings too_long;
    too_long.port_name = "COM" + std::string(114, '9'); // 117 characters
    usbsim::PlugResult result;
    plug(vendor_device(), too_long, &result);
    EXPECT_FALSE(NT_SUCCESS(result.add));
    EXPECT_EQ(serial_count(), count);
    EXPECT_FALSE(wk::reg_get_value(wk::serialcomm_key_path(), "\\Device\\UsbComm2").has_value());
    EXPECT_FALSE(wk::ns_link_target("\\DosDevices\\" + *too_long.port_name).has_value());

    // The failed add used up its number.
    PortSettings next;
    next.port_name = "COM5";
    EXPECT_EQ(device_object_name(plug(next)), "\\Device\\UsbComm3");
}

TEST_F(DeviceAdd, MissingPortNameFailsTheAdd) {
    PortSettings settings;
    settings.port_name.reset();
    usbsim::PlugResult result;
    plug(vendor_device(), settings, &result);
    EXPECT_FALSE(NT_SUCCESS(result.add));
    EXPECT_EQ(serial_count(), serial_count_at_start_);
    EXPECT_TRUE(wk::reg_value_names(wk::serialcomm_key_path()).empty());
}

TEST_F(DeviceAdd, SettingsDefaults) {
    PUSBCOMM_DEVICE_CONTEXT ctx = context(plug());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->VendorRequestTimeout, 5u);
    EXPECT_EQ(ctx->RxFifoBytes, 131072u);
    EXPECT_EQ(ctx->RxRingSize, 131072u);
    EXPECT_EQ(RingCapacity(&ctx->RxRing), 131072u);
    EXPECT_FALSE(ctx->ContinuousReadEnabled);
    EXPECT_EQ(ctx->LineStateInit, nullptr);
    EXPECT_EQ(ctx->LineStateOpen, nullptr);
    EXPECT_EQ(ctx->LineStateClose, nullptr);
    EXPECT_EQ(ctx->DeviceName.Length, sizeof(u"\\Device\\UsbComm1") - 2);
}

TEST_F(DeviceAdd, SettingsFromTheHardwareKey) {
    PortSettings settings;
    settings.dwords = {{"RxFifoSize", 1},
                       {"VendorRequestTimeoutValue", 0},
                       {"UseContinuousRead", 1},
                       {"NorvaneVendorRequest", 1},
                       {"CdcControlLineState", 1}};
    PUSBCOMM_DEVICE_CONTEXT ctx = context(plug(settings));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->RxRingSize, 1024u);
    EXPECT_EQ(ctx->VendorRequestTimeout, 0u);
    EXPECT_TRUE(ctx->ContinuousReadEnabled);
    EXPECT_TRUE(ctx->VendorRequestEnabled);
    EXPECT_NE(ctx->LineStateOpen, nullptr);
}

TEST_F(DeviceAdd, TextWhereNumberExpectedKeepsDefault) {
    PortSettings settings;
    settings.strings = {{"RxFifoSize", "4"}, {"UseContinuousRead", "1"}};
    PUSBCOMM_DEVICE_CONTEXT ctx = context(plug(settings));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->RxRingSize, 131072u);
    EXPECT_FALSE(ctx->ContinuousReadEnabled);
}

TEST_F(DeviceAdd, ZeroRingSizeFailsTheAdd) {
    PortSettings settings;
    settings.dwords = {{"RxFifoSize", 0}};
    usbsim::PlugResult result;
    plug(vendor_device(), settings, &result);
    EXPECT_FALSE(NT_SUCCESS(result.add));
    EXPECT_EQ(serial_count(), serial_count_at_start_);
}

TEST_F(DeviceAdd, MemoryShortageFailsTheAddOrStartAndLeavesNothing) {
    // The driver's memory in allocation order: the bulk read buffer and the ring at add, the
    // configuration descriptor at start. Whichever allocation fails, the add or start fails with
    // the framework's status and nothing of the port stays behind.
    const ULONG tag = wk::pool_tag("Ucom");
    struct Case {
        int skip;
        bool add_fails;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const Case &c : cases) {
        wk::pool_fail(tag, c.skip, 1);
        usbsim::PlugResult result;
        plug(vendor_device(), PortSettings{}, &result);
        wk::pool_fail(tag, 0, 0);
        if (c.add_fails) {
            EXPECT_EQ(result.add, STATUS_INSUFFICIENT_RESOURCES) << c.skip;
        } else {
            EXPECT_EQ(result.add, STATUS_SUCCESS) << c.skip;
            EXPECT_EQ(result.start, STATUS_INSUFFICIENT_RESOURCES) << c.skip;
        }
        EXPECT_EQ(serial_count(), serial_count_at_start_) << c.skip;
        EXPECT_TRUE(wk::reg_value_names(wk::serialcomm_key_path()).empty()) << c.skip;
        EXPECT_FALSE(wk::ns_link_target("\\DosDevices\\COM7").has_value()) << c.skip;
        EXPECT_EQ(wk::pool_bytes(tag), 0u) << c.skip;
    }
    // The next device still comes up, numbered after the three that failed.
    EXPECT_EQ(device_object_name(plug()), "\\Device\\UsbComm4");
}

} // namespace
} // namespace tallicom_test
