// A framework table that records every call made through it: the entry's index, the globals it
// was given, each argument and, for every argument that points to one of the framework's
// structures, the structure's name and the size it carries. Its entries answer like a small
// framework (handles, contexts, memory, a registry with the values a test puts there), enough
// for a driver's entry and device add to run through the binding layer.
#pragma once

#include "fx_binding.h"

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace fxrec {

// The facts table as data, for lookups by name and by index.
struct FunctionRow {
    const char *name;
    unsigned index;
    unsigned parameters;
};
struct StructRow {
    const char *name;
    size_t sizeX86;
    size_t sizeX64;
    bool firstFieldIsSize;
};
const std::vector<FunctionRow> &FunctionRows();
const std::vector<StructRow> &StructRows();
const FunctionRow *FunctionByName(const std::string &name);
const FunctionRow *FunctionByIndex(unsigned index);
const StructRow *StructByName(const std::string &name);
// The 1.9 size of a structure for the architecture the test runs on.
size_t StructSizeHere(const StructRow &row);

// One framework structure an argument pointed to.
struct PassedStruct {
    std::string name;
    bool present = false; // the pointer was not NULL
    ULONG sizeField = 0;  // what its Size field said (structures that carry one)
};

struct Call {
    unsigned index = 0;
    bool bound = true; // false: an entry no row of the facts table names
    PWDF_DRIVER_GLOBALS globals = nullptr;
    std::vector<uint64_t> arguments;
    std::vector<PassedStruct> structs;
};

// How the entries answer.
enum class Answers {
    Probe,     // every entry returns ProbeResult<R>() and changes nothing
    Framework, // entries behave like a framework, for running driver code
};

class RecordingTable {
  public:
    RecordingTable();
    ~RecordingTable();
    RecordingTable(const RecordingTable &) = delete;
    RecordingTable &operator=(const RecordingTable &) = delete;

    const WDFFUNC *Table() const { return table_; }
    PWDF_DRIVER_GLOBALS Globals() { return &globals_; }

    std::vector<Call> calls;
    Answers answers = Answers::Probe;

    // Framework answers: registry values of the device's hardware key, the driver's config.
    std::map<std::u16string, std::u16string> registryStrings;
    std::map<std::u16string, ULONG> registryDwords;
    WDF_DRIVER_CONFIG driverConfig = {};
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower = {};
    // The USB device: its ids, its configuration descriptor, and the pipes of its one interface.
    USHORT vendorId = 0;
    USHORT productId = 0;
    std::vector<uint8_t> configDescriptor;
    struct Pipe {
        WDF_USB_PIPE_TYPE type;
        UCHAR endpointAddress;
    };
    std::vector<Pipe> pipes;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP deviceCleanup = nullptr;
    std::u16string deviceName;

    // Framework state the answers keep.
    WDFOBJECT NewHandle();
    PVOID Context(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type);
    WDFOBJECT ObjectOfContext(PVOID context) const;
    PVOID NewMemory(WDFOBJECT memory, size_t bytes);
    PVOID MemoryOf(WDFOBJECT memory, size_t *bytes) const;

    static RecordingTable *current;

  private:
    WDFFUNC table_[FX_TABLE_ENTRIES_V1_9];
    WDF_DRIVER_GLOBALS globals_ = {};
    uintptr_t nextHandle_ = 0x51000;
    std::map<std::pair<WDFOBJECT, PCWDF_OBJECT_CONTEXT_TYPE_INFO>, std::vector<uint64_t>> contexts_;
    std::map<WDFOBJECT, std::vector<uint8_t>> memories_;
};

// ---- Probe values: distinct, recognisable arguments and results --------------------------------

template <typename T> T Probe(unsigned position) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(0x7000 + 0x100 * (position + 1)));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(position + 1);
    } else if constexpr (sizeof(T) == 8) {
        return static_cast<T>(0x100000000ULL * (position + 1) + 7);
    } else {
        return static_cast<T>(position + 11);
    }
}

template <typename R> R ProbeResult() {
    return Probe<R>(40);
}

template <typename T> uint64_t Bits(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

} // namespace fxrec
