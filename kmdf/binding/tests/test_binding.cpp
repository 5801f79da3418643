// The binding layer against a recording framework table: each bound function goes through the
// table at its index from the facts table, with the driver globals first and its arguments and
// result unchanged; the image's start binds before the driver's entry and unbinds as the loader
// expects.
#include "fx_bind_service.h"
#include "fx_recording_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using fxrec::Bits;
using fxrec::Call;
using fxrec::Probe;
using fxrec::ProbeResult;
using fxrec::RecordingTable;

// Fills the bound image's table from the recording table, as a bind would.
struct BoundToRecorder {
    RecordingTable table;
    BoundToRecorder() {
        std::memcpy(FxFunctionTable, table.Table(), sizeof(FxFunctionTable));
        FxDriverGlobals = table.Globals();
    }
    ~BoundToRecorder() {
        std::memset(FxFunctionTable, 0, sizeof(FxFunctionTable));
        FxDriverGlobals = nullptr;
    }
};

template <typename R, typename... P, size_t... I>
void CallWithProbes(const char *name, R (*function)(P...), RecordingTable &table, std::index_sequence<I...>) {
    SCOPED_TRACE(name);
    table.calls.clear();
    if constexpr (std::is_void_v<R>) {
        function(Probe<P>(I)...);
    } else {
        R result = function(Probe<P>(I)...);
        EXPECT_EQ(Bits(result), Bits(ProbeResult<R>()));
    }
    ASSERT_EQ(table.calls.size(), 1u);
    const Call &call = table.calls[0];
    const fxrec::FunctionRow *row = fxrec::FunctionByName(name);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(call.bound);
    EXPECT_EQ(call.index, row->index);
    EXPECT_EQ(call.globals, table.Globals());
    EXPECT_EQ(call.arguments, (std::vector<uint64_t>{Bits(Probe<P>(I))...}));
}

template <typename R, typename... P>
void CallWithProbes(const char *name, R (*function)(P...), RecordingTable &table) {
    CallWithProbes(name, function, table, std::index_sequence_for<P...>{});
}

TEST(BindingCalls, EveryBoundFunctionCallsItsTableEntryWithTheGlobalsFirst) {
    BoundToRecorder bound;
#define CALL_ROW(Name, Index, Count, Source) CallWithProbes(#Name, &Name, bound.table);
    FX_BOUND_FUNCTIONS(CALL_ROW)
}

TEST(BindingCalls, TheFactsTableNamesEachFunctionAndIndexOnce) {
    std::set<std::string> names;
    std::set<unsigned> indices;
    for (const fxrec::FunctionRow &row : fxrec::FunctionRows()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(indices.insert(row.index).second) << row.name << " shares index " << row.index;
        EXPECT_LT(row.index, unsigned(FX_TABLE_ENTRIES_V1_9)) << row.name;
    }
}

TEST(BindingCalls, TheHeadersInlineFunctionsMakeNoTableCall) {
    BoundToRecorder bound;
    bound.table.Globals()->Driver = Probe<WDFDRIVER>(1);
    EXPECT_EQ(WdfGetDriver(), Probe<WDFDRIVER>(1));
    WDFUSBDEVICE device = Probe<WDFUSBDEVICE>(2);
    EXPECT_EQ((void *)WdfUsbTargetDeviceGetIoTarget(device), (void *)device);
    WDFUSBPIPE pipe = Probe<WDFUSBPIPE>(3);
    EXPECT_EQ((void *)WdfUsbTargetPipeGetIoTarget(pipe), (void *)pipe);
    EXPECT_TRUE(bound.table.calls.empty());
}

// ---- The image's start and unload -------------------------------------------------------------

struct LoaderLog {
    NTSTATUS bindStatus = STATUS_SUCCESS;
    bool bindFillsTable = true;
    NTSTATUS entryStatus = STATUS_SUCCESS;
    BOOLEAN displaceUnload = TRUE;
    RecordingTable *table = nullptr;
    std::vector<std::string> events;
    WDF_BIND_INFO boundInfo = {};
    std::u16string unbindPath;
    PWDF_BIND_INFO unbindInfo = nullptr;
    PWDF_COMPONENT_GLOBALS unbindGlobals = nullptr;
};
LoaderLog *Log = nullptr;

std::u16string Text(PCUNICODE_STRING string) {
    std::u16string text;
    for (size_t i = 0; i < string->Length / sizeof(WCHAR); ++i) {
        text.push_back(static_cast<char16_t>(string->Buffer[i]));
    }
    return text;
}

