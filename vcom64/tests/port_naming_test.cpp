// The names of a port: PortName from the hardware key, the narrow copy, the numbered device
// object, the link and the serial-port map entry; and adds that fail leave nothing behind.
#include "sim_port.h"

namespace vcomtest {
namespace {

TEST_F(SimPortTest, LongPortNameIsCutToFifteenNarrowCharactersButLinkedInFull) {
    usbsim::Device *dev = Plug("cdc", "COM12345678901234567");
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_STREQ(ext->PortNameA, "COM123456789012");
    EXPECT_EQ(wk::device_name(Top(dev->pdo())), "\\Device\\KXVCOM_COM123456789012_1");
    EXPECT_EQ(link_target("\\??\\COM12345678901234567"), "\\Device\\KXVCOM_COM123456789012_1");
    EXPECT_EQ(serial_map(),
              std::vector<std::string>{"\\Device\\KXVCOM_COM123456789012_1=COM12345678901234567"});
}

TEST_F(SimPortTest, TwoPortsWithOneNameGetConsecutiveNumbers) {
    usbsim::Device *first = Plug("cdc", "COM7");
    usbsim::Device *second = Plug("cdc64", "COM7");
    EXPECT_EQ(wk::device_name(Top(first->pdo())), "\\Device\\KXVCOM_COM7_1");
    EXPECT_EQ(wk::device_name(Top(second->pdo())), "\\Device\\KXVCOM_COM7_2");
    // The link stays with the first; both are in the map.
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_1");
    EXPECT_EQ(serial_map(),
              (std::vector<std::string>{"\\Device\\KXVCOM_COM7_1=COM7", "\\Device\\KXVCOM_COM7_2=COM7"}));

    // Removing the second does not take the first one's link.
    first->controls();
    EXPECT_EQ(second->unplug().remove, STATUS_SUCCESS);
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_1");
    EXPECT_EQ(serial_map(), std::vector<std::string>{"\\Device\\KXVCOM_COM7_1=COM7"});
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);

    // Numbers are not reused within one load.
    usbsim::Device *third = Plug("cdc", "COM9");
    EXPECT_EQ(wk::device_name(Top(third->pdo())), "\\Device\\KXVCOM_COM9_3");
}

VOID DummyUnload(PDRIVER_OBJECT) {}
NTSTATUS DummyEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    DriverObject->DriverUnload = DummyUnload;
    return STATUS_SUCCESS;
}

TEST_F(SimPortTest, TakenDeviceNameMovesOnToTheNextNumber) {
    PDRIVER_OBJECT other = nullptr;
    ASSERT_EQ(wk::load_driver("squatter", DummyEntry, &other), STATUS_SUCCESS);
    std::u16string text = wk::to_utf16("\\Device\\KXVCOM_COM7_1");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(text.c_str()));
    PDEVICE_OBJECT squatter = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter), STATUS_SUCCESS);

    usbsim::Device *dev = Plug("cdc", "COM7");
    EXPECT_EQ(wk::device_name(Top(dev->pdo())), "\\Device\\KXVCOM_COM7_2");
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_2");

    IoDeleteDevice(squatter);
    EXPECT_EQ(wk::unload_driver(other), STATUS_SUCCESS);
}

struct BadName {
    const char *label;
    ULONG type;
    std::vector<UCHAR> data; // empty with type REG_NONE: no value at all
};

class UnusablePortName : public SimPortTest, public ::testing::WithParamInterface<BadName> {};

std::vector<UCHAR> wide(const std::string &text, bool terminated = true) {
    std::vector<UCHAR> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<UCHAR>(c));
        bytes.push_back(0);
    }
    if (terminated) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

