// Configuration, pipe choice and the channel switch on the simulated devices of the USB bus
// stand-in.
#include "sim_port.h"

#include "vcomusb.h"

#include <algorithm>

namespace vcomtest {
namespace {

using usbsim::ControlRequest;

struct Shape {
    const char *device;
    NTSTATUS start;
    UCHAR link_mode;
    UCHAR data_interface; // when a pair was found
    UCHAR in_endpoint;    // 0: no bulk-in pipe chosen
    UCHAR out_endpoint;
    USHORT packet;
    ULONG max_packet;
};

void PrintTo(const Shape &shape, std::ostream *os) {
    *os << shape.device;
}

class PipeChoice : public SimPortTest, public ::testing::WithParamInterface<Shape> {};

UCHAR endpoint_of(PVCOM_DEVICE_EXTENSION ext, UCHAR index) {
    PUSBD_PIPE_INFORMATION pipe = VCOMUSB_DataPipe(ext, index);
    return pipe == nullptr ? 0 : pipe->EndpointAddress;
}

// The value of the last set-configuration the device saw, or -1.
int last_configuration(const std::vector<ControlRequest> &controls) {
    int value = -1;
    for (const ControlRequest &c : controls) {
        if (c.standard() && c.request == 0x09)
            value = c.value;
    }
    return value;
}

TEST_P(PipeChoice, StartSelectsTheDataPipes) {
    const Shape &shape = GetParam();
    NTSTATUS started = STATUS_PENDING;
    usbsim::Device *dev = Plug(shape.device, "COM7", true, "Ports", nullptr, &started);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(started, shape.start);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(ext->LinkMode, shape.link_mode);
    EXPECT_EQ(endpoint_of(ext, ext->BulkInPipe), shape.in_endpoint);
    EXPECT_EQ(endpoint_of(ext, ext->BulkOutPipe), shape.out_endpoint);
    EXPECT_EQ(ext->MaxPacketSize, shape.max_packet);
    if (NT_SUCCESS(shape.start)) {
        EXPECT_TRUE(VCOMDEV_IsRunning(ext));
        EXPECT_TRUE(ext->DeviceFlags & DF_CONFIGURED);
        EXPECT_NE(last_configuration(dev->controls()), 0);
        if (shape.link_mode == VCOM_LINK_BULK_PAIR) {
            EXPECT_EQ(ext->DataInterface, shape.data_interface);
            EXPECT_EQ(ext->BulkOutPacketSize, shape.packet);
        }
    } else {
        // Neither started nor left configured, on the driver's side or on the device's.
        EXPECT_EQ(ext->DeviceFlags & (DF_PRESENT | DF_CONFIGURED | DF_STARTED), 0);
        EXPECT_EQ(ext->BulkInPipe, VCOM_NO_PIPE);
        EXPECT_EQ(ext->BulkOutPipe, VCOM_NO_PIPE);
        for (ULONG i = 0; i < VCOM_MAX_INTERFACES; ++i)
            EXPECT_EQ(ext->InterfaceInfo[i], nullptr);
        int configured = last_configuration(dev->controls());
        EXPECT_TRUE(configured == -1 || configured == 0) << configured;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PipeChoice,
    ::testing::Values(Shape{"cdc", STATUS_SUCCESS, VCOM_LINK_BULK_PAIR, 1, 0x81, 0x02, 512, 512},
                      Shape{"cdc64", STATUS_SUCCESS, VCOM_LINK_BULK_PAIR, 1, 0x81, 0x02, 64, 64},
                      Shape{"altset", STATUS_SUCCESS, VCOM_LINK_BULK_PAIR, 0, 0x81, 0x02, 512, 512},
                      Shape{"vendor", STATUS_SUCCESS, VCOM_LINK_BULK_PAIR, 0, 0x82, 0x01, 512, 512},
                      Shape{"bulkint", STATUS_SUCCESS, VCOM_LINK_BULK_PAIR, 0, 0x81, 0x02, 512, 512},
                      Shape{"twobulkin", STATUS_SUCCESS, VCOM_LINK_BULK_PAIR, 0, 0x81, 0x02, 512, 512},
                      Shape{"nopipes", STATUS_SUCCESS, VCOM_LINK_NO_PIPES, 0, 0, 0, 0, 64},
                      Shape{"onebulk", STATUS_INSUFFICIENT_RESOURCES, VCOM_LINK_UNUSABLE, 0, 0, 0, 0, 64},
                      Shape{"manyifaces", STATUS_UNSUCCESSFUL, VCOM_LINK_UNUSABLE, 0, 0, 0, 0, 64},
                      Shape{"manypipes", STATUS_INSUFFICIENT_RESOURCES, VCOM_LINK_UNUSABLE, 0, 0, 0, 0, 64},
                      Shape{"hostile", STATUS_UNSUCCESSFUL, VCOM_LINK_UNUSABLE, 0, 0, 0, 0, 64}),
    [](const ::testing::TestParamInfo<Shape> &info) { return std::string(info.param.device); });

TEST_F(SimPortTest, AlternateSettingWithThePipesIsSelected) {
    usbsim::Device *dev = Plug("altset");
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    ASSERT_NE(ext->InterfaceInfo[0], nullptr);
    EXPECT_EQ(ext->InterfaceInfo[0]->AlternateSetting, 1);
    EXPECT_EQ(ext->InterfaceInfo[0]->NumberOfPipes, 2u);
    // The bus was asked for setting 1 of interface 0.
    std::vector<ControlRequest> all = dev->controls();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ControlRequest &c) {
        return c.standard() && c.request == 0x0B && c.value == 1 && c.index == 0;
    }));
}

