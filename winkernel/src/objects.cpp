// The object manager: which addresses are kernel objects, reference counts, and the handle table.
#include "internal.h"

#include <unistd.h>
#include <unordered_map>

namespace wk::internal {
namespace {

std::mutex &object_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::unordered_map<void *, ObjectKind> &object_table() {
    static std::unordered_map<void *, ObjectKind> *table = new std::unordered_map<void *, ObjectKind>();
    return *table;
}
std::unordered_map<ULONG_PTR, HandleEntry> &handle_table() {
    static std::unordered_map<ULONG_PTR, HandleEntry> *table =
        new std::unordered_map<ULONG_PTR, HandleEntry>();
    return *table;
}
ULONG_PTR next_handle = 0xFFFFFFFF80000004ULL;

_OBJECT_TYPE thread_type{"Thread"};
_OBJECT_TYPE file_type{"File"};
_OBJECT_TYPE event_type{"Event"};
POBJECT_TYPE thread_type_pointer = &thread_type;
POBJECT_TYPE file_type_pointer = &file_type;
POBJECT_TYPE event_type_pointer = &event_type;

} // namespace

void object_register(void *object, ObjectKind kind) {
    std::lock_guard<std::mutex> lock(object_lock());
    object_table()[object] = kind;
}

void object_unregister(void *object) {
    std::lock_guard<std::mutex> lock(object_lock());
    object_table().erase(object);
}

bool object_kind(void *object, ObjectKind *kind) {
    std::lock_guard<std::mutex> lock(object_lock());
    auto it = object_table().find(object);
    if (it == object_table().end()) {
        return false;
    }
    *kind = it->second;
    return true;
}

HANDLE handle_insert(HandleEntry entry) {
    std::lock_guard<std::mutex> lock(object_lock());
    ULONG_PTR value = next_handle;
    next_handle += 4;
    handle_table()[value] = std::move(entry);
    return reinterpret_cast<HANDLE>(value);
}

bool handle_lookup(HANDLE handle, HandleEntry *entry) {
    std::lock_guard<std::mutex> lock(object_lock());
    auto it = handle_table().find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == handle_table().end()) {
        return false;
    }
    *entry = it->second;
    return true;
}

bool handle_remove(HANDLE handle, HandleEntry *entry) {
    std::lock_guard<std::mutex> lock(object_lock());
    auto it = handle_table().find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == handle_table().end()) {
        return false;
    }
    *entry = std::move(it->second);
    handle_table().erase(it);
    return true;
}

std::vector<HandleEntry> handles_of_driver(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(object_lock());
    std::vector<HandleEntry> found;
    for (auto &item : handle_table()) {
        if (item.second.owner == driver) {
            found.push_back(item.second);
        }
    }
    return found;
}

// Hooks of the application I/O manager for file object references.
void file_object_reference(PFILE_OBJECT file);
void file_object_dereference(PFILE_OBJECT file);

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

POBJECT_TYPE *PsThreadType = &thread_type_pointer;
POBJECT_TYPE *IoFileObjectType = &file_type_pointer;
POBJECT_TYPE *ExEventObjectType = &event_type_pointer;

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID *Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
    (void)DesiredAccess;
    (void)AccessMode;
    check_irql_at_most(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    if (Object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Handle == NtCurrentThread()) {
        if (ObjectType != nullptr && ObjectType != thread_type_pointer) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        _KTHREAD *self = KeGetCurrentThread();
        thread_reference(self);
        *Object = self;
        return STATUS_SUCCESS;
    }
    HandleEntry entry;
    if (!handle_lookup(Handle, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    if (entry.kind != HandleKind::Thread) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (ObjectType != nullptr && ObjectType != thread_type_pointer) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto *thread = static_cast<_KTHREAD *>(entry.object);
    thread_reference(thread);
    *Object = thread;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = entry.access;
    }
    return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
    ObjectKind kind;
    if (!object_kind(Object, &kind)) {
        violation("reference-unknown-object", nullptr, "ObReferenceObject", "%p is not a kernel object",
                  Object);
        return 0;
    }
    switch (kind) {
    case ObjectKind::Thread: {
        auto *thread = static_cast<_KTHREAD *>(Object);
        return thread->references.fetch_add(1) + 1;
    }
    case ObjectKind::Device: {
        auto *device = static_cast<PDEVICE_OBJECT>(Object);
        return InterlockedIncrement(&device->ReferenceCount);
    }
    case ObjectKind::File:
        file_object_reference(static_cast<PFILE_OBJECT>(Object));
        return 1;
    }
    return 0;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
    check_irql_at_most(DISPATCH_LEVEL, "ObDereferenceObject");
    ObjectKind kind;
    if (!object_kind(Object, &kind)) {
        violation("dereference-unknown-object", nullptr, "ObDereferenceObject",
                  "%p is not a kernel object (dereferenced once too often?)", Object);
        return 0;
    }
    switch (kind) {
    case ObjectKind::Thread: {
        auto *thread = static_cast<_KTHREAD *>(Object);
        int before = thread->references.load();
        thread_dereference(thread);
        return before - 1;
    }
    case ObjectKind::Device:
        device_release_reference(static_cast<PDEVICE_OBJECT>(Object));
        return 0;
    case ObjectKind::File:
        file_object_dereference(static_cast<PFILE_OBJECT>(Object));
        return 0;
    }
    return 0;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwClose");
    HandleEntry entry;
    if (!handle_remove(Handle, &entry)) {
        violation("invalid-handle", nullptr, "ZwClose", "ZwClose of %p, which is not an open handle", Handle);
        return STATUS_INVALID_HANDLE;
    }
    switch (entry.kind) {
    case HandleKind::Thread:
        thread_dereference(static_cast<_KTHREAD *>(entry.object));
        break;
    case HandleKind::RegistryKey:
        break; // the key node goes with the entry
    case HandleKind::HostFile:
        if (entry.fd >= 0) {
            ::close(entry.fd);
        }
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtClose(HANDLE Handle) {
    return ZwClose(Handle);
}

KPROCESSOR_MODE NTAPI ExGetPreviousMode(VOID) {
    return context().previous_mode;
}

} // extern "C"
