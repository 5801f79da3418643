// The in-memory registry: keys with typed values, reached by path under \Registry. Names are
// case-insensitive and keep the case they were created with. Handles keep their key alive even
// if it is deleted meanwhile (calls on it then fail with STATUS_KEY_DELETED's stand-in,
// STATUS_INVALID_HANDLE).
#include "internal.h"

namespace wk::internal {
namespace {

struct RegValueEntry {
    std::string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

struct RegKey {
    std::string name;
    RegKey *parent = nullptr;
    bool deleted = false;
    std::vector<std::pair<std::string, std::shared_ptr<RegKey>>> subkeys; // folded name -> key
    std::vector<RegValueEntry> values;

    std::shared_ptr<RegKey> find_subkey(const std::string &folded) const {
        for (auto &item : subkeys) {
            if (item.first == folded) {
                return item.second;
            }
        }
        return nullptr;
    }
    RegValueEntry *find_value(const std::string &name) {
        std::string folded = fold(name);
        for (auto &value : values) {
            if (fold(value.name) == folded) {
                return &value;
            }
        }
        return nullptr;
    }
};

std::mutex &registry_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::shared_ptr<RegKey> &root() {
    // Never destroyed: service threads outlive exit.
    static std::shared_ptr<RegKey> *key = new std::shared_ptr<RegKey>(std::make_shared<RegKey>());
    return *key;
}

std::vector<std::string> split_path(const std::string &path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\') {
            if (!current.empty()) {
                parts.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    return parts;
}

// Walks from `start` along `parts`; creates missing keys when `create` (all of them when
// `create_all`, only the last otherwise).
std::shared_ptr<RegKey> walk(std::shared_ptr<RegKey> start, const std::vector<std::string> &parts,
                             bool create, bool create_all, NTSTATUS *status, bool *created) {
    std::shared_ptr<RegKey> key = start;
    if (created != nullptr) {
        *created = false;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        std::shared_ptr<RegKey> next = key->find_subkey(fold(parts[i]));
        if (!next) {
            bool last = i + 1 == parts.size();
            if (!create || (!last && !create_all)) {
                *status = last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
                return nullptr;
            }
            next = std::make_shared<RegKey>();
            next->name = parts[i];
            next->parent = key.get();
            key->subkeys.emplace_back(fold(parts[i]), next);
            if (last && created != nullptr) {
                *created = true;
            }
        }
        key = next;
    }
    *status = STATUS_SUCCESS;
    return key;
}

std::shared_ptr<RegKey> open_path(const std::string &path, bool create, bool create_all, NTSTATUS *status,
                                  bool *created) {
    std::vector<std::string> parts = split_path(path);
    if (parts.empty() || fold(parts[0]) != "registry") {
        *status = STATUS_OBJECT_PATH_SYNTAX_BAD;
        return nullptr;
    }
    parts.erase(parts.begin());
    return walk(root(), parts, create, create_all, status, created);
}

std::string path_of(const RegKey *key) {
    std::string path;
    for (const RegKey *k = key; k != nullptr && k->parent != nullptr; k = k->parent) {
        path = "\\" + k->name + path;
    }
    return "\\Registry" + path;
}

void mark_deleted(RegKey *key) {
    key->deleted = true;
    for (auto &item : key->subkeys) {
        mark_deleted(item.second.get());
    }
}

std::string rtl_root(ULONG relative_to) {
    switch (relative_to & ~(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE)) {
    case RTL_REGISTRY_ABSOLUTE:
        return "";
    case RTL_REGISTRY_SERVICES:
        return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL:
        return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT:
        return "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP:
        return "\\Registry\\Machine\\Hardware\\DeviceMap\\";
    case RTL_REGISTRY_USER:
        return "\\Registry\\User\\.Default\\";
    default:
        return "";
    }
}

// Key named by an object attributes record (root handle plus relative name).
std::shared_ptr<RegKey> key_from_attributes(POBJECT_ATTRIBUTES attributes, bool create, NTSTATUS *status,
                                            bool *created) {
    if (attributes == nullptr || attributes->ObjectName == nullptr) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    std::string name = utf8(attributes->ObjectName);
    if (attributes->RootDirectory != nullptr) {
        HandleEntry entry;
        if (!handle_lookup(attributes->RootDirectory, &entry) || entry.kind != HandleKind::RegistryKey) {
            *status = STATUS_INVALID_HANDLE;
            return nullptr;
        }
        auto base = std::static_pointer_cast<RegKey>(entry.key);
        std::lock_guard<std::mutex> lock(registry_lock());
        if (base->deleted) {
            *status = STATUS_INVALID_HANDLE;
            return nullptr;
        }
        return walk(base, split_path(name), create, false, status, created);
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    return open_path(name, create, false, status, created);
}

std::shared_ptr<RegKey> key_of_handle(HANDLE handle, NTSTATUS *status) {
    HandleEntry entry;
    if (!handle_lookup(handle, &entry) || entry.kind != HandleKind::RegistryKey) {
        violation("invalid-handle", nullptr, "ZwRegistry", "%p is not an open registry key handle", handle);
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return std::static_pointer_cast<RegKey>(entry.key);
}

HANDLE new_key_handle(const std::shared_ptr<RegKey> &key, ACCESS_MASK access) {
    HandleEntry entry;
    entry.kind = HandleKind::RegistryKey;
    entry.key = key;
    entry.owner = context().driver;
    entry.access = access;
    entry.path = path_of(key.get());
    return handle_insert(entry);
}

NTSTATUS fill_value_information(const RegValueEntry &value, KEY_VALUE_INFORMATION_CLASS info_class,
                                PVOID buffer, ULONG length, PULONG result_length) {
    std::u16string name = utf16(value.name);
    ULONG name_bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    ULONG data_bytes = static_cast<ULONG>(value.data.size());
    ULONG fixed = 0;
    ULONG total = 0;
    switch (info_class) {
    case KeyValueBasicInformation:
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        total = fixed + name_bytes;
        break;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        total = static_cast<ULONG>(ALIGN_UP_BY(fixed + name_bytes, 8)) + data_bytes;
        break;
    case KeyValuePartialInformation:
    case KeyValuePartialInformationAlign64:
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        total = fixed + data_bytes;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (result_length != nullptr) {
        *result_length = total;
    }
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto *bytes = static_cast<PUCHAR>(buffer);
    switch (info_class) {
    case KeyValueBasicInformation: {
        auto *info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->NameLength = name_bytes;
        if (length < total) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(bytes + fixed, name.data(), name_bytes);
        break;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        auto *info = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->DataOffset = static_cast<ULONG>(ALIGN_UP_BY(fixed + name_bytes, 8));
        info->DataLength = data_bytes;
        info->NameLength = name_bytes;
        if (length < total) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(bytes + fixed, name.data(), name_bytes);
        if (data_bytes != 0) {
            std::memcpy(bytes + info->DataOffset, value.data.data(), data_bytes);
        }
        break;
    }
    default: {
        auto *info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->DataLength = data_bytes;
        if (length < total) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (data_bytes != 0) {
            std::memcpy(bytes + fixed, value.data.data(), data_bytes);
        }
        break;
    }
    }
    return STATUS_SUCCESS;
}

std::string value_name(PUNICODE_STRING name) {
    return name == nullptr ? std::string() : utf8(name);
}

void set_value_locked(RegKey *key, const std::string &name, ULONG type, const void *data, size_t size) {
    RegValueEntry *value = key->find_value(name);
    if (value == nullptr) {
        key->values.push_back(RegValueEntry{name, type, {}});
        value = &key->values.back();
    }
    value->type = type;
    value->data.assign(static_cast<const UCHAR *>(data), static_cast<const UCHAR *>(data) + size);
}

} // namespace

void registry_reset() {
    std::lock_guard<std::mutex> lock(registry_lock());
    mark_deleted(root().get());
    root() = std::make_shared<RegKey>();
    NTSTATUS status;
    for (const char *path : {"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
                             "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
                             "\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
                             "\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM",
                             "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
                             "\\Registry\\User\\.Default"}) {
        open_path(path, true, true, &status, nullptr);
    }
}

std::shared_ptr<void> registry_open(const std::string &path, bool create, NTSTATUS *status, bool *created) {
    std::lock_guard<std::mutex> lock(registry_lock());
    return open_path(path, create, true, status, created);
}

std::string registry_key_path(const std::shared_ptr<void> &key) {
    std::lock_guard<std::mutex> lock(registry_lock());
    return path_of(static_cast<RegKey *>(key.get()));
}

} // namespace wk::internal

// ---- Harness view --------------------------------------------------------------------------------

namespace wk {

using namespace internal;

void reg_create_key(const std::string &path) {
    NTSTATUS status;
    registry_open(path, true, &status, nullptr);
}

bool reg_key_exists(const std::string &path) {
    NTSTATUS status;
    return registry_open(path, false, &status, nullptr) != nullptr;
}

void reg_delete_key(const std::string &path) {
    std::lock_guard<std::mutex> lock(registry_lock());
    NTSTATUS status;
    std::shared_ptr<RegKey> key = open_path(path, false, false, &status, nullptr);
    if (!key || key->parent == nullptr) {
        return;
    }
    RegKey *parent = key->parent;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (it->second == key) {
            mark_deleted(key.get());
            parent->subkeys.erase(it);
            break;
        }
    }
}

void reg_set_value(const std::string &path, const std::string &name, ULONG type, const void *data,
                   size_t size) {
    std::lock_guard<std::mutex> lock(registry_lock());
    NTSTATUS status;
    std::shared_ptr<RegKey> key = open_path(path, true, true, &status, nullptr);
    if (key) {
        set_value_locked(key.get(), name, type, data, size);
    }
}

void reg_set_dword(const std::string &path, const std::string &name, ULONG value) {
    reg_set_value(path, name, REG_DWORD, &value, sizeof value);
}

void reg_set_string(const std::string &path, const std::string &name, const std::string &value) {
    std::u16string wide = utf16(value);
    wide.push_back(0);
    reg_set_value(path, name, REG_SZ, wide.data(), wide.size() * sizeof(char16_t));
}

void reg_set_multi_string(const std::string &path, const std::string &name,
                          const std::vector<std::string> &values) {
    std::u16string wide;
    for (const std::string &value : values) {
        wide += utf16(value);
        wide.push_back(0);
    }
    wide.push_back(0);
    reg_set_value(path, name, REG_MULTI_SZ, wide.data(), wide.size() * sizeof(char16_t));
}

bool reg_delete_value(const std::string &path, const std::string &name) {
    std::lock_guard<std::mutex> lock(registry_lock());
    NTSTATUS status;
    std::shared_ptr<RegKey> key = open_path(path, false, false, &status, nullptr);
    if (!key) {
        return false;
    }
    std::string folded = fold(name);
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (fold(it->name) == folded) {
            key->values.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<RegValue> reg_get_value(const std::string &path, const std::string &name) {
    std::lock_guard<std::mutex> lock(registry_lock());
    NTSTATUS status;
    std::shared_ptr<RegKey> key = open_path(path, false, false, &status, nullptr);
    if (!key) {
        return std::nullopt;
    }
    RegValueEntry *value = key->find_value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    RegValue out;
    out.type = value->type;
    out.data = value->data;
    return out;
}

std::optional<ULONG> reg_get_dword(const std::string &path, const std::string &name) {
    std::optional<RegValue> value = reg_get_value(path, name);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(ULONG)) {
        return std::nullopt;
    }
    ULONG out;
    std::memcpy(&out, value->data.data(), sizeof out);
    return out;
}

std::optional<std::string> reg_get_string(const std::string &path, const std::string &name) {
    std::optional<RegValue> value = reg_get_value(path, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    std::u16string wide(value->data.size() / 2, u'\0');
    std::memcpy(wide.data(), value->data.data(), wide.size() * 2);
    while (!wide.empty() && wide.back() == 0) {
        wide.pop_back();
    }
    std::vector<WCHAR> copy(wide.begin(), wide.end());
    copy.push_back(0);
    return utf8(copy.data());
}

std::vector<std::string> reg_value_names(const std::string &path) {
    std::lock_guard<std::mutex> lock(registry_lock());
    NTSTATUS status;
    std::vector<std::string> names;
    std::shared_ptr<RegKey> key = open_path(path, false, false, &status, nullptr);
    if (key) {
        for (auto &value : key->values) {
            names.push_back(value.name);
        }
    }
    return names;
}

std::vector<std::string> reg_subkey_names(const std::string &path) {
    std::lock_guard<std::mutex> lock(registry_lock());
    NTSTATUS status;
    std::vector<std::string> names;
    std::shared_ptr<RegKey> key = open_path(path, false, false, &status, nullptr);
    if (key) {
        for (auto &item : key->subkeys) {
            names.push_back(item.second->name);
        }
    }
    return names;
}

std::string serialcomm_key_path() {
    return "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
}

std::string service_key_path(const std::string &service) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
}

} // namespace wk

// ---- Kernel calls --------------------------------------------------------------------------------

using namespace wk::internal;

extern "C" {

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwOpenKey");
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_from_attributes(ObjectAttributes, false, &status, nullptr);
    if (!key) {
        return status;
    }
    *KeyHandle = new_key_handle(key, DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    (void)TitleIndex;
    (void)Class;
    (void)CreateOptions;
    check_irql_at_most(PASSIVE_LEVEL, "ZwCreateKey");
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    bool created = false;
    std::shared_ptr<RegKey> key = key_from_attributes(ObjectAttributes, true, &status, &created);
    if (!key) {
        return status;
    }
    if (Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *KeyHandle = new_key_handle(key, DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwQueryValueKey");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_of_handle(KeyHandle, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    if (key->deleted) {
        return STATUS_INVALID_HANDLE;
    }
    RegValueEntry *value = key->find_value(value_name(ValueName));
    if (value == nullptr) {
        if (ResultLength != nullptr) {
            *ResultLength = 0;
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return fill_value_information(*value, KeyValueInformationClass, KeyValueInformation, Length,
                                  ResultLength);
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_of_handle(KeyHandle, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    if (Index >= key->values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return fill_value_information(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                  ResultLength);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwEnumerateKey");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_of_handle(KeyHandle, &status);
    if (!key) {
        return status;
    }
    if (KeyInformationClass != KeyBasicInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    if (Index >= key->subkeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    std::u16string name = utf16(key->subkeys[Index].second->name);
    ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    ULONG total = fixed + static_cast<ULONG>(name.size() * sizeof(WCHAR));
    if (ResultLength != nullptr) {
        *ResultLength = total;
    }
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto *info = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
    info->LastWriteTime.QuadPart = 0;
    info->TitleIndex = 0;
    info->NameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    if (Length < total) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(info->Name, name.data(), info->NameLength);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                             PVOID Data, ULONG DataSize) {
    (void)TitleIndex;
    check_irql_at_most(PASSIVE_LEVEL, "ZwSetValueKey");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_of_handle(KeyHandle, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    if (key->deleted) {
        return STATUS_INVALID_HANDLE;
    }
    set_value_locked(key.get(), value_name(ValueName), Type, Data, DataSize);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwDeleteValueKey");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_of_handle(KeyHandle, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    std::string folded = fold(value_name(ValueName));
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (fold(it->name) == folded) {
            key->values.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwDeleteKey");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = key_of_handle(KeyHandle, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    if (!key->subkeys.empty()) {
        return STATUS_ACCESS_DENIED; // a key with subkeys cannot be deleted
    }
    RegKey *parent = key->parent;
    if (parent != nullptr) {
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (it->second == key) {
                parent->subkeys.erase(it);
                break;
            }
        }
    }
    key->deleted = true;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
    NTSTATUS status;
    return key_of_handle(KeyHandle, &status) ? STATUS_SUCCESS : status;
}

// The key an Rtl registry call names: an open key handle, or a path under one of the RTL_REGISTRY_* roots
// (created on the way when `create` is set).
static std::shared_ptr<RegKey> rtl_key(ULONG RelativeTo, PCWSTR Path, bool create, NTSTATUS *status) {
    if (RelativeTo & RTL_REGISTRY_HANDLE)
        return key_of_handle(const_cast<PWSTR>(Path), status);
    std::lock_guard<std::mutex> lock(registry_lock());
    return open_path(rtl_root(RelativeTo) + utf8(Path), create, false, status, nullptr);
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                     PVOID ValueData, ULONG ValueLength) {
    check_irql_at_most(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = rtl_key(RelativeTo, Path, true, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    set_value_locked(key.get(), utf8(ValueName), ValueType, ValueData, ValueLength);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    check_irql_at_most(PASSIVE_LEVEL, "RtlDeleteRegistryValue");
    NTSTATUS status;
    std::shared_ptr<RegKey> key = rtl_key(RelativeTo, Path, false, &status);
    if (!key) {
        return status;
    }
    std::lock_guard<std::mutex> lock(registry_lock());
    std::string folded = fold(utf8(ValueName));
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (fold(it->name) == folded) {
            key->values.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    NTSTATUS status;
    std::lock_guard<std::mutex> lock(registry_lock());
    return open_path(rtl_root(RelativeTo) + utf8(Path), false, false, &status, nullptr) ? STATUS_SUCCESS
                                                                                        : status;
}

NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    NTSTATUS status;
    std::lock_guard<std::mutex> lock(registry_lock());
    return open_path(rtl_root(RelativeTo) + utf8(Path), true, true, &status, nullptr) ? STATUS_SUCCESS
                                                                                      : status;
}

// Table-driven query. Supports the direct form (values copied into EntryContext: a ULONG for
// REG_DWORD, a UNICODE_STRING for strings, allocated when its Buffer is NULL), query routines,
// defaults, REQUIRED and SUBKEY entries.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                      PVOID Context, PVOID Environment) {
    (void)Environment;
    check_irql_at_most(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    NTSTATUS status;
    std::shared_ptr<RegKey> base;
    if (RelativeTo & RTL_REGISTRY_HANDLE) {
        base = key_of_handle(const_cast<PWSTR>(Path), &status);
    } else {
        std::lock_guard<std::mutex> lock(registry_lock());
        base = open_path(rtl_root(RelativeTo) + utf8(Path), false, false, &status, nullptr);
    }
    if (!base) {
        return (RelativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : status;
    }
    std::shared_ptr<RegKey> key = base;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            std::lock_guard<std::mutex> lock(registry_lock());
            key = walk(base, split_path(utf8(entry->Name)), false, false, &status, nullptr);
            if (!key) {
                return status;
            }
            continue;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            key = base;
        }
        RegValueEntry found;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(registry_lock());
            RegValueEntry *value = entry->Name != nullptr ? key->find_value(utf8(entry->Name)) : nullptr;
            if (value != nullptr) {
                found = *value;
                have = true;
            }
        }
        if (!have) {
            if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            if (entry->DefaultType == REG_NONE) {
                continue;
            }
            found.type = entry->DefaultType;
            ULONG length = entry->DefaultLength;
            if (length == 0 && (entry->DefaultType == REG_SZ || entry->DefaultType == REG_EXPAND_SZ) &&
                entry->DefaultData != nullptr) {
                length = static_cast<ULONG>((wide_length(static_cast<PCWSTR>(entry->DefaultData)) + 1) *
                                            sizeof(WCHAR));
            }
            const auto *data = static_cast<const UCHAR *>(entry->DefaultData);
            found.data.assign(data, data + length);
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
            if (found.type == REG_DWORD && found.data.size() == sizeof(ULONG)) {
                std::memcpy(entry->EntryContext, found.data.data(), sizeof(ULONG));
            } else if (found.type == REG_SZ || found.type == REG_EXPAND_SZ || found.type == REG_MULTI_SZ) {
                auto *out = static_cast<PUNICODE_STRING>(entry->EntryContext);
                size_t bytes = found.data.size();
                while (bytes >= 2 && found.data[bytes - 1] == 0 && found.data[bytes - 2] == 0) {
                    bytes -= 2;
                }
                if (out->Buffer == nullptr) {
                    auto *buffer = static_cast<PWSTR>(pool_allocate(
                        PagedPool, bytes + sizeof(WCHAR), 0x53676552, false, "RtlQueryRegistryValues"));
                    if (buffer == nullptr) {
                        return STATUS_NO_MEMORY;
                    }
                    out->Buffer = buffer;
                    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
                } else if (bytes + sizeof(WCHAR) > out->MaximumLength) {
                    return STATUS_BUFFER_TOO_SMALL;
                }
                std::memcpy(out->Buffer, found.data.data(), bytes);
                out->Buffer[bytes / sizeof(WCHAR)] = 0;
                out->Length = static_cast<USHORT>(bytes);
            } else {
                // Other types: the first ULONG of EntryContext gives the buffer size.
                auto *size = static_cast<PULONG>(entry->EntryContext);
                if (*size < found.data.size()) {
                    return STATUS_BUFFER_TOO_SMALL;
                }
                std::memcpy(entry->EntryContext, found.data.data(), found.data.size());
            }
        } else if (entry->QueryRoutine != nullptr) {
            std::u16string name = entry->Name != nullptr ? utf16(utf8(entry->Name)) : std::u16string();
            name.push_back(0);
            status = entry->QueryRoutine(reinterpret_cast<PWSTR>(name.data()), found.type, found.data.data(),
                                         static_cast<ULONG>(found.data.size()), Context, entry->EntryContext);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

} // extern "C"
