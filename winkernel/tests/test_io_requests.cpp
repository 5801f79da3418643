// Requests between drivers: a function driver above a bus driver of the test's own, built with
// IoBuildDeviceIoControlRequest and IoAllocateIrp, completed asynchronously, cancelled through
// the lower driver's cancel routine, reused, and passed down with IoSkipCurrentIrpStackLocation.
#include "winkernel/testing.h"

#include <atomic>

namespace {

const ULONG kInternalCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x10, METHOD_NEITHER, FILE_ANY_ACCESS);
const ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x11, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The bus side: a PDO driver that keeps internal requests pending (cancelable) until the test
// finishes them, and answers buffered control requests at once.
struct Bus {
    KSPIN_LOCK lock;
    PIRP held = nullptr;
    PVOID seen_argument1 = nullptr;
    std::atomic<int> cancels{0};
};
Bus g_bus;

VOID NTAPI bus_cancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&g_bus.lock, &irql);
    if (g_bus.held == irp) {
        g_bus.held = nullptr;
    }
    KeReleaseSpinLock(&g_bus.lock, irql);
    g_bus.cancels++;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI bus_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        g_bus.seen_argument1 = stack->Parameters.Others.Argument1;
        IoMarkIrpPending(irp);
        KIRQL irql;
        KeAcquireSpinLock(&g_bus.lock, &irql);
        g_bus.held = irp;
        (void)IoSetCancelRoutine(irp, bus_cancel);
        KeReleaseSpinLock(&g_bus.lock, irql);
        return STATUS_PENDING;
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == kBufferedCode) {
        auto *buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        for (ULONG i = 0; i < in; ++i) {
            buffer[i] = static_cast<UCHAR>(buffer[i] + 1);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = in;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER
                          ? STATUS_SUCCESS
                          : STATUS_INVALID_DEVICE_REQUEST;
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = bus_dispatch;
    }
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// Finishes the request the bus holds, as its hardware would, from another thread.
void finish_held(NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&g_bus.lock, &irql);
    PIRP irp = g_bus.held;
    g_bus.held = nullptr;
    bool mine = irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr;
    KeReleaseSpinLock(&g_bus.lock, irql);
    if (mine) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

class IoRequests : public wk::KernelTest {
  protected:
    void SetUp() override {
        wk::KernelTest::SetUp();
        g_bus.held = nullptr;
        g_bus.cancels = 0;
        KeInitializeSpinLock(&g_bus.lock);
        ASSERT_EQ(wk::load_driver("testbus", bus_entry, &bus), STATUS_SUCCESS);
        pdo = wk::pnp_create_pdo(bus, wk::PdoDescription());
        ASSERT_NE(pdo, nullptr);
    }
    void TearDown() override {
        wk::pnp_delete_pdo(pdo);
        EXPECT_EQ(wk::unload_driver(bus), STATUS_SUCCESS);
        wk::KernelTest::TearDown();
    }
    PDRIVER_OBJECT bus = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(IoRequests, BuiltControlRequestCompletesAsynchronouslyWithItsEventAndStatusBlock) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    int urb = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(kInternalCode, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    EXPECT_EQ(g_bus.seen_argument1, &urb);
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID) {
                      LARGE_INTEGER delay;
                      delay.QuadPart = -20 * 10000;
                      KeDelayExecutionThread(KernelMode, FALSE, &delay);
                      finish_held(STATUS_SUCCESS);
                  },
                  nullptr),
              STATUS_SUCCESS);
    ZwClose(thread);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -5000 * 10000LL;
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);

    // Buffered output is copied back into the caller's buffer.
    UCHAR in[3] = {1, 2, 3};
    UCHAR out[3] = {};
    KeClearEvent(&event);
    irp = IoBuildDeviceIoControlRequest(kBufferedCode, pdo, in, sizeof in, out, sizeof out, FALSE, &event,
                                        &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 4);
    ASSERT_TRUE(wk::drain_deferred_work());
}

struct Reused {
    KEVENT done;
    std::atomic<int> calls{0};
    std::atomic<bool> saw_cancel{false};
};