TEST_F(SimPortTest, RemoteWakeUpDeclaredIsCleared) {
    usbsim::Device *dev = Plug("cdcwake");
    std::vector<ControlRequest> all = dev->controls();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const ControlRequest &c) {
                                return c.type == 0x00 && c.request == 0x01 && c.value == 1 && c.index == 0;
                            }),
              1);
    usbsim::Device *plain = Plug("cdc", "COM8");
    all = plain->controls();
    EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                             [](const ControlRequest &c) { return c.type == 0x00 && c.request == 0x01; }));
}

// What a channel request looks like on the wire: class, to the interface, host to device, no data.
void expect_channel(const ControlRequest &c, uint16_t value) {
    EXPECT_EQ(c.type, 0x21);
    EXPECT_EQ(c.request, 0x22);
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.length, 0);
}

size_t count_of_text(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ChannelSwitch : public SimPortTest {
  protected:
    void SetUp() override {
        BrevicomTest::SetUp();
        EnableTrace();
        Load();
    }
};

TEST_F(ChannelSwitch, OpenAndCloseSendTheChannelRequestOnceEach) {
    usbsim::Device *dev = Plug("cdc");
    std::vector<ControlRequest> seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u); // configuration leaves the channel off
    expect_channel(seen[0], 0x0000);

    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    expect_channel(seen[0], 0x0201); // bulk-out endpoint 0x02, on
    EXPECT_EQ(RecordOf(dev)->VendorEnabled, 1u);

    wk::File *second = nullptr;
    EXPECT_NE(wk::io_open("\\\\.\\COM7", &second), STATUS_SUCCESS);
    EXPECT_TRUE(ClassRequests(dev).empty());

    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    expect_channel(seen[0], 0x0100); // bulk-in endpoint 0x81 without its direction bit, off
    EXPECT_EQ(RecordOf(dev)->VendorEnabled, 0u);

    // One log line per request, with the code in hexadecimal.
    std::string trace = TraceText();
    EXPECT_EQ(count_of_text(trace, "Vendor Request: "), 3u) << trace;
    EXPECT_NE(trace.find("Vendor Request: Status(00000000), Req(22), Value(0201), Index(0000)\n"),
              std::string::npos);
    EXPECT_NE(trace.find("Vendor Request: Status(00000000), Req(22), Value(0100), Index(0000)\n"),
              std::string::npos);
}

