// Framework objects: allocation, typed contexts, parents and children, references and deletion.
#include "fx_internal.h"

// Records of deleted objects that drivers may still hold handles to (requests above all) are kept
// for a while before their memory goes back to the pool, so that a second completion or a late
// call through a stale handle is reported instead of touching reused memory.
#define FX_TOMBSTONE_SLOTS 128

// Guards the ring of kept records and its write position. The ring's entries are already dead
// objects whose memory has still to be freed.
static KSPIN_LOCK g_TombstoneLock;
static volatile LONG g_TombstoneLockReady;
static FxObject *g_Tombstones[FX_TOMBSTONE_SLOTS];
static ULONG g_TombstoneNext;

// Initializes the lock on first use, since no driver-wide setup step is needed then. The flag goes
// from 0 to 1 for the one caller that wins the exchange, and to 2 when the lock is usable. Others
// spin until they see 2, so nobody acquires a lock that is still being set up.
static VOID FxTombstoneLockInit() {
    if (InterlockedCompareExchange(&g_TombstoneLockReady, 1, 0) == 0) {
        KeInitializeSpinLock(&g_TombstoneLock);
        FxWriteLong(&g_TombstoneLockReady, 2);
    }
    while (FxReadLong(&g_TombstoneLockReady) != 2) {
    }
}

// Returns zeroed nonpaged memory, and callers rely on both: fields they do not set read as NULL, 0
// or FALSE, and the block can be touched at DISPATCH_LEVEL. Release it with FxFree, which uses the
// same tag.
PVOID FxAllocate(SIZE_T Size) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, FX_POOL_TAG);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

VOID FxFree(PVOID Block) {
    if (Block != NULL) {
        ExFreePoolWithTag(Block, FX_POOL_TAG);
    }
}

static VOID FxObjectSetup(FxObject *Object, FX_TYPE Type, FxDriver *Driver) {
    Object->Magic = FX_MAGIC_LIVE;
    Object->Type = Type;
    // This first reference stands for the object's existence. FxObjectDeleteInternal drops it at
    // its end, so the memory stays until other holders have released theirs too.
    Object->RefCount = 1;
    Object->State = FxObjectAlive;
    InitializeListHead(&Object->Children);
    // A link that points to itself can be removed from a list without effect, so an object that
    // was never linked, or was already unlinked, can go through RemoveEntryList.
    InitializeListHead(&Object->SiblingLink);
    KeInitializeSpinLock(&Object->ChildLock);
    Object->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Object->SyncScope = WdfSynchronizationScopeInheritFromParent;
    Object->Driver = Driver;
}

// Size is that of the full derived type, whose first member is the FxObject. The result is alive
// but has no parent, callbacks or contexts until FxObjectCommit adds them.
FxObject *FxObjectAllocate(FX_TYPE Type, SIZE_T Size, FxDriver *Driver) {
    FxObject *object = (FxObject *)FxAllocate(Size);
    if (object == NULL) {
        return NULL;
    }
    FxObjectSetup(object, Type, Driver);
    object->AllocationSize = Size;
    return object;
}

// For an object inside a larger structure. Embedded keeps FxObjectFreeMemory from freeing the
// storage, and FrameworkOwned makes WdfObjectDelete refuse it. Fields after the header are not
// cleared.
VOID FxObjectInitEmbedded(FxObject *Object, FX_TYPE Type, FxDriver *Driver) {
    RtlZeroMemory(Object, sizeof(FxObject));
    FxObjectSetup(Object, Type, Driver);
    Object->Embedded = TRUE;
    Object->FrameworkOwned = TRUE;
}

