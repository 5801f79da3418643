// The line-state requests the settings select, as the simulated device sees them at prepare,
// open and close, and the driver's memory by its pool tag.
#include "tallicom_fixture.h"

namespace tallicom_test {
namespace {

using LineStateHooks = TallicomFixture;

struct Seen {
    uint16_t value, index;
};

std::vector<Seen> line_state_requests(usbsim::Device *device) {
    std::vector<Seen> seen;
    for (const usbsim::ControlRequest &r : device->controls(false)) {
        EXPECT_EQ(r.type, 0x21);
        EXPECT_EQ(r.request, 0x22);
        EXPECT_EQ(r.length, 0);
        seen.push_back({r.value, r.index});
    }
    return seen;
}

void expect_seen(const std::vector<Seen> &seen, const std::vector<Seen> &want, const char *when) {
    ASSERT_EQ(seen.size(), want.size()) << when;
    size_t i = 0;
    for (const Seen &w : want) {
        EXPECT_EQ(seen[i].value, w.value) << when << " " << i;
        EXPECT_EQ(seen[i].index, w.index) << when << " " << i;
        ++i;
    }
}

// What the device is told at prepare, open and close of the built-in device (bulk OUT 0x01, bulk
// IN 0x82) for each choice of layout; the vendor layout wins when both are set.
TEST_F(LineStateHooks, SettingsSelectTheLayout) {
    struct Case {
        const char *name;
        std::map<std::string, ULONG> dwords;
        std::vector<Seen> prepare, open, close;
    };
    const Case cases[] = {
        {"vendor wins, names the bulk endpoints",
         {{"NorvaneVendorRequest", 1}, {"CdcControlLineState", 1}},
         {{0x0000, 0}},
         {{0x0101, 0}},
         {{0x0200, 0}}},
        {"cdc names the interface", {{"CdcControlLineState", 1}}, {}, {{1, 0}}, {{0, 0}}},
        {"no layout sends nothing", {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PortSettings settings;
        settings.dwords = c.dwords;
        usbsim::Device *device = plug(settings);
        expect_seen(line_state_requests(device), c.prepare, "prepare");
        wk::File *file = nullptr;
        ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
        expect_seen(line_state_requests(device), c.open, "open");
        ASSERT_EQ(wk::io_close(file), STATUS_SUCCESS);
        expect_seen(line_state_requests(device), c.close, "close");
        unplug(device);
    }
}

TEST_F(LineStateHooks, LayoutsFollowTheDevicesEndpointsAndInterface) {
    // Bulk OUT 0x02 and bulk IN 0x83 (the later of two IN endpoints) in the vendor layout.
    std::optional<usbsim::DeviceSpec> twoIn = usbsim::find_builtin("twobulkin");
    ASSERT_TRUE(twoIn.has_value());
    PortSettings vendor;
    vendor.port_name = "COM8";
    vendor.dwords = {{"NorvaneVendorRequest", 1}};
    usbsim::PlugResult result;
    usbsim::Device *device = plug(*twoIn, vendor, &result);
    ASSERT_EQ(result.start, STATUS_SUCCESS);
    expect_seen(line_state_requests(device), {{0x0000, 0}}, "vendor prepare");
    {
        OpenPort port("COM8");
        expect_seen(line_state_requests(device), {{0x0201, 0}}, "vendor open");
    }
    expect_seen(line_state_requests(device), {{0x0300, 0}}, "vendor close");

    // The CDC layout names the interface: number 2 here.
    usbsim::DeviceSpec onTwo = vendor_device();
    onTwo.interfaces[0].number = 2;
    PortSettings cdc;
    cdc.port_name = "COM9";
    cdc.dwords = {{"CdcControlLineState", 1}};
    device = plug(onTwo, cdc, &result);
    ASSERT_EQ(result.start, STATUS_SUCCESS);
    expect_seen(line_state_requests(device), {}, "cdc prepare");
    {
        OpenPort port("COM9");
        expect_seen(line_state_requests(device), {{1, 2}}, "cdc open");
    }
    expect_seen(line_state_requests(device), {{0, 2}}, "cdc close");
}

TEST_F(LineStateHooks, StalledPrepareRequestFailsTheStart) {
    PortSettings settings;
    settings.dwords = {{"NorvaneVendorRequest", 1}};
    std::unique_ptr<usbsim::Device> device = attached(vendor_device(), settings);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::ControlStall));
    usbsim::PlugResult result = device->plug(driver_);
    EXPECT_EQ(result.add, STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(result.start));
    devices_.push_back(std::move(device));
}

TEST_F(LineStateHooks, MemoryIsTaggedAndGoesWithTheDevice) {
    const ULONG tag = wk::pool_tag("Ucom");
    usbsim::Device *device = plug();
    EXPECT_GE(wk::pool_bytes(tag), 131072u + 4096u) << "ring storage and bulk read buffer";
    unplug(device);
    EXPECT_EQ(wk::pool_bytes(tag), 0u);
}

} // namespace
} // namespace tallicom_test
