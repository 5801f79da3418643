// The object namespace: device names and symbolic links. "\DosDevices\X", "\GLOBAL??\X",
// "\??\X" and the application form "\\.\X" all name the same link; lookups are
// case-insensitive and follow links to the device they lead to.
#include "internal.h"

namespace wk::internal {
namespace {

struct LinkEntry {
    std::string name; // canonical, as created
    std::string target;
    PDRIVER_OBJECT owner = nullptr;
};

struct DeviceEntry {
    std::string name;
    PDEVICE_OBJECT device = nullptr;
};

std::mutex &namespace_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::map<std::string, LinkEntry> &links() {
    static std::map<std::string, LinkEntry> *table = new std::map<std::string, LinkEntry>();
    return *table;
}
std::map<std::string, DeviceEntry> &devices() {
    static std::map<std::string, DeviceEntry> *table = new std::map<std::string, DeviceEntry>();
    return *table;
}

bool starts_with_folded(const std::string &text, const char *prefix) {
    return fold(text.substr(0, std::strlen(prefix))) == prefix;
}

} // namespace

std::string canonical_name(const std::string &name) {
    if (starts_with_folded(name, "\\dosdevices\\")) {
        return "\\??\\" + name.substr(12);
    }
    if (starts_with_folded(name, "\\global??\\")) {
        return "\\??\\" + name.substr(10);
    }
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("\\\\?\\", 0) == 0) {
        return "\\??\\" + name.substr(4);
    }
    return name;
}

NTSTATUS namespace_add_device(const std::string &name, PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    std::string key = fold(canonical_name(name));
    if (devices().count(key) != 0 || links().count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    devices()[key] = DeviceEntry{canonical_name(name), device};
    return STATUS_SUCCESS;
}

void namespace_remove_device(const std::string &name) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    devices().erase(fold(canonical_name(name)));
}

NTSTATUS namespace_add_link(const std::string &link, const std::string &target, PDRIVER_OBJECT owner) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    std::string canonical = canonical_name(link);
    std::string key = fold(canonical);
    if (links().count(key) != 0 || devices().count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    links()[key] = LinkEntry{canonical, target, owner};
    return STATUS_SUCCESS;
}

NTSTATUS namespace_remove_link(const std::string &link) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    return links().erase(fold(canonical_name(link))) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT namespace_resolve(const std::string &name, std::string *remainder) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    std::string current = canonical_name(name);
    std::string rest;
    for (int depth = 0; depth < 16; ++depth) {
        // The longest prefix (at a separator) that is a device or a link.
        bool found = false;
        for (size_t end = current.size(); end > 0; end = current.rfind('\\', end - 1)) {
            std::string head = fold(current.substr(0, end));
            auto device = devices().find(head);
            if (device != devices().end()) {
                if (remainder != nullptr) {
                    *remainder = current.substr(end) + rest;
                }
                return device->second.device;
            }
            auto link = links().find(head);
            if (link != links().end()) {
                rest = current.substr(end) + rest;
                current = canonical_name(link->second.target);
                found = true;
                break;
            }
            if (end == 0 || current.rfind('\\', end - 1) == std::string::npos) {
                break;
            }
        }
        if (!found) {
            return nullptr;
        }
    }
    return nullptr;
}

std::vector<std::string> namespace_links_of(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    std::vector<std::string> names;
    for (auto &item : links()) {
        if (item.second.owner == driver) {
            names.push_back(item.second.name + " -> " + item.second.target);
        }
    }
    return names;
}

void namespace_reset() {
    std::lock_guard<std::mutex> lock(namespace_lock());
    links().clear();
}

} // namespace wk::internal

namespace wk {

using namespace internal;

std::optional<std::string> ns_link_target(const std::string &link) {
    std::lock_guard<std::mutex> lock(namespace_lock());
    auto it = links().find(fold(canonical_name(link)));
    if (it == links().end()) {
        return std::nullopt;
    }
    return it->second.target;
}

PDEVICE_OBJECT ns_lookup_device(const std::string &name) {
    std::string rest;
    PDEVICE_OBJECT device = namespace_resolve(name, &rest);
    return rest.empty() ? device : nullptr;
}

std::vector<std::string> ns_links() {
    std::lock_guard<std::mutex> lock(namespace_lock());
    std::vector<std::string> names;
    for (auto &item : links()) {
        names.push_back(item.second.name);
    }
    return names;
}

std::vector<std::string> ns_devices() {
    std::lock_guard<std::mutex> lock(namespace_lock());
    std::vector<std::string> names;
    for (auto &item : devices()) {
        names.push_back(item.second.name);
    }
    return names;
}

} // namespace wk

using namespace wk::internal;

extern "C" {

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    check_irql_at_most(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    if (SymbolicLinkName == nullptr || DeviceName == nullptr || SymbolicLinkName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return namespace_add_link(utf8(SymbolicLinkName), utf8(DeviceName), context().driver);
}

NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    check_irql_at_most(PASSIVE_LEVEL, "IoCreateUnprotectedSymbolicLink");
    if (SymbolicLinkName == nullptr || DeviceName == nullptr || SymbolicLinkName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return namespace_add_link(utf8(SymbolicLinkName), utf8(DeviceName), context().driver);
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    check_irql_at_most(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return namespace_remove_link(utf8(SymbolicLinkName));
}

} // extern "C"