NTSTATUS NTAPI FakeBind(PDRIVER_OBJECT, PUNICODE_STRING, PWDF_BIND_INFO BindInfo,
                        PWDF_COMPONENT_GLOBALS *Globals) {
    Log->events.push_back("bind");
    Log->boundInfo = *BindInfo;
    if (!NT_SUCCESS(Log->bindStatus)) {
        return Log->bindStatus;
    }
    if (Log->bindFillsTable) {
        // As the framework serves it: the image's table gets the entries.
        NTSTATUS served = FxServeClientTable(BindInfo, Log->table->Table(), FX_TABLE_ENTRIES_V1_9);
        if (!NT_SUCCESS(served)) {
            Log->events.push_back("bind refused");
            return served;
        }
    }
    Log->table->Globals()->DisplaceDriverUnload = Log->displaceUnload;
    *Globals = reinterpret_cast<PWDF_COMPONENT_GLOBALS>(Log->table->Globals());
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FakeUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                          PWDF_COMPONENT_GLOBALS Globals) {
    Log->events.push_back("unbind");
    Log->unbindPath = Text(RegistryPath);
    Log->unbindInfo = BindInfo;
    Log->unbindGlobals = Globals;
    return STATUS_SUCCESS;
}

VOID NTAPI FrameworkUnload(PDRIVER_OBJECT) {
    Log->events.push_back("framework unload");
}

NTSTATUS NTAPI FakeDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    // The driver runs bound: its framework calls reach the table.
    const bool bound = std::memcmp(FxFunctionTable, Log->table->Table(), sizeof(FxFunctionTable)) == 0;
    Log->events.push_back(bound ? "driver entry, bound" : "driver entry, unbound");
    DriverObject->DriverUnload = FrameworkUnload; // as the framework's driver create does
    return Log->entryStatus;
}

struct ImageStart : ::testing::Test {
    RecordingTable table;
    LoaderLog log;
    DRIVER_OBJECT driver = {};
    WCHAR pathText[64];
    UNICODE_STRING path;
    const std::u16string pathWanted = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tallicom";
    FX_LOADER loader = {FakeBind, FakeUnbind};

    void SetUp() override {
        log.table = &table;
        Log = &log;
        for (size_t i = 0; i < pathWanted.size(); ++i) {
            pathText[i] = static_cast<WCHAR>(pathWanted[i]);
        }
        path.Buffer = pathText;
        path.Length = path.MaximumLength = static_cast<USHORT>(pathWanted.size() * sizeof(WCHAR));
    }
    void TearDown() override {
        Log = nullptr;
        std::memset(FxFunctionTable, 0, sizeof(FxFunctionTable));
        FxDriverGlobals = nullptr;
    }
    NTSTATUS Start() {
        NTSTATUS status = FxBindingStart(&driver, &path, &loader, FakeDriverEntry);
        // The caller's registry path is gone once the entry has returned.
        for (WCHAR &c : pathText) {
            c = L'#';
        }
        return status;
    }
};

TEST_F(ImageStart, PresentsThe19BindRecord) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const WDF_BIND_INFO &info = log.boundInfo;
    EXPECT_EQ(info.Size, fxrec::StructSizeHere(*fxrec::StructByName("WDF_BIND_INFO")));
    std::u16string component;
    for (PWCHAR c = info.Component; *c != 0; ++c) {
        component.push_back(static_cast<char16_t>(*c));
    }
    EXPECT_EQ(component, u"KmdfLibrary");
    EXPECT_EQ(info.Version.Major, 1u);
    EXPECT_EQ(info.Version.Minor, 9u);
    EXPECT_EQ(info.Version.Build, 7600u);
    EXPECT_EQ(info.FuncCount, 396u);
    // The table the bind fills is the image's own, of the 1.9 table's size.
    EXPECT_EQ(reinterpret_cast<void *>(info.FuncTable), reinterpret_cast<void *>(FxFunctionTable));
    EXPECT_EQ(sizeof(FxFunctionTable), size_t(FX_TABLE_ENTRIES_V1_9) * sizeof(WDFFUNC));
    driver.DriverUnload(&driver);
}

// The bind as the framework serves a 1.9 client copies the entries into the image, and the
// driver's first framework call goes through its table to the entry at its index.
TEST_F(ImageStart, TheFirstFrameworkCallReachesItsEntryThroughTheCopiedTable) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(log.events, (std::vector<std::string>{"bind", "driver entry, bound"}));
    table.calls.clear();
    WDFDRIVER created = nullptr;
    WdfDriverCreate(&driver, &path, WDF_NO_OBJECT_ATTRIBUTES, nullptr, &created);
    ASSERT_EQ(table.calls.size(), 1u);
    EXPECT_EQ(table.calls[0].index, fxrec::FunctionByName("WdfDriverCreate")->index);
    EXPECT_TRUE(table.calls[0].bound);
    driver.DriverUnload(&driver);
}

TEST_F(ImageStart, BindsBeforeTheDriversEntryAndUnbindsAfterItsUnload) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(log.events, (std::vector<std::string>{"bind", "driver entry, bound"}));
    ASSERT_NE(driver.DriverUnload, nullptr);
    EXPECT_NE(driver.DriverUnload, FrameworkUnload);

    driver.DriverUnload(&driver);
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"bind", "driver entry, bound", "framework unload", "unbind"}));
    EXPECT_EQ(log.unbindPath, pathWanted);
    EXPECT_EQ(log.unbindInfo, FxBindingInfo());
    EXPECT_EQ(reinterpret_cast<void *>(log.unbindGlobals), reinterpret_cast<void *>(table.Globals()));
    EXPECT_EQ(FxFunctionTable[fxrec::FunctionByName("WdfDriverCreate")->index], nullptr);
}

