// Memory and string objects.
#include "fx_internal.h"

// Creates memory and string objects on top of the framework's object records, and copies data in
// and out of memory objects with bounds checks. A create call allocates a record, fills it in,
// links it into the object tree with FxObjectCommit and hands out the handle once that succeeds.
// Failures after the record exists go through FxObjectDeleteInternal, which runs Dispose if it is
// set. A handle is the record's own address, so the object header must stay the first member of
// both types.
VOID FxMemoryDisposeHook(FxObject *Object);
static VOID FxMemoryDispose(FxObject *Object) {
    FxMemoryDisposeHook(Object);
}

VOID FxMemoryDisposeHook(FxObject *Object) {
    FxMemory *memory = (FxMemory *)Object;
    // A caller's buffer has OwnsBuffer FALSE and is left alone. The free must use the tag the
    // block was allocated with, which is why the record keeps PoolTag.
    if (memory->OwnsBuffer && memory->Buffer != NULL) {
        ExFreePoolWithTag(memory->Buffer, memory->PoolTag);
    }
    memory->Buffer = NULL;
}

// Sets up a memory object that lives inside another structure. FxObjectInitEmbedded zeroes just
// the object header, so the fields behind it must be assigned here. The buffer stays the property
// of the caller.
VOID FxMemoryInitEmbedded(FxMemory *Memory, FxDriver *Driver, PVOID Buffer, SIZE_T Size) {
    FxObjectInitEmbedded(&Memory->Obj, FxTypeMemory, Driver);
    Memory->Buffer = Buffer;
    Memory->Size = Size;
    Memory->OwnsBuffer = FALSE;
}

FxMemory *FxMemoryFromHandle(WDFMEMORY Handle, const char *Api) {
    return (FxMemory *)FxObjectFromHandle(Handle, FxTypeMemory, Api);
}

// Picks the driver before the new object exists: the parent's driver if a live parent is given,
// else the global one. A parent that is not live is not reported here; FxObjectCommit does that
// when it resolves the same handle.
static FxDriver *FxCurrentDriver(PWDF_OBJECT_ATTRIBUTES Attributes) {
    if (Attributes != NULL && Attributes->ParentObject != NULL) {
        FxObject *parent = (FxObject *)Attributes->ParentObject;
        if (parent->Magic == FX_MAGIC_LIVE) {
            return parent->Driver;
        }
    }
    return (FxDriver *)WdfGetDriver();
}

