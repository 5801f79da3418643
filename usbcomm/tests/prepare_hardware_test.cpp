// Prepare hardware on a simulated device: the accepted-device check and the choice of pipes.
#include "tallicom_fixture.h"

namespace tallicom_test {
namespace {

using PrepareHardware = TallicomFixture;

usbsim::DeviceSpec with_endpoints(std::vector<usbsim::EndpointSpec> endpoints) {
    usbsim::DeviceSpec spec = vendor_device();
    spec.name = "custom";
    spec.interfaces.at(0).endpoints = std::move(endpoints);
    return spec;
}

const usbsim::EndpointSpec bulk_in_81{0x81, usbsim::EndpointType::Bulk, 512, 0};
const usbsim::EndpointSpec bulk_in_84{0x84, usbsim::EndpointType::Bulk, 512, 0};
const usbsim::EndpointSpec bulk_out_02{0x02, usbsim::EndpointType::Bulk, 512, 0};
const usbsim::EndpointSpec interrupt_in_83{0x83, usbsim::EndpointType::Interrupt, 16, 8};

TEST_F(PrepareHardware, EveryAcceptedPairStarts) {
    for (uint32_t i = 0; i < AcceptedDeviceCount; ++i) {
        PortSettings settings;
        settings.port_name = "COM" + std::to_string(20 + i);
        usbsim::PlugResult result;
        usbsim::Device *device =
            plug(vendor_device((uint16_t)(AcceptedDevices[i] & 0xFFFF), (uint16_t)(AcceptedDevices[i] >> 16)),
                 settings, &result);
        EXPECT_EQ(result.start, STATUS_SUCCESS) << i;
        unplug(device);
    }
}

TEST_F(PrepareHardware, UnlistedDevicesAreRefused) {
    struct Case {
        uint16_t vid, pid;
    } cases[] = {{HandsetVendorId, 0x0999},
                 {0x1234, HandsetSerialProductId},
                 {FixtureVendorId, HandsetSerialProductId}};
    for (const Case &c : cases) {
        usbsim::PlugResult result;
        plug(vendor_device(c.vid, c.pid), PortSettings{}, &result);
        EXPECT_EQ(result.add, STATUS_SUCCESS);
        EXPECT_EQ(result.start, STATUS_UNSUCCESSFUL) << std::hex << c.vid << ":" << c.pid;
    }
}

TEST_F(PrepareHardware, InterruptEndpointIsNotUsed) {
    usbsim::PlugResult result;
    usbsim::Device *device = plug(with_endpoints({bulk_in_81, bulk_out_02, interrupt_in_83}), {}, &result);
    ASSERT_EQ(result.start, STATUS_SUCCESS);
    PUSBCOMM_DEVICE_CONTEXT ctx = context(device);
    EXPECT_EQ(ctx->ConfiguredPipeCount, 3);
    WDF_USB_PIPE_INFORMATION in, out;
    WDF_USB_PIPE_INFORMATION_INIT(&in);
    WDF_USB_PIPE_INFORMATION_INIT(&out);
    WdfUsbTargetPipeGetInformation(ctx->BulkInPipe, &in);
    WdfUsbTargetPipeGetInformation(ctx->BulkOutPipe, &out);
    EXPECT_EQ(in.EndpointAddress, 0x81);
    EXPECT_EQ(out.EndpointAddress, 0x02);
    EXPECT_EQ(ctx->DeviceDescriptor.idVendor, HandsetVendorId);
    EXPECT_EQ(ctx->InterfaceNumber, 0);
    EXPECT_NE(ctx->ConfigDescriptorMemory, nullptr);
}

TEST_F(PrepareHardware, LastBulkInEndpointWins) {
    usbsim::PlugResult result;
    usbsim::Device *device = plug(with_endpoints({bulk_in_81, bulk_out_02, bulk_in_84}), {}, &result);
    ASSERT_EQ(result.start, STATUS_SUCCESS);
    WDF_USB_PIPE_INFORMATION in;
    WDF_USB_PIPE_INFORMATION_INIT(&in);
    WdfUsbTargetPipeGetInformation(context(device)->BulkInPipe, &in);
    EXPECT_EQ(in.EndpointAddress, 0x84);
}

TEST_F(PrepareHardware, InterfacesWithoutBulkPairAreRefused) {
    std::vector<std::vector<usbsim::EndpointSpec>> layouts = {
        {bulk_in_81},
        {bulk_in_81, bulk_in_84},
        {interrupt_in_83, bulk_out_02},
    };
    for (const auto &layout : layouts) {
        usbsim::PlugResult result;
        plug(with_endpoints(layout), {}, &result);
        EXPECT_EQ(result.start, STATUS_UNSUCCESSFUL) << layout.size();
    }
}

} // namespace
} // namespace tallicom_test
