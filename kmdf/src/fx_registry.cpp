// Registry key objects and value queries.
#include "fx_internal.h"

VOID FxKeyDispose(FxObject *Object) {
    FxKey *key = (FxKey *)Object;
    if (key->Handle != NULL) {
        ZwClose(key->Handle);
        key->Handle = NULL;
    }
}

static FxKey *FxKeyFromHandle(WDFKEY Handle, const char *Api) {
    return (FxKey *)FxObjectFromHandle(Handle, FxTypeKey, Api);
}

extern "C" VOID WdfRegistryClose(WDFKEY Key) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryClose");
    if (key != NULL) {
        FxObjectDeleteInternal(&key->Obj);
    }
}

extern "C" HANDLE WdfRegistryWdmGetHandle(WDFKEY Key) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryWdmGetHandle");
    return key != NULL ? key->Handle : NULL;
}

extern "C" NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                                       PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key) {
    *Key = NULL;
    if (!FxVerifierCheckPassive("WdfRegistryOpenKey") || KeyName == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    FxKey *parent = NULL;
    if (ParentKey != NULL) {
        parent = FxKeyFromHandle(ParentKey, "WdfRegistryOpenKey");
        if (parent == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)KeyName,
                               OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               parent != NULL ? parent->Handle : NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = ZwOpenKey(&handle, FxKernelKeyAccess(DesiredAccess), &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FxDriver *driver = parent != NULL ? parent->Obj.Driver : (FxDriver *)WdfGetDriver();
    FxKey *key = (FxKey *)FxObjectAllocate(FxTypeKey, sizeof(FxKey), driver);
    if (key == NULL) {
        ZwClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    key->Handle = handle;
    key->Obj.Dispose = FxKeyDispose;
    status = FxObjectCommit(&key->Obj, KeyAttributes, driver != NULL ? &driver->Obj : NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&key->Obj);
        return status;
    }
    *Key = (WDFKEY)key;
    return STATUS_SUCCESS;
}

// Reads a value into a pool buffer: the partial-information record, sized by asking first.
static NTSTATUS FxQueryValue(FxKey *Key, PCUNICODE_STRING ValueName, PKEY_VALUE_PARTIAL_INFORMATION *Info) {
    *Info = NULL;
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(Key->Handle, (PUNICODE_STRING)ValueName, KeyValuePartialInformation,
                                      NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (needed == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)FxAllocate(needed);
    if (info == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryValueKey(Key->Handle, (PUNICODE_STRING)ValueName, KeyValuePartialInformation, info,
                             needed, &needed);
    if (!NT_SUCCESS(status)) {
        FxFree(info);
        return status;
    }
    *Info = info;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryQueryULong");
    if (key == NULL || ValueName == NULL || Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfRegistryQueryULong")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    NTSTATUS status = FxQueryValue(key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        RtlCopyMemory(Value, info->Data, sizeof(ULONG));
    }
    FxFree(info);
    return status;
}

extern "C" NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName,
                                                  PUSHORT ValueByteLength, PUNICODE_STRING Value) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryQueryUnicodeString");
    if (key == NULL || ValueName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfRegistryQueryUnicodeString")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    NTSTATUS status = FxQueryValue(key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) {
        FxFree(info);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The stored length counts the terminating zero; the string's does not.
    ULONG length = info->DataLength & ~1u;
    PWCHAR text = (PWCHAR)info->Data;
    while (length >= sizeof(WCHAR) && text[length / sizeof(WCHAR) - 1] == 0) {
        length -= sizeof(WCHAR);
    }
    if (length > 0xFFFE) {
        FxFree(info);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (ValueByteLength != NULL) {
        *ValueByteLength = (USHORT)length;
    }
    if (Value != NULL) {
        if (Value->MaximumLength < length || (length > 0 && Value->Buffer == NULL)) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            RtlCopyMemory(Value->Buffer, text, length);
            Value->Length = (USHORT)length;
            if (Value->MaximumLength >= length + sizeof(WCHAR)) {
                Value->Buffer[length / sizeof(WCHAR)] = 0;
            }
        }
    }
    FxFree(info);
    return status;
}

extern "C" NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength,
                                          PVOID Value, PULONG ValueLengthQueried, PULONG ValueType) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryQueryValue");
    if (key == NULL || ValueName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfRegistryQueryValue")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    NTSTATUS status = FxQueryValue(key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ValueLengthQueried != NULL) {
        *ValueLengthQueried = info->DataLength;
    }
    if (ValueType != NULL) {
        *ValueType = info->Type;
    }
    if (Value != NULL) {
        if (ValueLength < info->DataLength) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            RtlCopyMemory(Value, info->Data, info->DataLength);
        }
    }
    FxFree(info);
    return status;
}

extern "C" NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryAssignULong");
    if (key == NULL || ValueName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfRegistryAssignULong")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return ZwSetValueKey(key->Handle, (PUNICODE_STRING)ValueName, 0, REG_DWORD, &Value, sizeof(Value));
}

extern "C" NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName,
                                                   PCUNICODE_STRING Value) {
    FxKey *key = FxKeyFromHandle(Key, "WdfRegistryAssignUnicodeString");
    if (key == NULL || ValueName == NULL || Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!FxVerifierCheckPassive("WdfRegistryAssignUnicodeString")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Stored with its terminating zero, as the registry keeps REG_SZ data.
    PWCHAR data = (PWCHAR)FxAllocate(Value->Length + sizeof(WCHAR));
    if (data == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(data, Value->Buffer, Value->Length);
    NTSTATUS status = ZwSetValueKey(key->Handle, (PUNICODE_STRING)ValueName, 0, REG_SZ, data,
                                    Value->Length + sizeof(WCHAR));
    FxFree(data);
    return status;
}
