#include "fx_recording_table.h"

#include <cstring>
#include <tuple>

namespace fxrec {

// ---- The facts table as data -------------------------------------------------------------------

const std::vector<FunctionRow> &FunctionRows() {
#define FXREC_FUNCTION_ROW(Name, Index, Count, Source) {#Name, Index, Count},
    static const std::vector<FunctionRow> rows = {FX_BOUND_FUNCTIONS(FXREC_FUNCTION_ROW)};
    return rows;
}

const std::vector<StructRow> &StructRows() {
#define FXREC_STRUCT_ROW(Type, SizeX86, SizeX64, FirstFieldIsSize, Source)                                   \
    {#Type, SizeX86, SizeX64, FirstFieldIsSize != 0},
    static const std::vector<StructRow> rows = {FX_STRUCTURES(FXREC_STRUCT_ROW)};
    return rows;
}

const FunctionRow *FunctionByName(const std::string &name) {
    for (const FunctionRow &row : FunctionRows()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

const FunctionRow *FunctionByIndex(unsigned index) {
    for (const FunctionRow &row : FunctionRows()) {
        if (row.index == index) {
            return &row;
        }
    }
    return nullptr;
}

const StructRow *StructByName(const std::string &name) {
    for (const StructRow &row : StructRows()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

size_t StructSizeHere(const StructRow &row) {
    return sizeof(void *) == 4 ? row.sizeX86 : row.sizeX64;
}

RecordingTable *RecordingTable::current = nullptr;

namespace {

std::u16string Text(PCUNICODE_STRING string) {
    std::u16string text;
    if (string != nullptr && string->Buffer != nullptr) {
        for (size_t i = 0; i < string->Length / sizeof(WCHAR); ++i) {
            text.push_back(static_cast<char16_t>(string->Buffer[i]));
        }
    }
    return text;
}

// ---- What an argument tells about the structures it points to -----------------------------------

template <typename T> ULONG SizeFieldOf(const T *structure) {
    if constexpr (requires { structure->Size; }) {
        return static_cast<ULONG>(structure->Size);
    } else {
        return 0;
    }
}

template <typename T> void Note(Call &, const RecordingTable &, T) {}

#define FXREC_NOTE(Type, SizeX86, SizeX64, FirstFieldIsSize, Source)                                         \
    [[maybe_unused]] void Note(Call &call, const RecordingTable &table, const Type *structure) {             \
        PassedStruct passed;                                                                                 \
        passed.name = #Type;                                                                                 \
        passed.present = structure != nullptr;                                                               \
        /* Probe arguments are not real addresses. */                                                        \
        if (structure != nullptr && table.answers == Answers::Framework) {                                   \
            passed.sizeField = SizeFieldOf(structure);                                                       \
        }                                                                                                    \
        call.structs.push_back(passed);                                                                      \
    }                                                                                                        \
    [[maybe_unused]] void Note(Call &call, const RecordingTable &table, Type *structure) {                   \
        Note(call, table, static_cast<const Type *>(structure));                                             \
    }
FX_STRUCTURES(FXREC_NOTE)

// ---- Framework answers ---------------------------------------------------------------------------

// Object creation: every handle an entry returns through a pointer is a new one.
template <typename T> void FillOut(RecordingTable &, T) {}
#define FXREC_FILL(Handle)                                                                                   \
    void FillOut(RecordingTable &table, Handle *out) {                                                       \
        if (out != nullptr) {                                                                                \
            *out = (Handle)table.NewHandle();                                                                \
        }                                                                                                    \
    }
FXREC_FILL(WDFDEVICE)
FXREC_FILL(WDFQUEUE)
FXREC_FILL(WDFREQUEST)
FXREC_FILL(WDFMEMORY)
FXREC_FILL(WDFSTRING)
FXREC_FILL(WDFKEY)
FXREC_FILL(WDFDPC)
FXREC_FILL(WDFTIMER)
FXREC_FILL(WDFUSBDEVICE)

#define FXREC_INDEX_ROW(Name, Index, Count, Source) FXREC_INDEX_##Name = Index,
enum : unsigned { FX_BOUND_FUNCTIONS(FXREC_INDEX_ROW) };

template <unsigned Index, typename R, typename... P> R Answer(RecordingTable &table, P... p) {
    (FillOut(table, p), ...);
    auto args = std::make_tuple(p...);
    if constexpr (Index == FXREC_INDEX_WdfDriverCreate) {
        if (std::get<3>(args) != nullptr) {
            table.driverConfig = *std::get<3>(args);
        }
    } else if constexpr (Index == FXREC_INDEX_WdfDeviceInitSetPnpPowerEventCallbacks) {
        table.pnpPower = *std::get<1>(args);
    } else if constexpr (Index == FXREC_INDEX_WdfUsbTargetDeviceGetDeviceDescriptor) {
        PUSB_DEVICE_DESCRIPTOR descriptor = std::get<1>(args);
        std::memset(descriptor, 0, sizeof(*descriptor));
        descriptor->bLength = sizeof(*descriptor);
        descriptor->idVendor = table.vendorId;
        descriptor->idProduct = table.productId;
    } else if constexpr (Index == FXREC_INDEX_WdfUsbTargetDeviceRetrieveConfigDescriptor) {
        PVOID buffer = std::get<1>(args);
        PUSHORT length = std::get<2>(args);
        USHORT needed = static_cast<USHORT>(table.configDescriptor.size());
        if (buffer == nullptr || *length < needed) {
            *length = needed;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, table.configDescriptor.data(), needed);
        *length = needed;
    } else if constexpr (Index == FXREC_INDEX_WdfUsbTargetDeviceSelectConfig) {
        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params = std::get<2>(args);
        params->Types.SingleInterface.ConfiguredUsbInterface = (WDFUSBINTERFACE)table.NewHandle();
        params->Types.SingleInterface.NumberConfiguredPipes = static_cast<UCHAR>(table.pipes.size());
    } else if constexpr (Index == FXREC_INDEX_WdfUsbInterfaceGetConfiguredPipe) {
        UCHAR which = std::get<1>(args);
        PWDF_USB_PIPE_INFORMATION info = std::get<2>(args);
        if (which >= table.pipes.size()) {
            return nullptr;
        }
        if (info != nullptr) {
            info->PipeType = table.pipes[which].type;
            info->EndpointAddress = table.pipes[which].endpointAddress;
            info->MaximumPacketSize = 512;
        }
        return (R)table.NewHandle();
    } else if constexpr (Index == FXREC_INDEX_WdfDeviceInitAssignName) {
        table.deviceName = Text(std::get<1>(args));
    } else if constexpr (Index == FXREC_INDEX_WdfDeviceCreate) {
        PWDF_OBJECT_ATTRIBUTES attributes = std::get<1>(args);
        WDFDEVICE device = *std::get<2>(args);
        *std::get<0>(args) = NULL; // the framework takes the init record over
        if (attributes != nullptr) {
            table.deviceCleanup = attributes->EvtCleanupCallback;
            if (attributes->ContextTypeInfo != nullptr) {
                table.Context(device, attributes->ContextTypeInfo);
            }
        }
    } else if constexpr (Index == FXREC_INDEX_WdfObjectGetTypedContextWorker) {
        return (R)table.Context(std::get<0>(args), std::get<1>(args));
    } else if constexpr (Index == FXREC_INDEX_WdfObjectContextGetObject) {
        return (R)table.ObjectOfContext(std::get<0>(args));
    } else if constexpr (Index == FXREC_INDEX_WdfMemoryCreate) {
        PVOID buffer = table.NewMemory(*std::get<4>(args), std::get<3>(args));
        if (std::get<5>(args) != nullptr) {
            *std::get<5>(args) = buffer;
        }
    } else if constexpr (Index == FXREC_INDEX_WdfMemoryGetBuffer) {
        return (R)table.MemoryOf(std::get<0>(args), std::get<1>(args));
    } else if constexpr (Index == FXREC_INDEX_WdfStringGetUnicodeString) {
        PUNICODE_STRING out = std::get<1>(args);
        out->Buffer = reinterpret_cast<PWCH>(table.deviceName.data());
        out->Length = out->MaximumLength = static_cast<USHORT>(table.deviceName.size() * sizeof(WCHAR));
    } else if constexpr (Index == FXREC_INDEX_WdfRegistryQueryULong) {
        auto found = table.registryDwords.find(Text(std::get<1>(args)));
        if (found == table.registryDwords.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *std::get<2>(args) = found->second;
    } else if constexpr (Index == FXREC_INDEX_WdfRegistryQueryUnicodeString) {
        auto found = table.registryStrings.find(Text(std::get<1>(args)));
        if (found == table.registryStrings.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        PUNICODE_STRING value = std::get<3>(args);
        size_t bytes = found->second.size() * sizeof(WCHAR);
        if (bytes > value->MaximumLength) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(value->Buffer, found->second.data(), bytes);
        value->Length = static_cast<USHORT>(bytes);
    }
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

template <unsigned Index, typename Signature> struct Recorder;
template <unsigned Index, typename R, typename... P> struct Recorder<Index, R(P...)> {
    static R NTAPI Entry(PWDF_DRIVER_GLOBALS globals, P... p) {
        RecordingTable &table = *RecordingTable::current;
        Call call;
        call.index = Index;
        call.globals = globals;
        (call.arguments.push_back(Bits(p)), ...);
        (Note(call, table, p), ...);
        table.calls.push_back(call);
        if (table.answers == Answers::Probe) {
            if constexpr (!std::is_void_v<R>) {
                return ProbeResult<R>();
            } else {
                return;
            }
        }
        return Answer<Index, R>(table, p...);
    }
};

// Entries no row names: the call is recorded as unbound.
template <unsigned Index> void NTAPI Unbound(PWDF_DRIVER_GLOBALS globals) {
    Call call;
    call.index = Index;
    call.bound = false;
    call.globals = globals;
    RecordingTable::current->calls.push_back(call);
}

template <typename Entry> WDFFUNC AsTableEntry(Entry entry) {
    return reinterpret_cast<WDFFUNC>(reinterpret_cast<uintptr_t>(entry));
}

template <size_t... Indices> void FillUnbound(WDFFUNC *table, std::index_sequence<Indices...>) {
    // A list, not a fold: one expression per entry would nest 396 deep.
    const WDFFUNC entries[] = {AsTableEntry(&Unbound<Indices>)...};
    for (size_t i = 0; i < sizeof...(Indices); ++i) {
        table[i] = entries[i];
    }
}

} // namespace

RecordingTable::RecordingTable() {
    FillUnbound(table_, std::make_index_sequence<FX_TABLE_ENTRIES_V1_9>{});
#define FXREC_SLOT(Name, Index, Count, Source)                                                               \
    table_[Index] = AsTableEntry(&Recorder<Index, decltype(Name)>::Entry);
    FX_BOUND_FUNCTIONS(FXREC_SLOT)
    globals_.DisplaceDriverUnload = TRUE;
    current = this;
}

RecordingTable::~RecordingTable() {
    current = nullptr;
}

WDFOBJECT RecordingTable::NewHandle() {
    nextHandle_ += 0x10;
    return reinterpret_cast<WDFOBJECT>(nextHandle_);
}

PVOID RecordingTable::Context(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
    auto key = std::make_pair(handle, type);
    auto found = contexts_.find(key);
    if (found == contexts_.end()) {
        // Zeroed, aligned like pool memory.
        found =
            contexts_.emplace(key, std::vector<uint64_t>(type->ContextSize / sizeof(uint64_t) + 1, 0)).first;
    }
    return found->second.data();
}

WDFOBJECT RecordingTable::ObjectOfContext(PVOID context) const {
    for (const auto &[key, storage] : contexts_) {
        if (storage.data() == context) {
            return key.first;
        }
    }
    return nullptr;
}

PVOID RecordingTable::NewMemory(WDFOBJECT memory, size_t bytes) {
    std::vector<uint8_t> &storage = memories_[memory];
    storage.assign(bytes, 0);
    return storage.data();
}

PVOID RecordingTable::MemoryOf(WDFOBJECT memory, size_t *bytes) const {
    auto found = memories_.find(memory);
    if (found == memories_.end()) {
        return nullptr;
    }
    if (bytes != nullptr) {
        *bytes = found->second.size();
    }
    return const_cast<uint8_t *>(found->second.data());
}

} // namespace fxrec