// Attaches one context block per type to an object. The block is a header followed directly by the
// driver's data, and the driver gets the address just behind the header.
static NTSTATUS FxObjectAddContext(FxObject *Object, PCWDF_OBJECT_CONTEXT_TYPE_INFO Type, SIZE_T SizeOverride,
                                   PVOID *Context) {
    if (Type == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Several records can describe one type, so the lookup key is the record that UniqueType
    // points to, if there is one.
    if (Type->UniqueType != NULL) {
        Type = Type->UniqueType;
    }
    // The override can enlarge a context but not shrink it: with ContextSize 40, an override of 64
    // gives 64 and an override of 0 gives 40.
    SIZE_T size = SizeOverride > Type->ContextSize ? SizeOverride : Type->ContextSize;
    FxContextHeader *header = (FxContextHeader *)FxAllocate(sizeof(FxContextHeader) + size);
    if (header == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    header->Object = Object;
    header->Type = Type;
    KIRQL irql;
    KeAcquireSpinLock(&Object->ChildLock, &irql);
    // The block was allocated before the lock was taken, so a duplicate found here means giving it
    // back. Search and insertion share one hold of the lock, so two callers cannot both add the
    // same type.
    for (FxContextHeader *h = Object->Contexts; h != NULL; h = h->Next) {
        if (h->Type == Type) {
            KeReleaseSpinLock(&Object->ChildLock, irql);
            FxFree(header);
            return STATUS_OBJECT_NAME_EXISTS;
        }
    }
    // WdfObjectGetTypedContextWorker walks this list without the lock, so the entry becomes the
    // head as the last step, after its fields are filled in.
    header->Next = Object->Contexts;
    Object->Contexts = header;
    KeReleaseSpinLock(&Object->ChildLock, irql);
    if (Context != NULL) {
        *Context = header + 1;
    }
    return STATUS_SUCCESS;
}

// Applies the attributes and then links the object under its parent. Linking comes last, so a
// failed call leaves Parent NULL and the object in no child list. The caller still owns it and
// must delete it.
NTSTATUS FxObjectCommit(FxObject *Object, PWDF_OBJECT_ATTRIBUTES Attributes, FxObject *DefaultParent,
                        BOOLEAN ParentRequired) {
    FxObject *parent = DefaultParent;
    if (Attributes != NULL) {
        if (Attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            FxVerifierReport(FxRuleInvalidParameter, "object attributes of size %lu, expected %lu",
                             (unsigned long)Attributes->Size, (unsigned long)sizeof(WDF_OBJECT_ATTRIBUTES));
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        if (Attributes->ExecutionLevel == WdfExecutionLevelPassive) {
            // The framework's locks here are spin locks: callbacks run at DISPATCH_LEVEL at most.
            FxVerifierReport(FxRuleInvalidParameter,
                             "WdfExecutionLevelPassive is not supported by this framework");
            return STATUS_NOT_SUPPORTED;
        }
        if (Attributes->ParentObject != NULL) {
            // FxTypeInvalid means that any object type will do as a parent.
            parent =
                FxObjectFromHandle(Attributes->ParentObject, FxTypeInvalid, "object attributes ParentObject");
            if (parent == NULL) {
                return STATUS_INVALID_PARAMETER;
            }
        }
        Object->EvtCleanup = Attributes->EvtCleanupCallback;
        Object->EvtDestroy = Attributes->EvtDestroyCallback;
        // The Invalid values mean that the attribute was not filled in, and the inherit setting
        // made by FxObjectSetup then stays.
        if (Attributes->ExecutionLevel != WdfExecutionLevelInvalid) {
            Object->ExecutionLevel = Attributes->ExecutionLevel;
        }
        if (Attributes->SynchronizationScope != WdfSynchronizationScopeInvalid) {
            Object->SyncScope = Attributes->SynchronizationScope;
        }
        if (Attributes->ContextTypeInfo != NULL) {
            NTSTATUS status = FxObjectAddContext(Object, Attributes->ContextTypeInfo,
                                                 Attributes->ContextSizeOverride, NULL);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    if (parent == NULL && ParentRequired) {
        FxVerifierReport(FxRuleInvalidParameter, "object of type %d created without a parent",
                         (int)Object->Type);
        return STATUS_INVALID_PARAMETER;
    }
    // Lets an object find its device without walking up the tree: a child of the device gets the
    // device itself, and a deeper one copies its parent's Device. A value set before the commit is
    // kept.
    if (Object->Device == NULL && parent != NULL) {
        Object->Device = parent->Type == FxTypeDevice ? (FxDevice *)parent : parent->Device;
    }
    if (parent != NULL) {
        if (FxReadLong(&parent->State) != FxObjectAlive) {
            return STATUS_DELETE_PENDING;
        }
        Object->Parent = parent;
        // The child holds a reference on its parent until the child's own memory is released, so
        // the Parent pointer stays usable through the child's last callbacks. FxObjectRelease
        // gives it back.
        FxObjectAddRef(parent);
        KIRQL irql;
        KeAcquireSpinLock(&parent->ChildLock, &irql);
        InsertTailList(&parent->Children, &Object->SiblingLink);
        KeReleaseSpinLock(&parent->ChildLock, irql);
    }
    return STATUS_SUCCESS;
}

BOOLEAN FxObjectIsAlive(FxObject *Object) {
    return Object != NULL && Object->Magic == FX_MAGIC_LIVE && FxReadLong(&Object->State) == FxObjectAlive;
}

// Checks the Magic and the type but not the State. An object under deletion therefore still
// resolves, which its cleanup and destroy callbacks need in order to reach their contexts. Code
// that must refuse such an object tests State itself.
FxObject *FxObjectFromHandle(PVOID Handle, FX_TYPE Type, const char *Api) {
    FxObject *object = (FxObject *)Handle;
    if (object == NULL) {
        FxVerifierReport(FxRuleInvalidHandle, "%s: NULL handle", Api);
        return NULL;
    }
    if (object->Magic != FX_MAGIC_LIVE) {
        FxVerifierReport(FxRuleInvalidHandle, "%s: handle %p is not a live framework object", Api, Handle);
        return NULL;
    }
    if (Type != FxTypeInvalid && object->Type != Type) {
        // A USB device and a pipe are I/O targets too.
        BOOLEAN target =
            Type == FxTypeIoTarget && (object->Type == FxTypeUsbDevice || object->Type == FxTypeUsbPipe);
        if (!target) {
            FxVerifierReport(FxRuleInvalidHandle, "%s: handle %p is of type %d, expected %d", Api, Handle,
                             (int)object->Type, (int)Type);
            return NULL;
        }
    }
    return object;
}

VOID FxObjectAddRef(FxObject *Object) {
    InterlockedIncrement(&Object->RefCount);
}

// Runs once the last reference is gone. Contexts are freed in every case; the record itself is
// kept, freed or put into the ring.
static VOID FxObjectFreeMemory(FxObject *Object) {
    FxContextHeader *context = Object->Contexts;
    Object->Contexts = NULL;
    while (context != NULL) {
        FxContextHeader *next = context->Next;
        FxFree(context);
        context = next;
    }
    // The storage belongs to the enclosing structure and goes away with it.
    if (Object->Embedded) {
        return;
    }
    // Marks the record before it is parked, so that FxObjectFromHandle reports a stale handle for
    // as long as the record stays in the ring.
    Object->Magic = FX_MAGIC_DEAD;
    if (!Object->Tombstone) {
        FxFree(Object);
        return;
    }
    FxTombstoneLockInit();
    KIRQL irql;
    KeAcquireSpinLock(&g_TombstoneLock, &irql);
    // The new record takes the slot of the oldest one, which is then really freed: the 129th
    // record pushes out the first. The position wraps from 127 to 0. A slot not used before holds
    // NULL, which FxFree ignores.
    FxObject *old = g_Tombstones[g_TombstoneNext];
    g_Tombstones[g_TombstoneNext] = Object;
    g_TombstoneNext = (g_TombstoneNext + 1) % FX_TOMBSTONE_SLOTS;
    KeReleaseSpinLock(&g_TombstoneLock, irql);
    FxFree(old);
}

// Empties the ring, one lock hold per slot, and frees outside the lock. A record parked in a slot
// already visited stays there, so call it when no more objects are being deleted.
VOID FxTombstoneFlush(VOID) {
    FxTombstoneLockInit();
    for (ULONG i = 0; i < FX_TOMBSTONE_SLOTS; i++) {
        KIRQL irql;
        KeAcquireSpinLock(&g_TombstoneLock, &irql);
        FxObject *old = g_Tombstones[i];
        g_Tombstones[i] = NULL;
        KeReleaseSpinLock(&g_TombstoneLock, irql);
        FxFree(old);
    }
}

VOID FxObjectRelease(FxObject *Object) {
    if (InterlockedDecrement(&Object->RefCount) != 0) {
        return;
    }
    // Contexts are still attached here, so the destroy callback can use them for the last time.
    if (Object->EvtDestroy != NULL) {
        Object->EvtDestroy((WDFOBJECT)Object);
    }
    // Read before the memory goes. Releasing the parent can in turn free it and continue upwards:
    // with a count of 2, one for itself and one for this child, it drops to 1 and stays until its
    // own deletion.
    FxObject *parent = Object->Parent;
    FxObjectFreeMemory(Object);
    if (parent != NULL) {
        FxObjectRelease(parent);
    }
}

// Takes an object and its subtree out of use in a fixed order: children, EvtCleanup, Dispose,
// unlinking, and last the reference from creation. Memory is freed later if someone still holds a
// reference.
VOID FxObjectDeleteInternal(FxObject *Object) {
    // The exchange lets one caller through. A second deletion, or one started from a cleanup
    // callback of the same object, returns at once.
    if (InterlockedCompareExchange(&Object->State, FxObjectDeleting, FxObjectAlive) != FxObjectAlive) {
        return;
    }
    // Children go first, so that their cleanup callbacks still find the parent intact.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Object->ChildLock, &irql);
        if (IsListEmpty(&Object->Children)) {
            KeReleaseSpinLock(&Object->ChildLock, irql);
            break;
        }
        // The first child is taken anew on each pass, because deletion runs driver callbacks with
        // the lock released and the list can change meanwhile. A deleted child unlinks itself,
        // which is what lets the loop end.
        FxObject *child = CONTAINING_RECORD(Object->Children.Flink, FxObject, SiblingLink);
        KeReleaseSpinLock(&Object->ChildLock, irql);
        if (FxReadLong(&child->State) != FxObjectAlive) {
            // Being deleted elsewhere; it unlinks itself when done.
            KIRQL again;
            KeAcquireSpinLock(&Object->ChildLock, &again);
            // The lock was given up in between, so the child may have unlinked itself by now. It
            // is removed here if it is still first, and the self-pointing link makes its own later
            // removal harmless.
            if (Object->Children.Flink == &child->SiblingLink) {
                RemoveEntryList(&child->SiblingLink);
                InitializeListHead(&child->SiblingLink);
            }
            KeReleaseSpinLock(&Object->ChildLock, again);
            continue;
        }
        FxObjectDeleteInternal(child);
    }
    if (Object->EvtCleanup != NULL) {
        Object->EvtCleanup((WDFOBJECT)Object);
    }
    // Dispose follows EvtCleanup, so the driver's callback can still use what Dispose frees, such
    // as the buffer of a memory object.
    if (Object->Dispose != NULL) {
        Object->Dispose(Object);
    }
    FxObject *parent = Object->Parent;
    if (parent != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&parent->ChildLock, &irql);
        RemoveEntryList(&Object->SiblingLink);
        InitializeListHead(&Object->SiblingLink);
        KeReleaseSpinLock(&parent->ChildLock, irql);
    }
    FxWriteLong(&Object->State, FxObjectDeleted);
    // Must be the last step, since the object may be gone when it returns.
    FxObjectRelease(Object);
}

// ---- Public operations -----------------------------------------------------------------------------

extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    FxObject *object = FxObjectFromHandle(Handle, FxTypeInvalid, "WdfObjectGetTypedContextWorker");
    if (object == NULL || TypeInfo == NULL) {
        return NULL;
    }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = TypeInfo->UniqueType != NULL ? TypeInfo->UniqueType : TypeInfo;
    // The first pass compares record addresses, the usual case. The second is the slower match for
    // types that have more than one record.
    for (FxContextHeader *h = object->Contexts; h != NULL; h = h->Next) {
        if (h->Type == unique) {
            return h + 1;
        }
    }
    // The same type declared in a C source has its own record: match it by name and size.
    for (FxContextHeader *h = object->Contexts; h != NULL; h = h->Next) {
        if (h->Type->ContextSize == unique->ContextSize && h->Type->ContextName != NULL &&
            unique->ContextName != NULL && strcmp(h->Type->ContextName, unique->ContextName) == 0) {
            return h + 1;
        }
    }
    return NULL;
}

// Adds a further context to an existing object. Of the attributes, just the context type and the
// size override are used; a parent or callbacks given in them have no effect.
extern "C" NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                             PVOID *Context) {
    FxObject *object = FxObjectFromHandle(Handle, FxTypeInvalid, "WdfObjectAllocateContext");
    if (object == NULL || ContextAttributes == NULL || ContextAttributes->ContextTypeInfo == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (FxReadLong(&object->State) != FxObjectAlive) {
        return STATUS_DELETE_PENDING;
    }
    return FxObjectAddContext(object, ContextAttributes->ContextTypeInfo,
                              ContextAttributes->ContextSizeOverride, Context);
}

extern "C" WDFOBJECT WdfObjectContextGetObject(PVOID ContextPointer) {
    if (ContextPointer == NULL) {
        FxVerifierReport(FxRuleInvalidParameter, "WdfObjectContextGetObject: NULL context");
        return NULL;
    }
    // Steps back over the header that FxObjectAddContext placed before the data. It works for the
    // exact pointer that was handed out, not for one into the middle of the context.
    FxContextHeader *header = (FxContextHeader *)ContextPointer - 1;
    return (WDFOBJECT)header->Object;
}

extern "C" VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File) {
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(File);
    FxObject *object = FxObjectFromHandle(Handle, FxTypeInvalid, "WdfObjectReference");
    if (object != NULL) {
        FxObjectAddRef(object);
    }
}

// Does not test State, because a driver may drop its reference after the object was deleted. If it
// is the last one, EvtDestroy runs inside this call.
extern "C" VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File) {
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(File);
    FxObject *object = (FxObject *)Handle;
    if (object == NULL || (object->Magic != FX_MAGIC_LIVE)) {
        FxVerifierReport(FxRuleInvalidHandle, "WdfObjectDereference: handle %p is not a live object", Handle);
        return;
    }
    FxObjectRelease(object);
}

