// Each rule check of the stand-in fires on a deliberately broken driver (or caller) and names
// the rule; the correct forms of the same operations stay quiet.
#include "winkernel/testing.h"

namespace {

// A tiny driver whose read dispatch routine is chosen by each test.
PDRIVER_DISPATCH g_read = nullptr;
PDRIVER_UNLOAD g_unload = nullptr;
PIRP g_held = nullptr;
KSPIN_LOCK g_lock;
const ULONG kTag = wk::pool_tag("BrkD");
PVOID g_block = nullptr;

NTSTATUS NTAPI complete_ok(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ && g_read != nullptr) {
        return g_read(device, irp);
    }
    return complete_ok(device, irp);
}

VOID NTAPI unload_deleting_devices(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject != nullptr) {
        UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\BROKEN");
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(driver->DeviceObject);
    }
}

VOID NTAPI unload(PDRIVER_OBJECT driver) {
    g_unload(driver);
}

NTSTATUS NTAPI broken_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = dispatch;
    }
    driver->DriverUnload = unload;
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Broken");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\BROKEN");
    return IoCreateSymbolicLink(&link, &name);
}

class RuleChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        wk::reset();
        wk::set_violation_echo(false);
        g_read = nullptr;
        g_unload = unload_deleting_devices;
        g_held = nullptr;
        KeInitializeSpinLock(&g_lock);
        ASSERT_EQ(wk::load_driver("broken", broken_entry, &driver), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (driver != nullptr) {
            wk::unload_driver(driver);
        }
        wk::set_violation_echo(true);
        wk::clear_violations();
    }
    NTSTATUS read_once() {
        wk::File *file = nullptr;
        NTSTATUS status = wk::io_open("\\\\.\\BROKEN", &file);
        EXPECT_EQ(status, STATUS_SUCCESS);
        char buffer[4];
        ULONG got = 0;
        status = wk::io_read(file, buffer, sizeof buffer, &got);
        EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
        return status;
    }
    PDRIVER_OBJECT driver = nullptr;
};

TEST_F(RuleChecks, CorrectDriverIsQuiet) {
    g_read = complete_ok;
    EXPECT_EQ(read_once(), STATUS_SUCCESS);
    EXPECT_EQ(wk::unload_driver(driver), STATUS_SUCCESS);
    driver = nullptr;
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
}

TEST_F(RuleChecks, CompletingTwiceIsReported) {
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    read_once();
    ASSERT_TRUE(wk::has_violation("irp-completed-twice")) << wk::violations_report();
    std::vector<wk::Violation> found = wk::violations();
    EXPECT_NE(found[0].irp, nullptr);
    EXPECT_NE(found[0].where.find("IoCompleteRequest"), std::string::npos);
    EXPECT_NE(found[0].where.find("\\Driver\\broken"), std::string::npos);
}

TEST_F(RuleChecks, CompletingOrCallingDownUnderASpinLockIsReported) {
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        KIRQL irql;
        KeAcquireSpinLock(&g_lock, &irql);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeReleaseSpinLock(&g_lock, irql);
        return STATUS_SUCCESS;
    };
    read_once();
    EXPECT_TRUE(wk::has_violation("complete-holding-spinlock")) << wk::violations_report();
    wk::clear_violations();

    // Forwarding a request while a spin lock is held.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
        TRUE, TRUE, TRUE);
    KIRQL irql;
    KeAcquireSpinLock(&g_lock, &irql);
    IoCallDriver(driver->DeviceObject, irp);
    KeReleaseSpinLock(&g_lock, irql);
    EXPECT_TRUE(wk::has_violation("call-driver-holding-spinlock")) << wk::violations_report();
    IoFreeIrp(irp);
}

TEST_F(RuleChecks, CompletingAboveDispatchLevelIsReported) {
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
        return STATUS_SUCCESS;
    };
    read_once();
    EXPECT_TRUE(wk::has_violation("complete-irql")) << wk::violations_report();
}

TEST_F(RuleChecks, MarkingPendingAndAnsweringAnotherStatusIsReported) {
    // Completed inside the dispatch routine, as a driver does that finishes at once after marking.
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    read_once();
    EXPECT_TRUE(wk::has_violation("pending-marked-not-returned")) << wk::violations_report();
    wk::clear_violations();

    // Kept for later, marked, and answered with a failure.
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        g_held = irp;
        return STATUS_UNSUCCESSFUL;
    };
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\BROKEN", &file), STATUS_SUCCESS);
    wk::AsyncIo *read = wk::io_read_async(file, 4);
    EXPECT_TRUE(wk::has_violation("pending-marked-not-returned")) << wk::violations_report();
    g_held->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(g_held, IO_NO_INCREMENT);
    ASSERT_TRUE(wk::io_wait(read, 2000));
    wk::io_release(read);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    wk::clear_violations();

    // Marked and answered STATUS_PENDING, completed at once: correct.
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    };
    EXPECT_EQ(read_once(), STATUS_SUCCESS);
    EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
}

TEST_F(RuleChecks, WaitingAboveApcLevelWithATimeoutIsReported) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    // A zero time-out is a poll and allowed at DISPATCH_LEVEL.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(wk::violation_count(), 0u);
    LARGE_INTEGER one_ms;
    one_ms.QuadPart = -10000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &one_ms), STATUS_TIMEOUT);
    KeLowerIrql(old);
    EXPECT_TRUE(wk::has_violation("wait-at-raised-irql")) << wk::violations_report();
}

