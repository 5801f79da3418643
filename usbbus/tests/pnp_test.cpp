// Plugging and unplugging through the Plug and Play manager, with a small function driver that
// configures the device when started; and what the PDO tells the Plug and Play manager.
#include "bus_test_fixture.h"

namespace usbtest {
namespace {

// ---- a minimal function driver ------------------------------------------------------------------

struct FdoExtension {
    PDEVICE_OBJECT lower;
    bool configured;
    bool surprise_removed;
};

// The libc routines take 32-bit wide characters; the platform's are 16 bits.
size_t Length(PCWSTR s) {
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS NTAPI FdoPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<FdoExtension *>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(ext->lower, irp);
        if (NT_SUCCESS(status)) {
            UsbClient client(ext->lower);
            status = client.configure();
            ext->configured = NT_SUCCESS(status);
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
        ext->surprise_removed = true;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        [[fallthrough]];
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
}

NTSTATUS NTAPI FdoPower(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<FdoExtension *>(fdo->DeviceExtension);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS NTAPI FdoOther(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<FdoExtension *>(fdo->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS NTAPI FdoAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto ext = static_cast<FdoExtension *>(fdo->DeviceExtension);
    *ext = {};
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID NTAPI FdoUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI FdoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        driver->MajorFunction[i] = FdoOther;
    }
    driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FdoPower;
    driver->DriverExtension->AddDevice = FdoAddDevice;
    driver->DriverUnload = FdoUnload;
    return STATUS_SUCCESS;
}

class PnpTest : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        ASSERT_EQ(wk::load_driver("UsbTestFdo", FdoEntry, &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        BusTest::TearDown();
        wk::unload_driver(driver_);
        ExpectNoViolations();
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(PnpTest, PlugAddsAndStartsTheDriverAndUnplugRemovesEverything) {
    std::unique_ptr<usbsim::Device> dev = usbsim::Device::create("cdc");
    ASSERT_NE(dev, nullptr);
    usbsim::PlugResult plugged = dev->plug(driver_);
    EXPECT_EQ(plugged.add, STATUS_SUCCESS);
    EXPECT_EQ(plugged.start, STATUS_SUCCESS);
    EXPECT_FALSE(plugged.remove.has_value());
    EXPECT_TRUE(dev->plugged());
    PDEVICE_OBJECT top = wk::pnp_top_of_stack(dev->pdo());
    ASSERT_NE(top, dev->pdo());
    EXPECT_TRUE(static_cast<FdoExtension *>(top->DeviceExtension)->configured);
    std::vector<usbsim::ControlRequest> seen = dev->controls();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().request, USB_REQUEST_SET_CONFIGURATION);

    usbsim::UnplugResult gone = dev->unplug();
    EXPECT_EQ(gone.surprise, STATUS_SUCCESS);
    EXPECT_EQ(gone.remove, STATUS_SUCCESS);
    EXPECT_EQ(dev->pdo(), nullptr);
    dev.reset();
}

TEST_F(PnpTest, FailedStartIsFollowedByRemovalAndThePdoStays) {
    std::unique_ptr<usbsim::Device> dev = usbsim::Device::create("hostile");
    ASSERT_NE(dev, nullptr);
    usbsim::PlugResult plugged = dev->plug(driver_);
    EXPECT_EQ(plugged.add, STATUS_SUCCESS);
    EXPECT_EQ(plugged.start, STATUS_INVALID_PARAMETER);
    ASSERT_TRUE(plugged.remove.has_value());
    EXPECT_EQ(*plugged.remove, STATUS_SUCCESS);
    // Still plugged in: its PDO waits for the next driver.
    EXPECT_NE(dev->pdo(), nullptr);
    EXPECT_EQ(wk::pnp_top_of_stack(dev->pdo()), dev->pdo());
    dev.reset(); // unplugs
}

TEST_F(PnpTest, PdoTellsItsIdsAndCapabilities) {
    std::unique_ptr<usbsim::Device> dev = usbsim::Device::create("cdc");
    ASSERT_EQ(dev->attach(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = dev->pdo();

    auto query_id = [&](BUS_QUERY_ID_TYPE type) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_ID;
        next->Parameters.QueryId.IdType = type;
        IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(pdo, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        std::vector<std::string> strings;
        if (NT_SUCCESS(irp->IoStatus.Status) && irp->IoStatus.Information != 0) {
            auto text = reinterpret_cast<PCWSTR>(irp->IoStatus.Information);
            for (PCWSTR s = text; *s != 0; s += Length(s) + 1) {
                strings.push_back(wk::to_utf8(s));
                if (type == BusQueryDeviceID || type == BusQueryInstanceID) {
                    break;
                }
            }
            ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
        }
        IoFreeIrp(irp);
        return strings;
    };
    EXPECT_EQ(query_id(BusQueryDeviceID), (std::vector<std::string>{"USB\\VID_3D5A&PID_0101"}));
    EXPECT_EQ(query_id(BusQueryHardwareIDs),
              (std::vector<std::string>{"USB\\VID_3D5A&PID_0101&REV_0100", "USB\\VID_3D5A&PID_0101"}));
    EXPECT_EQ(query_id(BusQueryCompatibleIDs),
              (std::vector<std::string>{"USB\\Class_02&SubClass_02&Prot_01", "USB\\Class_02"}));
    EXPECT_EQ(query_id(BusQueryInstanceID).size(), 1u);

    DEVICE_CAPABILITIES caps{};
    ASSERT_EQ(wk::pnp_query_capabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_FALSE(caps.SurpriseRemovalOK);
    EXPECT_EQ(caps.Address, dev->port());
    dev.reset();
}

} // namespace
} // namespace usbtest