TEST_F(ImageStart, LeavesTheUnloadRoutineAloneWhenTheGlobalsSaySo) {
    log.displaceUnload = FALSE;
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(driver.DriverUnload, FrameworkUnload);
    EXPECT_EQ(log.events, (std::vector<std::string>{"bind", "driver entry, bound"}));
}

TEST_F(ImageStart, AFailedBindEndsTheStartWithoutTheDriver) {
    log.bindStatus = STATUS_OBJECT_NAME_NOT_FOUND;
    EXPECT_EQ(Start(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(log.events, (std::vector<std::string>{"bind"}));
    EXPECT_EQ(driver.DriverUnload, nullptr);
}

TEST_F(ImageStart, ABindWithoutATableIsAFailureAndIsUndone) {
    log.bindFillsTable = false;
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.events, (std::vector<std::string>{"bind", "unbind"}));
    EXPECT_EQ(driver.DriverUnload, nullptr);
}

TEST_F(ImageStart, AFailingDriverEntryIsUnboundAtOnce) {
    log.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log.events, (std::vector<std::string>{"bind", "driver entry, bound", "unbind"}));
    EXPECT_EQ(log.unbindPath, pathWanted);
    EXPECT_EQ(FxFunctionTable[fxrec::FunctionByName("WdfDriverCreate")->index], nullptr);
}

// ---- The framework's side of the bind ----------------------------------------------------------

// A framework table of the 1.15 size with entries told apart by their index, and a client table
// with room to spare, its unused entries marked.
struct ServedBind : ::testing::Test {
    static constexpr ULONG LibraryEntries = FX_TABLE_ENTRIES_V1_15;
    static constexpr ULONG ClientRoom = FX_TABLE_ENTRIES_V1_15 + 4;
    WDFFUNC library[LibraryEntries];
    WDFFUNC client[ClientRoom];
    WDF_BIND_INFO info = {};
    static WDFFUNC Entry(size_t i) { return reinterpret_cast<WDFFUNC>(static_cast<uintptr_t>(0x1000 + i)); }
    static WDFFUNC Untouched() { return reinterpret_cast<WDFFUNC>(static_cast<uintptr_t>(0xDEAD)); }
    void SetUp() override {
        for (size_t i = 0; i < LibraryEntries; ++i) {
            library[i] = Entry(i);
        }
        for (WDFFUNC &entry : client) {
            entry = Untouched();
        }
        info.Size = sizeof(info);
        info.FuncTable = client;
    }
    NTSTATUS Serve(ULONG count) {
        info.FuncCount = count;
        return FxServeClientTable(&info, library, LibraryEntries);
    }
    size_t CopiedEntries() const {
        size_t n = 0;
        while (n < ClientRoom && client[n] == Entry(n)) {
            ++n;
        }
        return n;
    }
};

TEST_F(ServedBind, EachReleasedSizeUpTo113sGetsThatManyEntriesCopied) {
    for (ULONG count : {383u, 386u, 387u, 396u, 432u, 438u}) {
        SCOPED_TRACE(count);
        SetUp();
        ASSERT_EQ(Serve(count), STATUS_SUCCESS);
        EXPECT_EQ(CopiedEntries(), count);
        EXPECT_EQ(client[count], Untouched());
    }
}

TEST_F(ServedBind, AClientAbove113sSizeGetsTheFrameworksTableWritten) {
    for (ULONG count : {439u, 444u}) {
        SCOPED_TRACE(count);
        SetUp();
        ASSERT_EQ(Serve(count), STATUS_SUCCESS);
        EXPECT_EQ(reinterpret_cast<void *>(client[0]), reinterpret_cast<void *>(library));
        EXPECT_EQ(client[1], Untouched());
    }
}

TEST_F(ServedBind, OtherCountsAreRefusedAndNothingIsWritten) {
    // No released size, or larger than the framework's own table.
    for (ULONG count : {0u, 1u, 395u, 397u, 437u, 445u}) {
        SCOPED_TRACE(count);
        SetUp();
        EXPECT_EQ(Serve(count), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(client[0], Untouched());
    }
    info.FuncTable = nullptr;
    EXPECT_EQ(Serve(FX_TABLE_ENTRIES_V1_9), STATUS_INVALID_PARAMETER);
}

// An image that hands over one pointer variable as its table, its bind record just behind it.
TEST_F(ServedBind, ABindRecordInsideTheMemoryToBeFilledIsReportedNotOverwritten) {
    struct OldImageData {
        WDFFUNC *tablePointer;
        WDF_BIND_INFO record;
    } data = {};
    data.record.Size = sizeof(WDF_BIND_INFO);
    data.record.FuncCount = FX_TABLE_ENTRIES_V1_9;
    data.record.FuncTable = reinterpret_cast<WDFFUNC *>(&data.tablePointer);
    EXPECT_EQ(FxServeClientTable(&data.record, library, LibraryEntries), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(data.tablePointer, nullptr);
    EXPECT_EQ(data.record.FuncCount, ULONG(FX_TABLE_ENTRIES_V1_9));
}

} // namespace