NTSTATUS NTAPI reused_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *r = static_cast<Reused *>(context);
    r->calls++;
    r->saw_cancel = irp->Cancel != FALSE && irp->IoStatus.Status == STATUS_CANCELLED;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoRequests, AllocatedRequestIsCancelledReusedAndFreed) {
    Reused r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    for (int round = 0; round < 2; ++round) {
        KeClearEvent(&r.done);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = kInternalCode;
        IoSetCompletionRoutine(irp, reused_completion, &r, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
        if (round == 0) {
            EXPECT_TRUE(IoCancelIrp(irp));
        } else {
            finish_held(STATUS_SUCCESS);
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -5000 * 10000LL;
        ASSERT_EQ(KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
        EXPECT_EQ(r.saw_cancel.load(), round == 0);
        IoReuseIrp(irp, STATUS_SUCCESS);
    }
    EXPECT_EQ(r.calls.load(), 2);
    EXPECT_EQ(g_bus.cancels.load(), 1);
    // Cancelling a request that no driver holds cancelable runs nothing.
    EXPECT_FALSE(IoCancelIrp(irp));
    IoFreeIrp(irp);
}

// A filter-like driver above the bus that passes reads down untouched.
NTSTATUS NTAPI pass_down(PDEVICE_OBJECT device, PIRP irp) {
    auto *lower = *static_cast<PDEVICE_OBJECT *>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLOSE ||
        stack->MajorFunction == IRP_MJ_CLEANUP) {
        if (stack->MajorFunction == IRP_MJ_CLEANUP) {
            finish_held(STATUS_CANCELLED);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction == IRP_MJ_READ) {
        // Turn the read into an internal request for the bus (same stack location layout).
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = kInternalCode;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

TEST_F(IoRequests, SkippedLocationsAndPendingPropagateWithoutFalseReports) {
    PDRIVER_OBJECT upper = nullptr;
    ASSERT_EQ(wk::load_driver(
                  "passdown",
                  [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
                      for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
                          driver->MajorFunction[i] = pass_down;
                      }
                      driver->DriverUnload = [](PDRIVER_OBJECT) {};
                      driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d,
                                                              PDEVICE_OBJECT p) -> NTSTATUS {
                          UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\PassDown");
                          PDEVICE_OBJECT device;
                          NTSTATUS status = IoCreateDevice(d, sizeof(PDEVICE_OBJECT), &name,
                                                           FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                          if (!NT_SUCCESS(status)) {
                              return status;
                          }
                          *static_cast<PDEVICE_OBJECT *>(device->DeviceExtension) =
                              IoAttachDeviceToDeviceStack(device, p);
                          device->Flags &= ~DO_DEVICE_INITIALIZING;
                          return STATUS_SUCCESS;
                      };
                      return STATUS_SUCCESS;
                  },
                  &upper),
              STATUS_SUCCESS);
    ASSERT_EQ(wk::pnp_add_device(upper, pdo), STATUS_SUCCESS);
    EXPECT_EQ(pdo->AttachedDevice->StackSize, 2);
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\Device\\PassDown", &file), STATUS_SUCCESS);
    wk::AsyncIo *read = wk::io_read_async(file, 4);
    EXPECT_EQ(wk::io_dispatch_status(read), STATUS_PENDING);
    wk::io_cancel_all(file);
    ASSERT_TRUE(wk::io_wait(read, 2000));
    EXPECT_EQ(wk::io_status(read), STATUS_CANCELLED);
    wk::io_release(read);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    PDEVICE_OBJECT device = pdo->AttachedDevice;
    IoDetachDevice(pdo);
    IoDeleteDevice(device);
    EXPECT_EQ(wk::unload_driver(upper), STATUS_SUCCESS);
}

// A driver above the bus whose completion routine forgets to carry the pending mark.
NTSTATUS NTAPI forgetful_completion(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS NTAPI forgetful_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto *lower = *static_cast<PDEVICE_OBJECT *>(device->DeviceExtension);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, forgetful_completion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
}

TEST_F(IoRequests, ACompletionRoutineThatDropsThePendingMarkIsReported) {
    wk::set_violation_echo(false);
    PDRIVER_OBJECT upper = nullptr;
    ASSERT_EQ(wk::load_driver(
                  "forgetful",
                  [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
                      for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
                          driver->MajorFunction[i] = forgetful_dispatch;
                      }
                      driver->DriverUnload = [](PDRIVER_OBJECT) {};
                      return STATUS_SUCCESS;
                  },
                  &upper),
              STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(upper, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    *static_cast<PDEVICE_OBJECT *>(device->DeviceExtension) = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(kInternalCode, device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    finish_held(STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_TRUE(wk::has_violation("pending-not-propagated")) << wk::violations_report();
    wk::clear_violations();
    wk::set_violation_echo(true);
    IoDetachDevice(pdo);
    IoDeleteDevice(device);
    EXPECT_EQ(wk::unload_driver(upper), STATUS_SUCCESS);
}

TEST_F(IoRequests, PowerRequestsReachTheStackAndPoRequestPowerIrpCallsBack) {
    EXPECT_EQ(wk::power_set_system(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    struct Callback {
        KEVENT done;
        NTSTATUS status = STATUS_PENDING;
        UCHAR minor = 0xff;
    } callback;
    KeInitializeEvent(&callback.done, NotificationEvent, FALSE);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    PIRP irp = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(
                  pdo, IRP_MN_SET_POWER, state,
                  [](PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
                      auto *c = static_cast<Callback *>(context);
                      c->status = status->Status;
                      c->minor = minor;
                      KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
                  },
                  &callback, &irp),
              STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -5000 * 10000LL;
    ASSERT_EQ(KeWaitForSingleObject(&callback.done, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(callback.status, STATUS_SUCCESS);
    EXPECT_EQ(callback.minor, IRP_MN_SET_POWER);
    ASSERT_EQ(wk::power_requests().size(), 1u);
    EXPECT_EQ(wk::power_requests()[0].status, STATUS_SUCCESS);
    ASSERT_TRUE(wk::drain_deferred_work());
}

} // namespace