TEST_P(UnusablePortName, AddFailsWithoutADeviceObject) {
    const BadName &bad = GetParam();
    std::unique_ptr<usbsim::Device> dev = usbsim::Device::create("cdc");
    ASSERT_EQ(dev->attach(), STATUS_SUCCESS);
    std::string key = wk::device_hardware_key_path(dev->pdo());
    wk::reg_create_key(key);
    if (bad.type != REG_NONE)
        wk::reg_set_value(key, "PortName", bad.type, bad.data.data(), bad.data.size());
    const size_t baseline = wk::pool_blocks(brevicom_tag());
    EXPECT_EQ(dev->add_driver(driver_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Top(dev->pdo()), dev->pdo());
    EXPECT_EQ(wk::pool_blocks(brevicom_tag()), baseline);
    devices_.push_back(std::move(dev));
}

INSTANTIATE_TEST_SUITE_P(
    Values, UnusablePortName,
    ::testing::Values(BadName{"missing", REG_NONE, {}}, BadName{"empty", REG_SZ, wide("")},
                      BadName{"number", REG_DWORD, {7, 0, 0, 0}},
                      BadName{"longer_than_its_buffer", REG_SZ, wide(std::string(1100, 'C'))},
                      BadName{"longer_than_the_link_buffer", REG_SZ, wide(std::string(600, 'C'))}),
    [](const ::testing::TestParamInfo<BadName> &info) { return std::string(info.param.label); });

TEST_F(SimPortTest, PortNameWithoutTerminatorIsTakenWhole) {
    std::unique_ptr<usbsim::Device> dev = usbsim::Device::create("cdc");
    ASSERT_EQ(dev->attach(), STATUS_SUCCESS);
    std::vector<UCHAR> data = wide("COM5", false);
    wk::reg_set_value(wk::device_hardware_key_path(dev->pdo()), "PortName", REG_SZ, data.data(), data.size());
    ASSERT_EQ(dev->add_driver(driver_), STATUS_SUCCESS);
    ASSERT_EQ(dev->start(), STATUS_SUCCESS);
    EXPECT_EQ(link_target("\\??\\COM5"), "\\Device\\KXVCOM_COM5_1");
    EXPECT_EQ(serial_map(), std::vector<std::string>{"\\Device\\KXVCOM_COM5_1=COM5"});
    devices_.push_back(std::move(dev));
}

// Every allocation of an add in turn is refused: the add either fails and leaves nothing, or
// (for the receive ring, which is halved once) succeeds.
TEST_F(SimPortTest, AddSurvivesEveryRefusedAllocation) {
    bool halved = false;
    int succeeded_after_refusal = 0;
    const size_t baseline = wk::pool_blocks(brevicom_tag());
    for (int skip = 0; skip < 40; ++skip) {
        std::unique_ptr<usbsim::Device> dev = usbsim::Device::create("cdc");
        ASSERT_EQ(dev->attach(), STATUS_SUCCESS);
        wk::reg_set_string(wk::device_hardware_key_path(dev->pdo()), "PortName", "COM7");
        wk::pool_fail(brevicom_tag(), skip, 1);
        NTSTATUS added = dev->add_driver(driver_);
        wk::pool_fail(brevicom_tag(), 0, 0);
        if (NT_SUCCESS(added)) {
            PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(Top(dev->pdo()));
            if (ext->RxSize == 65536) {
                halved = true;
                EXPECT_EQ(ext->RxHighWater, 65536 * 4 / 5);
                EXPECT_EQ(ext->RxAcceptLimit, 65536 * 9 / 10);
            }
            ++succeeded_after_refusal;
            EXPECT_EQ(dev->start(), STATUS_SUCCESS);
            EXPECT_EQ(dev->unplug().remove, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(Top(dev->pdo()), dev->pdo()) << skip;
        }
        dev.reset();
        // The reaper ends a removed port's dispatch thread, and with it the thread's wait blocks;
        // what stays is the driver's own (slot table, reaper).
        EXPECT_TRUE(eventually([baseline] { return wk::pool_blocks(brevicom_tag()) == baseline; })) << skip;
    }
    EXPECT_TRUE(halved);
    EXPECT_GT(succeeded_after_refusal, 0);
}

TEST_F(SimPortTest, AddedRecordCarriesTheCreationDefaults) {
    usbsim::Device *dev = Plug("cdc", "COM7", false);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(ext->RxSize, 131072);
    EXPECT_EQ(ext->RxHighWater, 104857);
    EXPECT_EQ(ext->RxAcceptLimit, 117964);
    EXPECT_EQ(ext->MaxPacketSize, 64u);
    EXPECT_EQ(ext->Defaults.ErrorLimit, 3u);
    EXPECT_EQ(ext->Defaults.BulkInTransferSize, 512u);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->NamesCreated, 1);
    EXPECT_GE(ext->SlotIndex, 0);
    EXPECT_EQ(Top(dev->pdo())->StackSize, dev->pdo()->StackSize + 1);
    EXPECT_FALSE(Top(dev->pdo())->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_FALSE(Top(dev->pdo())->Flags & DO_EXCLUSIVE);
    EXPECT_TRUE(Top(dev->pdo())->Flags & DO_DIRECT_IO);
}

} // namespace
} // namespace vcomtest