TEST_F(ChannelSwitch, EnableWhileEnabledOnlyLogs) {
    usbsim::Device *dev = Plug("vendor");
    ClassRequests(dev);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(Usb_EnableDevice(ext), STATUS_SUCCESS);
    std::vector<ControlRequest> seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    expect_channel(seen[0], 0x0101); // bulk-out endpoint 0x01
    EXPECT_EQ(TraceText().find("the device is already opened.\n"), std::string::npos);

    EXPECT_EQ(Usb_EnableDevice(ext), STATUS_SUCCESS);
    EXPECT_TRUE(ClassRequests(dev).empty());
    EXPECT_EQ(count_of_text(TraceText(), "] the device is already opened.\n"), 1u);

    EXPECT_EQ(Usb_DisableDevice(ext), STATUS_SUCCESS);
    seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    expect_channel(seen[0], 0x0200);                   // bulk-in endpoint 0x82
    EXPECT_EQ(Usb_DisableDevice(ext), STATUS_SUCCESS); // already off: nothing sent
    EXPECT_TRUE(ClassRequests(dev).empty());
}

TEST_F(ChannelSwitch, RefusedEnableStillOpensAndTheNextOpenTriesAgain) {
    usbsim::Device *dev = Plug("cdc");
    ClassRequests(dev);
    usbsim::FaultOptions once;
    once.count = 1;
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::ControlStall, once));
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(RecordOf(dev)->VendorEnabled, 0u);
    EXPECT_EQ(ClassRequests(dev).size(), 1u);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_TRUE(ClassRequests(dev).empty()); // never switched on, so not switched off

    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    std::vector<ControlRequest> seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 1u);
    expect_channel(seen[0], 0x0201);
    EXPECT_EQ(RecordOf(dev)->VendorEnabled, 1u);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST_F(SimPortTest, ChannelRequestsOnAPortWithoutPipesNameEndpointZero) {
    usbsim::Device *dev = Plug("nopipes");
    ClassRequests(dev);
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    std::vector<ControlRequest> seen = ClassRequests(dev);
    ASSERT_EQ(seen.size(), 2u);
    expect_channel(seen[0], 0x0001);
    expect_channel(seen[1], 0x0000);
}

TEST_F(SimPortTest, PipeResetsGoToTheChosenPipes) {
    usbsim::Device *dev = Plug("cdc");
    PDEVICE_OBJECT top = Top(dev->pdo());
    EXPECT_EQ(VCOMUSB_ResetBulkInPipe(top), STATUS_SUCCESS);
    EXPECT_EQ(VCOMUSB_ResetBulkOutPipe(top), STATUS_SUCCESS);
    EXPECT_EQ(dev->counters(0x81).resets, 1u);
    EXPECT_EQ(dev->counters(0x02).resets, 1u);
    EXPECT_EQ(dev->counters(0x83).resets, 0u);

    // Without usable data pipes nothing is sent.
    usbsim::Device *none = Plug("nopipes", "COM8");
    EXPECT_EQ(VCOMUSB_ResetBulkInPipe(Top(none->pdo())), STATUS_SUCCESS);
    EXPECT_EQ(VCOMUSB_ResetBulkOutPipe(Top(none->pdo())), STATUS_SUCCESS);
}

TEST_F(SimPortTest, PipeResetsAfterSurpriseRemovalAreRefused) {
    usbsim::Device *dev = Plug("cdc");
    PDEVICE_OBJECT top = Top(dev->pdo());
    ASSERT_EQ(PullCable(dev), STATUS_SUCCESS);
    EXPECT_EQ(VCOMUSB_ResetBulkOutPipe(top), STATUS_UNSUCCESSFUL);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(VCOMUSB_ResetBulkInPipe(top), STATUS_UNSUCCESSFUL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(FinishRemoval(dev), STATUS_SUCCESS);
}

TEST_F(SimPortTest, BulkInResetTriesThreeTimesAfterAFailure) {
    usbsim::Device *dev = Plug("cdc");
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    // Submissions are refused while the device is marked gone; each try is followed by a pause.
    ext->Gone = 1;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(VCOMUSB_ResetBulkInPipe(Top(dev->pdo())), STATUS_DELETE_PENDING);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(15));
    ext->Gone = 0;
    EXPECT_EQ(dev->counters(0x81).resets, 0u);
}

} // namespace
} // namespace vcomtest