extern "C" VOID WdfObjectDelete(WDFOBJECT Handle) {
    FxObject *object = FxObjectFromHandle(Handle, FxTypeInvalid, "WdfObjectDelete");
    if (object == NULL) {
        return;
    }
    if (object->FrameworkOwned) {
        FxVerifierReport(FxRuleDeleteNotAllowed,
                         "WdfObjectDelete: object %p of type %d belongs to the framework", Handle,
                         (int)object->Type);
        return;
    }
    // A request from a queue has an originator waiting for its result, so it ends by completion
    // and not by deletion.
    if (object->Type == FxTypeRequest && !((FxRequest *)object)->DriverCreated) {
        FxVerifierReport(FxRuleDeleteNotAllowed,
                         "WdfObjectDelete: request %p came from a queue and must be completed", Handle);
        return;
    }
    FxObjectDeleteInternal(object);
}

extern "C" VOID WdfObjectAcquireLock(WDFOBJECT Handle) {
    FxObject *object = FxObjectFromHandle(Handle, FxTypeInvalid, "WdfObjectAcquireLock");
    if (object == NULL) {
        return;
    }
    FxSyncLock *lock = NULL;
    if (object->Type == FxTypeDevice) {
        lock = &((FxDevice *)object)->Lock;
    } else if (object->Type == FxTypeQueue) {
        // A queue uses the lock that its synchronization scope gives it, and falls back to its own
        // if there is none. A driver holding this lock thus excludes callbacks that are serialized
        // by the same one.
        lock = FxObjectGetSyncLock(object);
        if (lock == NULL) {
            lock = &((FxQueue *)object)->OwnLock;
        }
    } else {
        FxVerifierReport(FxRuleInvalidParameter, "WdfObjectAcquireLock: object type %d has no lock",
                         (int)object->Type);
        return;
    }
    FxSyncLockAcquire(lock);
}

// Works out the lock afresh instead of remembering it, so the choice here must stay the same as in
// WdfObjectAcquireLock. Other object types return silently, as the acquire has already reported
// them.
extern "C" VOID WdfObjectReleaseLock(WDFOBJECT Handle) {
    FxObject *object = FxObjectFromHandle(Handle, FxTypeInvalid, "WdfObjectReleaseLock");
    if (object == NULL) {
        return;
    }
    FxSyncLock *lock = NULL;
    if (object->Type == FxTypeDevice) {
        lock = &((FxDevice *)object)->Lock;
    } else if (object->Type == FxTypeQueue) {
        lock = FxObjectGetSyncLock(object);
        if (lock == NULL) {
            lock = &((FxQueue *)object)->OwnLock;
        }
    } else {
        return;
    }
    FxSyncLockRelease(lock);
}
