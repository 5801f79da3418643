// The Plug and Play life of a port on a simulated USB device: names at start, query-remove with
// a handle open, stop and restart, surprise removal, capabilities.
#include "sim_port.h"
#include "test_bus_entry.h"

#include "vcomusb.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace vcomtest {
namespace {

const std::string kComPortClass = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
const std::string kModemClass = "{ffec96a1-e012-4a30-b46b-c74e0a5836e0}";

std::vector<wk::DeviceInterface> interfaces_of(PDEVICE_OBJECT pdo) {
    return wk::device_interfaces(pdo);
}

TEST_F(SimPortTest, StartCreatesTheLinkAndTheSerialMapEntry) {
    usbsim::Device *dev = Plug("cdc", "COM7", false);
    // Added, not started: names built, but no link and no map entry yet.
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(ext->DeviceFlags, DF_PRESENT);
    EXPECT_EQ(wk::device_name(Top(dev->pdo())), "\\Device\\KXVCOM_COM7_1");
    EXPECT_EQ(link_target("\\??\\COM7"), "");
    EXPECT_TRUE(serial_map().empty());

    ASSERT_EQ(dev->start(), STATUS_SUCCESS);
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_1");
    EXPECT_EQ(serial_map(), std::vector<std::string>{"\\Device\\KXVCOM_COM7_1=COM7"});
    std::vector<wk::DeviceInterface> interfaces = interfaces_of(dev->pdo());
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].class_guid, kComPortClass);
    EXPECT_TRUE(interfaces[0].enabled);
}

