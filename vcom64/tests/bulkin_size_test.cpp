// The bulk-in transfer size as a device setting: read from the hardware key when the device is
// added, checked against the range and the bulk-in pipe's packets, a refusal logged.
#include "sim_port.h"

#include "vcom_bulkin_size.h"

#include <cstring>
#include <string>

namespace vcomtest {
namespace {

class BulkInSize : public SimPortTest {
  protected:
    void SetUp() override {
        BrevicomTest::SetUp();
        EnableTrace(); // refusals are logged to the trace
        Load();
    }
    // Attaches `device`, writes the setting (type REG_NONE: none) and adds and starts the port.
    usbsim::Device *PlugWith(const std::string &device, ULONG type, const void *data, size_t size) {
        std::unique_ptr<usbsim::Device> dev = usbsim::Device::create(device);
        EXPECT_NE(dev, nullptr);
        if (dev == nullptr)
            return nullptr;
        EXPECT_EQ(dev->attach(), STATUS_SUCCESS);
        std::string key = wk::device_hardware_key_path(dev->pdo());
        wk::reg_set_string(key, "PortName", "COM7");
        if (type != REG_NONE)
            wk::reg_set_value(key, VCOM_BULKIN_SIZE_VALUE_NAME, type, data, size);
        EXPECT_EQ(dev->add_driver(driver_), STATUS_SUCCESS);
        EXPECT_EQ(dev->start(), STATUS_SUCCESS);
        devices_.push_back(std::move(dev));
        return devices_.back().get();
    }
};

struct SizeCase {
    const char *name;
    const char *device; // cdc: 512-byte bulk packets, cdc64: 64-byte ones
    ULONG type;
    ULONG value;
    ULONG expected;
};

class BulkInSizeCases : public BulkInSize, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BulkInSizeCases, TakesTheSettingOrFallsBackTo512AndSaysSo) {
    const SizeCase &c = GetParam();
    const char text[] = "4096";
    usbsim::Device *dev = c.type == REG_SZ ? PlugWith(c.device, REG_SZ, text, sizeof text)
                                           : PlugWith(c.device, c.type, &c.value, sizeof c.value);
    ASSERT_NE(dev, nullptr);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(ext->Defaults.BulkInTransferSize, c.expected);
    // The pipes were opened for transfers of that size.
    ASSERT_NE(ext->InterfaceInfo[ext->DataInterface], nullptr);
    EXPECT_GE(ext->InterfaceInfo[ext->DataInterface]->Pipes[ext->BulkInPipe].MaximumTransferSize, c.expected);
    bool refused = c.type != REG_NONE && (c.type != REG_DWORD || c.value != c.expected);
    EXPECT_EQ(TraceText().find("BulkInTransferSize") != std::string::npos, refused) << TraceText();
}

INSTANTIATE_TEST_SUITE_P(Values, BulkInSizeCases,
                         ::testing::Values(SizeCase{"missing", "cdc", REG_NONE, 0, 512},
                                           SizeCase{"smallest", "cdc", REG_DWORD, 512, 512},
                                           SizeCase{"eight_packets", "cdc", REG_DWORD, 4096, 4096},
                                           SizeCase{"largest", "cdc", REG_DWORD, 65536, 65536},
                                           SizeCase{"below", "cdc", REG_DWORD, 511, 512},
                                           SizeCase{"zero", "cdc", REG_DWORD, 0, 512},
                                           SizeCase{"above", "cdc", REG_DWORD, 65537, 512},
                                           SizeCase{"far_above", "cdc", REG_DWORD, 0x80000000u, 512},
                                           SizeCase{"not_whole_packets", "cdc", REG_DWORD, 576, 512},
                                           SizeCase{"whole_small_packets", "cdc64", REG_DWORD, 576, 576},
                                           SizeCase{"a_string", "cdc", REG_SZ, 0, 512}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             return std::string(info.param.name);
                         });

// A 4 KiB read of bytes the handset has waiting comes in one bulk-in transfer at 4096.
TEST_F(BulkInSize, OneTransferCarriesTheConfiguredSize) {
    ULONG size = 4096;
    usbsim::Device *dev = PlugWith("cdc", REG_DWORD, &size, sizeof size);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(dev->send(block));
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    SERIAL_TIMEOUTS t{0, 0, 5000, 0, 0};
    ULONG returned = 0;
    ASSERT_EQ(wk::io_control(file, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &returned),
              STATUS_SUCCESS);
    std::vector<uint8_t> out(4096);
    ULONG got = 0;
    EXPECT_EQ(wk::io_read(file, out.data(), ULONG(out.size()), &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(out, block);
    SIMUSB_ENDPOINT_STATS stats{};
    ASSERT_EQ(SimUsbEndpointStats(dev->raw(), 0x80, &stats), STATUS_SUCCESS);
    EXPECT_EQ(stats.Bytes, 4096u);
    EXPECT_EQ(stats.Transfers, 1u);
    wk::io_close(file);
}

} // namespace
} // namespace vcomtest
