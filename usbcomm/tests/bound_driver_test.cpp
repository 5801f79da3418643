// tallicom as the real image runs it: its entry, device add and hardware preparation through the
// binding layer, against a recording framework table. Every framework call the driver makes is
// checked by name against the facts table: the table index it went through, and the size each
// structure it passed carries.
#include "fx_bind_service.h"
#include "fx_recording_table.h"
#include "usbcomm_accepted.h"
#include "winkernel/harness.h"

#include <gtest/gtest.h>

#include <string>

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

fxrec::RecordingTable *Table = nullptr;

NTSTATUS NTAPI BindToRecorder(PDRIVER_OBJECT, PUNICODE_STRING, PWDF_BIND_INFO BindInfo,
                              PWDF_COMPONENT_GLOBALS *Globals) {
    NTSTATUS status = FxServeClientTable(BindInfo, Table->Table(), FX_TABLE_ENTRIES_V1_9);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Globals = reinterpret_cast<PWDF_COMPONENT_GLOBALS>(Table->Globals());
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Unbind(PUNICODE_STRING, PWDF_BIND_INFO, PWDF_COMPONENT_GLOBALS) {
    return STATUS_SUCCESS;
}

std::string NameOf(const fxrec::Call &call) {
    const fxrec::FunctionRow *row = fxrec::FunctionByIndex(call.index);
    return row != nullptr ? row->name : "entry " + std::to_string(call.index);
}

unsigned IndexOf(const char *function) {
    const fxrec::FunctionRow *row = fxrec::FunctionByName(function);
    return row != nullptr ? row->index : ~0u;
}

struct BoundDriver : ::testing::Test {
    fxrec::RecordingTable table;
    DRIVER_OBJECT driver = {};
    WCHAR pathText[64] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tallicom";
    UNICODE_STRING path;
    FX_LOADER loader = {BindToRecorder, Unbind};
    WDFDEVICE device = nullptr;
    ULONG serialCountBefore = 0;

    void SetUp() override {
        wk::reset();
        Table = &table;
        table.answers = fxrec::Answers::Framework;
        table.registryStrings[u"PortName"] = u"COM7";
        RtlInitUnicodeString(&path, pathText);
        serialCountBefore = IoGetConfigurationInformation()->SerialCount;
    }
    void TearDown() override {
        if (device != nullptr && table.deviceCleanup != nullptr) {
            table.deviceCleanup(device);
        }
        if (driver.DriverUnload != nullptr) {
            driver.DriverUnload(&driver);
        }
        Table = nullptr;
        wk::reset();
    }

    // Load and device add, as the framework runs them; the device is the one the driver created.
    void LoadAndAddDevice() {
        ASSERT_EQ(FxBindingStart(&driver, &path, &loader, DriverEntry), STATUS_SUCCESS);
        ASSERT_NE(table.driverConfig.EvtDriverDeviceAdd, nullptr);
        // The init record is the framework's own; the driver only passes it back.
        PWDFDEVICE_INIT init = fxrec::Probe<PWDFDEVICE_INIT>(1);
        ASSERT_EQ(table.driverConfig.EvtDriverDeviceAdd(fxrec::Probe<WDFDRIVER>(2), init), STATUS_SUCCESS);
        for (const fxrec::Call &call : table.calls) {
            if (call.index == IndexOf("WdfDeviceSetPnpCapabilities")) {
                device = reinterpret_cast<WDFDEVICE>(static_cast<uintptr_t>(call.arguments[0]));
            }
        }
        ASSERT_NE(device, nullptr);
    }

    // Every call went through an entry the facts table names, with the globals, and every
    // structure that carries its size carried the 1.9 size.
    void ExpectBoundCallsWith19Sizes() {
        ASSERT_FALSE(table.calls.empty());
        for (const fxrec::Call &call : table.calls) {
            SCOPED_TRACE(NameOf(call));
            EXPECT_TRUE(call.bound) << "a call through an entry no row of the facts table names";
            EXPECT_EQ(call.globals, table.Globals());
            for (const fxrec::PassedStruct &passed : call.structs) {
                const fxrec::StructRow *row = fxrec::StructByName(passed.name);
                ASSERT_NE(row, nullptr);
                if (passed.present && row->firstFieldIsSize) {
                    EXPECT_EQ(passed.sizeField, fxrec::StructSizeHere(*row)) << passed.name;
                }
            }
        }
    }

    // Every (function, structure) pair was passed by a recorded call.
    template <size_t N> void ExpectHanded(const std::pair<const char *, const char *> (&handed)[N]) const {
        for (const auto &[function, structure] : handed) {
            EXPECT_TRUE(Passed(function, structure)) << function << " with " << structure;
        }
    }

    // A recorded call to the named function that passed the named structure.
    bool Passed(const std::string &function, const std::string &structure) const {
        for (const fxrec::Call &call : table.calls) {
            if (call.index != IndexOf(function.c_str())) {
                continue;
            }
            for (const fxrec::PassedStruct &passed : call.structs) {
                if (passed.name == structure && passed.present) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(BoundDriver, EntryAndDeviceAddReachTheFrameworkThroughTheTableWithThe19Layouts) {
    LoadAndAddDevice();
    EXPECT_EQ(table.deviceName, u"\\Device\\UsbComm1");
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, serialCountBefore + 1);
    ExpectBoundCallsWith19Sizes();

    // What the driver's entry and device add are built to hand the framework.
    const std::pair<const char *, const char *> handed[] = {
        {"WdfDriverCreate", "WDF_DRIVER_CONFIG"},
        {"WdfDeviceInitSetPnpPowerEventCallbacks", "WDF_PNPPOWER_EVENT_CALLBACKS"},
        {"WdfDeviceInitSetRequestAttributes", "WDF_OBJECT_ATTRIBUTES"},
        {"WdfDeviceInitSetFileObjectConfig", "WDF_FILEOBJECT_CONFIG"},
        {"WdfDeviceInitSetFileObjectConfig", "WDF_OBJECT_ATTRIBUTES"},
        {"WdfDeviceCreate", "WDF_OBJECT_ATTRIBUTES"},
        {"WdfDeviceSetPnpCapabilities", "WDF_DEVICE_PNP_CAPABILITIES"},
        {"WdfDpcCreate", "WDF_DPC_CONFIG"},
        {"WdfTimerCreate", "WDF_TIMER_CONFIG"},
        {"WdfRequestCreate", "WDF_OBJECT_ATTRIBUTES"},
        {"WdfMemoryCreate", "WDF_OBJECT_ATTRIBUTES"},
        {"WdfIoQueueCreate", "WDF_IO_QUEUE_CONFIG"},
        {"WdfObjectGetTypedContextWorker", "WDF_OBJECT_CONTEXT_TYPE_INFO"},
    };
    ExpectHanded(handed);

    // Removal: the device's cleanup gives the serial port count back.
    table.deviceCleanup(device);
    device = nullptr;
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, serialCountBefore);
    // Unload: the binding unbinds after the driver object's own unload.
    driver.DriverUnload(&driver);
    driver.DriverUnload = nullptr;
    EXPECT_EQ(FxFunctionTable[IndexOf("WdfDriverCreate")], nullptr);
}

TEST_F(BoundDriver, PreparingTheHardwareHandsTheFrameworkThe19Layouts) {
    // The vendor line state (sent at preparation) and the continuous reader: the USB structures in use.
    table.registryDwords[u"NorvaneVendorRequest"] = 1;
    table.registryDwords[u"UseContinuousRead"] = 1;
    table.vendorId = static_cast<USHORT>(AcceptedDevices[0] & 0xFFFF);
    table.productId = static_cast<USHORT>(AcceptedDevices[0] >> 16);
    table.configDescriptor = {9, 2, 32, 0, 1, 1, 0, 0x80, 50};
    table.pipes = {{WdfUsbPipeTypeBulk, 0x81}, {WdfUsbPipeTypeBulk, 0x02}};
    LoadAndAddDevice();
    ASSERT_NE(table.pnpPower.EvtDevicePrepareHardware, nullptr);
    table.calls.clear();

    EXPECT_EQ(table.pnpPower.EvtDevicePrepareHardware(device, nullptr, nullptr), STATUS_SUCCESS);
    ExpectBoundCallsWith19Sizes();
    const std::pair<const char *, const char *> handed[] = {
        {"WdfUsbTargetDeviceSelectConfig", "WDF_USB_DEVICE_SELECT_CONFIG_PARAMS"},
        {"WdfUsbInterfaceGetConfiguredPipe", "WDF_USB_PIPE_INFORMATION"},
        {"WdfUsbTargetDeviceSendControlTransferSynchronously", "WDF_REQUEST_SEND_OPTIONS"},
        {"WdfUsbTargetDeviceSendControlTransferSynchronously", "WDF_USB_CONTROL_SETUP_PACKET"},
        {"WdfUsbTargetPipeConfigContinuousReader", "WDF_USB_CONTINUOUS_READER_CONFIG"},
        {"WdfMemoryCreate", "WDF_OBJECT_ATTRIBUTES"},
    };
    ExpectHanded(handed);
}

} // namespace
