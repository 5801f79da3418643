// tallicom as the real image runs it: its entry and device add through the binding layer, against
// a recording framework table. Every framework call the driver makes is checked by name against
// the facts table: the table index it went through, and the size each structure it passed
// carries.
#include "fx_recording_table.h"
#include "winkernel/harness.h"

#include <gtest/gtest.h>

#include <string>

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

fxrec::RecordingTable *Table = nullptr;

NTSTATUS NTAPI BindToRecorder(PDRIVER_OBJECT, PUNICODE_STRING, PWDF_BIND_INFO BindInfo,
                              PWDF_COMPONENT_GLOBALS *Globals) {
    *reinterpret_cast<const WDFFUNC **>(reinterpret_cast<PVOID>(BindInfo->FuncTable)) = Table->Table();
    *Globals = reinterpret_cast<PWDF_COMPONENT_GLOBALS>(Table->Globals());
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Unbind(PUNICODE_STRING, PWDF_BIND_INFO, PWDF_COMPONENT_GLOBALS) { return STATUS_SUCCESS; }

std::string NameOf(const fxrec::Call &call) {
    const fxrec::FunctionRow *row = fxrec::FunctionByIndex(call.index);
    return row != nullptr ? row->name : "entry " + std::to_string(call.index);
}

// A recorded call to the named function that passed the named structure.
bool Passed(const std::vector<fxrec::Call> &calls, const std::string &function, const std::string &structure) {
    const fxrec::FunctionRow *row = fxrec::FunctionByName(function);
    if (row == nullptr) {
        return false;
    }
    for (const fxrec::Call &call : calls) {
        if (call.index != row->index) {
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

TEST(BoundDriver, EntryAndDeviceAddReachTheFrameworkThroughTheTableWithThe19Layouts) {
    wk::reset();
    fxrec::RecordingTable table;
    Table = &table;
    table.answers = fxrec::Answers::Framework;
    table.registryStrings[u"PortName"] = u"COM7";

    DRIVER_OBJECT driver = {};
    WCHAR pathText[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tallicom";
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, pathText);
    FX_LOADER loader = {BindToRecorder, Unbind};
    ASSERT_EQ(FxBindingStart(&driver, &path, &loader, DriverEntry), STATUS_SUCCESS);
    ASSERT_NE(table.driverConfig.EvtDriverDeviceAdd, nullptr);

    // The init record is the framework's own; the driver only passes it back.
    PWDFDEVICE_INIT init = fxrec::Probe<PWDFDEVICE_INIT>(1);
    ULONG serialCountBefore = IoGetConfigurationInformation()->SerialCount;
    ASSERT_EQ(table.driverConfig.EvtDriverDeviceAdd(fxrec::Probe<WDFDRIVER>(2), init), STATUS_SUCCESS);
    EXPECT_EQ(table.deviceName, u"\\Device\\UsbComm1");
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, serialCountBefore + 1);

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
    for (const auto &[function, structure] : handed) {
        EXPECT_TRUE(Passed(table.calls, function, structure)) << function << " with " << structure;
    }

    // Removal: the device's cleanup undoes the count; the unload unbinds.
    ASSERT_NE(table.deviceCleanup, nullptr);
    const fxrec::Call *create = nullptr;
    for (const fxrec::Call &call : table.calls) {
        if (call.index == fxrec::FunctionByName("WdfDeviceCreate")->index) {
            create = &call;
        }
    }
    ASSERT_NE(create, nullptr);
    WDFDEVICE device = nullptr;
    for (const fxrec::Call &call : table.calls) {
        if (call.index == fxrec::FunctionByName("WdfDeviceSetPnpCapabilities")->index) {
            device = reinterpret_cast<WDFDEVICE>(static_cast<uintptr_t>(call.arguments[0]));
        }
    }
    ASSERT_NE(device, nullptr);
    table.deviceCleanup(device);
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, serialCountBefore);
    ASSERT_NE(driver.DriverUnload, nullptr);
    driver.DriverUnload(&driver);
    EXPECT_EQ(FxFunctionTable, nullptr);
    Table = nullptr;
    wk::reset();
}

} // namespace
