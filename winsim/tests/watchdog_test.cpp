// A driver that never completes a request must not hang the tool: the watchdog ends the run
// with an error line naming the step and exit status 1.
#include "scenario_runner.h"

#include "kernel_api.h"

#include <gtest/gtest.h>

namespace {

NTSTATUS NeverCompletes(PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    return STATUS_PENDING; // kept for ever: the fault under test
}

VOID Unload(PDRIVER_OBJECT Driver) {
    while (Driver->DeviceObject != nullptr) {
        IoDeleteDevice(Driver->DeviceObject);
    }
}

extern "C" NTSTATUS HangingDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    Driver->MajorFunction[IRP_MJ_CREATE] = NeverCompletes;
    Driver->DriverUnload = Unload;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\WinsimHang");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

void run_hanging_open() {
    winsim::Script script = winsim::parse_script("load brevicom\nopen \\Device\\WinsimHang\nsleep 1\n");
    winsim::RunOptions options;
    options.watchdog_ms = 100;
    std::exit(winsim::run_script(script, {{"brevicom", HangingDriverEntry}}, options, stderr));
}

TEST(WatchdogDeathTest, AStepThatNeverReturnsEndsTheRunWithAnErrorNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_hanging_open(), ::testing::ExitedWithCode(winsim::kExitStepFailed),
                "\"op\": \"error\", \"line\": 2, \"source\": \"open \\\\\\\\Device\\\\\\\\WinsimHang\", "
                "\"reason\": \"the step did not return within 300 ms");
}

} // namespace