extern "C" NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                                    size_t BufferSize, WDFMEMORY *Memory, PVOID *Buffer) {
    *Memory = NULL;
    if (Buffer != NULL) {
        *Buffer = NULL;
    }
    if (BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Paged pool may be touched at APC_LEVEL at most, because a page fault cannot be served at
    // DISPATCH_LEVEL.
    if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL) {
        FxVerifierReport(FxRulePassiveCallAtDispatch, "WdfMemoryCreate: paged pool above APC_LEVEL");
        return STATUS_INVALID_PARAMETER;
    }
    FxDriver *driver = FxCurrentDriver(Attributes);
    FxMemory *memory = (FxMemory *)FxObjectAllocate(FxTypeMemory, sizeof(FxMemory), driver);
    if (memory == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memory->PoolTag = PoolTag != 0 ? PoolTag : FxDriverPoolTag(driver);
    memory->Buffer = ExAllocatePoolWithTag(PoolType, BufferSize, memory->PoolTag);
    // Dispose is not set yet and the record was zeroed, so this deletion frees the record without
    // looking at a buffer.
    if (memory->Buffer == NULL) {
        FxObjectDeleteInternal(&memory->Obj);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memory->Size = BufferSize;
    memory->OwnsBuffer = TRUE;
    // Set before the commit, so that a failed commit also frees the pool buffer through
    // FxObjectDeleteInternal.
    memory->Obj.Dispose = FxMemoryDispose;
    NTSTATUS status = FxObjectCommit(&memory->Obj, Attributes, driver != NULL ? &driver->Obj : NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&memory->Obj);
        return status;
    }
    *Memory = (WDFMEMORY)memory;
    if (Buffer != NULL) {
        *Buffer = memory->Buffer;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer,
                                                size_t BufferSize, WDFMEMORY *Memory) {
    *Memory = NULL;
    if (Buffer == NULL || BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    FxDriver *driver = FxCurrentDriver(Attributes);
    FxMemory *memory = (FxMemory *)FxObjectAllocate(FxTypeMemory, sizeof(FxMemory), driver);
    if (memory == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // OwnsBuffer stays FALSE from the zeroed allocation and Dispose stays unset, so the caller's
    // buffer survives the object. The caller must keep it valid for as long as the memory object
    // is used.
    memory->Buffer = Buffer;
    memory->Size = BufferSize;
    NTSTATUS status = FxObjectCommit(&memory->Obj, Attributes, driver != NULL ? &driver->Obj : NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&memory->Obj);
        return status;
    }
    *Memory = (WDFMEMORY)memory;
    return STATUS_SUCCESS;
}

// Returns the object's own buffer without taking a reference, so the pointer is good until the
// object is disposed of. A bad handle gives NULL and size 0.
extern "C" PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize) {
    FxMemory *memory = FxMemoryFromHandle(Memory, "WdfMemoryGetBuffer");
    if (BufferSize != NULL) {
        *BufferSize = memory != NULL ? memory->Size : 0;
    }
    return memory != NULL ? memory->Buffer : NULL;
}

extern "C" NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                                          size_t NumBytesToCopyTo) {
    FxMemory *memory = FxMemoryFromHandle(SourceMemory, "WdfMemoryCopyToBuffer");
    if (memory == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The subtraction avoids the wrap that offset plus count could have. With Size 16 and offset
    // 12, 4 bytes pass and 5 fail; offset 16 passes with a count of 0.
    if (SourceOffset > memory->Size || NumBytesToCopyTo > memory->Size - SourceOffset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Buffer, (PUCHAR)memory->Buffer + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset,
                                            PVOID Buffer, size_t NumBytesToCopyFrom) {
    FxMemory *memory = FxMemoryFromHandle(DestinationMemory, "WdfMemoryCopyFromBuffer");
    if (memory == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The offset is compared first, so that Size minus offset cannot go below zero in the second
    // test.
    if (DestinationOffset > memory->Size || NumBytesToCopyFrom > memory->Size - DestinationOffset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory((PUCHAR)memory->Buffer + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}

// ---- Strings ------------------------------------------------------------------------------------

static VOID FxStringDispose(FxObject *Object) {
    FxString *string = (FxString *)Object;
    FxFree(string->String.Buffer);
    string->String.Buffer = NULL;
    string->String.Length = string->String.MaximumLength = 0;
}

// Copies the characters into a block of the object's own, so the source can go away afterwards. A
// NULL or empty source still succeeds and leaves a NULL Buffer with both lengths 0.
extern "C" NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes,
                                    WDFSTRING *String) {
    *String = NULL;
    FxDriver *driver = FxCurrentDriver(StringAttributes);
    FxString *string = (FxString *)FxObjectAllocate(FxTypeString, sizeof(FxString), driver);
    if (string == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Can be set this early because FxFree accepts NULL: a deletion before the buffer exists is
    // harmless.
    string->Obj.Dispose = FxStringDispose;
    if (UnicodeString != NULL && UnicodeString->Length > 0) {
        // Lengths are in bytes. For two characters Length is 4, so 6 bytes are allocated and
        // MaximumLength becomes 6. FxAllocate zeroes the block, which leaves a terminator behind
        // the copied text.
        string->String.Buffer = (PWSTR)FxAllocate(UnicodeString->Length + sizeof(WCHAR));
        if (string->String.Buffer == NULL) {
            FxObjectDeleteInternal(&string->Obj);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(string->String.Buffer, UnicodeString->Buffer, UnicodeString->Length);
        string->String.Length = UnicodeString->Length;
        string->String.MaximumLength = (USHORT)(UnicodeString->Length + sizeof(WCHAR));
    }
    NTSTATUS status =
        FxObjectCommit(&string->Obj, StringAttributes, driver != NULL ? &driver->Obj : NULL, FALSE);
    if (!NT_SUCCESS(status)) {
        FxObjectDeleteInternal(&string->Obj);
        return status;
    }
    *String = (WDFSTRING)string;
    return STATUS_SUCCESS;
}

// Copies the descriptor, not the text: Buffer points into the string object and is valid until
// that object is disposed of. On a bad handle the output is left as it was.
extern "C" VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString) {
    FxString *string = (FxString *)FxObjectFromHandle(String, FxTypeString, "WdfStringGetUnicodeString");
    if (string == NULL || UnicodeString == NULL) {
        return;
    }
    *UnicodeString = string->String;
}