TEST_F(RuleChecks, ReleasingASpinLockNotHeldIsReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_TRUE(wk::has_violation("spinlock-release-not-held")) << wk::violations_report();
    wk::clear_violations();
    KeAcquireSpinLockAtDpcLevel(&lock); // below DISPATCH_LEVEL
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(wk::has_violation("spinlock-at-dpc-level-below-dispatch")) << wk::violations_report();
}

TEST_F(RuleChecks, RemoveLockImbalanceIsReportedWithWhereItWasTaken) {
    wk::set_remove_lock_wait_limit(100);
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, kTag, 0, 0);
    int tag_a = 0;
    int tag_b = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag_a), STATUS_SUCCESS); // never released
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag_b), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&lock, &tag_b);
    ASSERT_TRUE(wk::has_violation("remove-lock-held-at-removal")) << wk::violations_report();
    EXPECT_NE(wk::violations_report().find("test_rule_checks.cpp"), std::string::npos);
    // After removal began, acquisitions are refused.
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &tag_b), STATUS_DELETE_PENDING);
    wk::clear_violations();
    IoReleaseRemoveLock(&lock, &tag_b); // a tag that holds nothing
    EXPECT_TRUE(wk::has_violation("remove-lock-release-not-acquired")) << wk::violations_report();
}

TEST_F(RuleChecks, IrpPendingAtUnloadIsReported) {
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        g_held = irp;
        return STATUS_PENDING;
    };
    g_unload = [](PDRIVER_OBJECT) {}; // forgets its device and its pending read
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\BROKEN", &file), STATUS_SUCCESS);
    wk::AsyncIo *read = wk::io_read_async(file, 4);
    ASSERT_NE(g_held, nullptr);
    EXPECT_EQ(wk::unload_driver(driver), STATUS_SUCCESS);
    EXPECT_TRUE(wk::has_violation("irp-pending-at-unload")) << wk::violations_report();
    EXPECT_TRUE(wk::has_violation("device-left-at-unload")) << wk::violations_report();
    EXPECT_TRUE(wk::has_violation("link-left-at-unload")) << wk::violations_report();
    // Tidy up what the broken driver left.
    g_held->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(g_held, IO_NO_INCREMENT);
    EXPECT_TRUE(wk::io_wait(read, 1000));
    wk::io_release(read);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
    unload_deleting_devices(driver);
    driver = nullptr;
}

TEST_F(RuleChecks, PoolLeakedAtUnloadIsReportedByTag) {
    g_unload = [](PDRIVER_OBJECT d) {
        unload_deleting_devices(d);
        // the block allocated below is not freed
    };
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        g_block = ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
        return complete_ok(nullptr, irp);
    };
    read_once();
    EXPECT_EQ(wk::pool_blocks(kTag), 1u);
    EXPECT_EQ(wk::pool_bytes(kTag), 40u);
    EXPECT_EQ(wk::unload_driver(driver), STATUS_SUCCESS);
    driver = nullptr;
    ASSERT_TRUE(wk::has_violation("pool-leak-at-unload")) << wk::violations_report();
    EXPECT_NE(wk::violations_report().find("'BrkD'"), std::string::npos);
    ExFreePoolWithTag(g_block, kTag);
    EXPECT_EQ(wk::pool_blocks(kTag), 0u);
}

TEST_F(RuleChecks, PoolMisuseIsReported) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    ExFreePoolWithTag(block, wk::pool_tag("Othr"));
    EXPECT_TRUE(wk::has_violation("pool-free-wrong-tag"));
    ExFreePoolWithTag(block, kTag);
    EXPECT_TRUE(wk::has_violation("pool-free-unknown")) << "a double free must be caught";
    wk::clear_violations();
    KIRQL old = KeRaiseIrqlToDpcLevel();
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    KeLowerIrql(old);
    EXPECT_TRUE(wk::has_violation("irql-too-high"));
    ExFreePoolWithTag(paged, kTag);
}

TEST_F(RuleChecks, PendingWithoutMarkAndCancelRoutineLeftSetAreReported) {
    g_read = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        g_held = irp;
        return STATUS_PENDING; // no IoMarkIrpPending
    };
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\BROKEN", &file), STATUS_SUCCESS);
    wk::AsyncIo *read = wk::io_read_async(file, 4);
    PDRIVER_CANCEL never_runs = [](PDEVICE_OBJECT, PIRP) {};
    (void)IoSetCancelRoutine(g_held, never_runs);
    g_held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_held, IO_NO_INCREMENT);
    EXPECT_TRUE(wk::has_violation("complete-with-cancel-routine")) << wk::violations_report();
    EXPECT_TRUE(wk::has_violation("pending-not-marked")) << wk::violations_report();
    EXPECT_TRUE(wk::io_wait(read, 1000));
    wk::io_release(read);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

TEST(RuleChecksFatal, StackOverflowStopsLikeABugCheck) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "death tests fork a multi-threaded process, which the thread sanitizer does not support";
#endif
    EXPECT_DEATH(
        {
            PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, wk::PdoDescription());
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoSetNextIrpStackLocation(irp); // uses the only location
            IoCallDriver(pdo, irp);
        },
        "irp-no-more-stack-locations");
}

} // namespace