TEST_F(SimPortTest, QueryRemoveIsRefusedWhileAHandleIsOpen) {
    usbsim::Device *dev = Plug("cdc");
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_remove(dev->pdo()), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(RecordOf(dev)->DeviceFlags & DF_REMOVE_PENDING);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);

    EXPECT_EQ(wk::pnp_query_remove(dev->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_DELETE_PENDING);
    EXPECT_EQ(wk::pnp_cancel_remove(dev->pdo()), STATUS_SUCCESS);
    EXPECT_FALSE(RecordOf(dev)->DeviceFlags & DF_REMOVE_PENDING);
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

// The value of every set-configuration the device saw, in order.
std::vector<int> configurations(usbsim::Device *dev) {
    std::vector<int> values;
    for (const usbsim::ControlRequest &c : dev->controls()) {
        if (c.standard() && c.request == 0x09)
            values.push_back(c.value);
    }
    return values;
}

TEST_F(SimPortTest, StopAndCancelStopReconfigureAndRestartWithAHandleOpen) {
    usbsim::Device *dev = Plug("cdc");
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    dev->controls();
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);

    EXPECT_EQ(wk::pnp_query_stop(dev->pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(ext->DeviceFlags & DF_STOPPED);
    EXPECT_FALSE(ext->DeviceFlags & DF_STARTED);
    EXPECT_EQ(configurations(dev), std::vector<int>{0});

    EXPECT_EQ(wk::pnp_cancel_stop(dev->pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(VCOMDEV_IsRunning(ext));
    EXPECT_FALSE(ext->DeviceFlags & DF_STOPPED);
    EXPECT_EQ(ext->LinkMode, VCOM_LINK_BULK_PAIR);
    EXPECT_EQ(configurations(dev), std::vector<int>{1});
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_1");
    EXPECT_EQ(serial_map(), std::vector<std::string>{"\\Device\\KXVCOM_COM7_1=COM7"});

    // A full stop, then a new start.
    EXPECT_EQ(wk::pnp_query_stop(dev->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_stop(dev->pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(ext->DeviceFlags & DF_STOPPED);
    EXPECT_EQ(configurations(dev), std::vector<int>{0});
    EXPECT_EQ(wk::pnp_start(dev->pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(VCOMDEV_IsRunning(ext));
    EXPECT_EQ(configurations(dev), std::vector<int>{1});
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST_F(SimPortTest, SurpriseRemovalDeletesLinkAndEntryAtOnce) {
    usbsim::Device *dev = Plug("cdc");
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);

    EXPECT_EQ(PullCable(dev), STATUS_SUCCESS);
    EXPECT_EQ(link_target("\\??\\COM7"), "");
    EXPECT_TRUE(serial_map().empty());
    EXPECT_EQ(ext->NamesCreated, 0);
    EXPECT_EQ(ext->Gone, 1);
    EXPECT_EQ(ext->SurpriseStopped, 1);
    EXPECT_TRUE(ext->DeviceFlags & DF_SURPRISE_REMOVED);
    EXPECT_FALSE(ext->DeviceFlags & (DF_PRESENT | DF_STARTED));
    std::vector<wk::DeviceInterface> interfaces = interfaces_of(dev->pdo());
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_FALSE(interfaces[0].enabled);

    // A new port takes the name meanwhile; the late removal of the old one leaves it alone.
    usbsim::Device *next = Plug("cdc");
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_2");
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_EQ(FinishRemoval(dev), STATUS_SUCCESS);
    EXPECT_EQ(link_target("\\??\\COM7"), "\\Device\\KXVCOM_COM7_2");
    EXPECT_EQ(serial_map(), std::vector<std::string>{"\\Device\\KXVCOM_COM7_2=COM7"});
    EXPECT_NE(next, nullptr);
}

TEST_F(SimPortTest, CapabilitiesReportSurpriseRemovalOkAndNotRemovable) {
    usbsim::Device *dev = Plug("cdc");
    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(wk::pnp_query_capabilities(dev->pdo(), &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u); // the bus says otherwise
    EXPECT_EQ(caps.Removable, 0u);         // the bus says removable
    EXPECT_EQ(caps.EjectSupported, 0u);
    EXPECT_EQ(caps.D1Latency, 4000u);
    EXPECT_EQ(caps.D2Latency, 5000u);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(ext->Capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(ext->Capabilities.SystemWake, PowerSystemWorking);
    EXPECT_EQ(ext->Capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(ext->Capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
}

TEST_F(SimPortTest, StartOnALowerFailureCompletesWithItsStatus) {
    // A start that the bus fails: the device is unplugged before the start reaches it.
    usbsim::Device *dev = Plug("cdc", "COM7", false);
    SimUsbSetPresent(dev->raw(), FALSE);
    NTSTATUS started = dev->start();
    EXPECT_FALSE(NT_SUCCESS(started));
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_FALSE(ext->DeviceFlags & DF_STARTED);
    EXPECT_EQ(link_target("\\??\\COM7"), "");
    SimUsbSetPresent(dev->raw(), TRUE);
}

struct ClassCase {
    const char *setup_class;
    ULONG device_type;
    const char *interface_class; // "" when none
};

class SetupClass : public SimPortTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(SetupClass, DecidesTypeAndInterface) {
    const ClassCase &c = GetParam();
    usbsim::Device *dev = Plug("cdc", "COM7", true, c.setup_class);
    PVCOM_DEVICE_EXTENSION ext = RecordOf(dev);
    EXPECT_EQ(ext->DeviceType, c.device_type);
    EXPECT_EQ(Top(dev->pdo())->DeviceType, 27u); // always a serial port device object
    std::vector<wk::DeviceInterface> interfaces = interfaces_of(dev->pdo());
    if (std::string(c.interface_class).empty()) {
        EXPECT_TRUE(interfaces.empty());
        EXPECT_EQ(ext->InterfaceLinkName.Buffer, nullptr);
    } else {
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].class_guid, c.interface_class);
        EXPECT_TRUE(interfaces[0].enabled);
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, SetupClass,
                         ::testing::Values(ClassCase{"Ports", 27, "{86e0d1e0-8089-11d0-9ce4-08003e301f73}"},
                                           ClassCase{"Modem", 43, "{ffec96a1-e012-4a30-b46b-c74e0a5836e0}"},
                                           ClassCase{"PortsEx", 34, ""}, ClassCase{"ports", 34, ""},
                                           ClassCase{"Port", 34, ""}, ClassCase{"USB", 34, ""}),
                         [](const ::testing::TestParamInfo<ClassCase> &info) {
                             return std::string(info.param.setup_class);
                         });

} // namespace
} // namespace vcomtest

namespace vcomtest {
namespace {

// A bus whose PDOs refuse to start (and answer everything else as the root bus would).
NTSTATUS RefusingBusDispatch(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (stack->MajorFunction == IRP_MJ_PNP) {
        status = stack->MinorFunction == IRP_MN_START_DEVICE ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
        if (stack->MinorFunction > IRP_MN_CANCEL_STOP_DEVICE &&
            stack->MinorFunction != IRP_MN_QUERY_CAPABILITIES &&
            stack->MinorFunction != IRP_MN_SURPRISE_REMOVAL)
            status = Irp->IoStatus.Status;
    } else if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(Irp);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// brevicom above a bus driver of the test's own, loaded after brevicom; the ports are removed
// before the bus is unloaded.
class OwnBusTest : public BrevicomTest {
  protected:
    void LoadAbove(const char *bus_service, wk::DriverEntryRoutine bus_entry) {
        Load();
        ASSERT_EQ(wk::load_driver(bus_service, bus_entry, &bus_), STATUS_SUCCESS);
    }
    void TearDown() override {
        for (PDEVICE_OBJECT pdo : std::vector<PDEVICE_OBJECT>(pdos_))
            Remove(pdo);
        EXPECT_EQ(wk::unload_driver(bus_), STATUS_SUCCESS);
        BrevicomTest::TearDown();
    }
    PDRIVER_OBJECT bus_ = nullptr;
};

class LowerStartFailure : public OwnBusTest {
  protected:
    void SetUp() override {
        BrevicomTest::SetUp();
        EnableTrace();
        LoadAbove("refusingbus", OneRoutineBusEntry<RefusingBusDispatch>);
    }
};

TEST_F(LowerStartFailure, StartCompletesWithTheLowerStatusWithoutConfiguring) {
    PDEVICE_OBJECT pdo = MakePdo("COM7", bus_);
    ASSERT_EQ(Add(pdo), STATUS_SUCCESS);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wk::pnp_start(pdo), STATUS_DEVICE_DATA_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    PVCOM_DEVICE_EXTENSION ext = Record(pdo);
    EXPECT_EQ(ext->DeviceFlags, DF_PRESENT);
    EXPECT_EQ(link_target("\\??\\COM7"), "");
    std::string trace = TraceText();
    EXPECT_NE(trace.find("] VCOMDSP_Dispatch-1626\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("] VCOMDSP_Dispatch-1650\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("VCOMDSP_Dispatch-1670"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Vendor Request"), std::string::npos) << trace;
}

} // namespace
} // namespace vcomtest

namespace vcomtest {
namespace {

// A bus that answers a start with a failure but keeps the request (a lower driver breaking the
// rule that a failure returned is a request completed); it lets go of it only when cancelled.
std::atomic<int> held_start_cancels{0};

VOID HoldingBusCancel(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    held_start_cancels++;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS HoldingBusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_START_DEVICE) {
        (void)IoSetCancelRoutine(Irp, HoldingBusCancel);
        return STATUS_DEVICE_BUSY;
    }
    return RefusingBusDispatch(DeviceObject, Irp);
}

class LowerKeepsFailedStart : public OwnBusTest {
  protected:
    void SetUp() override {
        BrevicomTest::SetUp();
        held_start_cancels = 0;
        LoadAbove("holdingbus", OneRoutineBusEntry<HoldingBusDispatch>);
    }
};

TEST_F(LowerKeepsFailedStart, TheForwardCancelsAndWaitsForTheCompletionItGaveUpOn) {
    // The completion routine signals an event on the forwarding function's stack: that function
    // may return only after the routine has run.
    PDEVICE_OBJECT pdo = MakePdo("COM7", bus_);
    ASSERT_EQ(Add(pdo), STATUS_SUCCESS);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wk::pnp_start(pdo), STATUS_DEVICE_BUSY);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(held_start_cancels.load(), 1);
    EXPECT_FALSE(Record(pdo)->DeviceFlags & DF_STARTED);
}

} // namespace
} // namespace vcomtest
