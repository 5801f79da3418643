/*
 * The framework's own records. Every public handle points at the FxObject at the start of one of
 * these; nothing here is visible to drivers.
 */
#ifndef KMDF_FX_INTERNAL_H
#define KMDF_FX_INTERNAL_H

#include "wdf_api.h"
#include "fx_host_kernel.h"
#include "kmdf/fx_verifier.h"

#define FX_TAG(a, b, c, d) ((ULONG)(a) | ((ULONG)(b) << 8) | ((ULONG)(c) << 16) | ((ULONG)(d) << 24))
#define FX_POOL_TAG FX_TAG('F', 'x', 'W', 'd') /* the framework's own allocations */
/* The timers of sends with a time-out: allocated apart, as the framework does, so that a send
   can be refused for want of one. */
#define FX_TIMER_POOL_TAG FX_TAG('F', 'x', 'T', 'm')
#define FX_MAGIC_LIVE 0x46784F62u /* "bOxF" */
#define FX_MAGIC_DEAD 0x44656164u

enum FX_TYPE : ULONG {
    FxTypeInvalid = 0,
    FxTypeDriver,
    FxTypeDevice,
    FxTypeQueue,
    FxTypeRequest,
    FxTypeFileObject,
    FxTypeMemory,
    FxTypeString,
    FxTypeKey,
    FxTypeDpc,
    FxTypeTimer,
    FxTypeIoTarget,
    FxTypeUsbDevice,
    FxTypeUsbInterface,
    FxTypeUsbPipe,
};

struct FxObject;
struct FxDriver;
struct FxDevice;
struct FxQueue;
struct FxRequest;
struct FxIoTarget;

/* ---- Atomic reads usable on both kernels --------------------------------------------------------- */

/* Plain atomic loads (the compiler's builtins): a compare-exchange would count as a write. */
FORCEINLINE LONG FxReadLong(volatile LONG *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID FxReadPointer(PVOID volatile *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
FORCEINLINE VOID FxWriteLong(volatile LONG *p, LONG v) {
    (void)InterlockedExchange(p, v);
}
FORCEINLINE VOID FxWritePointer(PVOID volatile *p, PVOID v) {
    (void)InterlockedExchangePointer(p, v);
}

/* ---- Objects ------------------------------------------------------------------------------------- */

struct FxContextHeader {
    FxContextHeader *Next;
    FxObject *Object;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO Type;
    ULONG_PTR Reserved; /* keeps the context 16-byte aligned */
};

typedef VOID FX_OBJECT_HOOK(FxObject *Object);

enum FX_OBJECT_STATE : LONG { FxObjectAlive = 0, FxObjectDeleting = 1, FxObjectDeleted = 2 };

struct FxObject {
    ULONG Magic;
    FX_TYPE Type;
    volatile LONG RefCount; /* one for being alive, plus every reference */
    volatile LONG State;
    FxObject *Parent;
    LIST_ENTRY Children;
    LIST_ENTRY SiblingLink;
    KSPIN_LOCK ChildLock;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanup;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroy;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SyncScope;
    FxContextHeader *Contexts;
    FxDriver *Driver;
    FxDevice *Device;
    FX_OBJECT_HOOK *Dispose; /* releases what the object holds, after its cleanup callback */
    BOOLEAN FrameworkOwned;  /* the driver may not delete it */
    BOOLEAN Embedded;        /* lives inside another record, never freed on its own */
    BOOLEAN Tombstone;       /* freed late, so a stale handle is caught rather than reused */
    SIZE_T AllocationSize;
};

/* Allocates Size bytes (zeroed) for a record that starts with an FxObject and sets it up. */
FxObject *FxObjectAllocate(FX_TYPE Type, SIZE_T Size, FxDriver *Driver);
VOID FxObjectInitEmbedded(FxObject *Object, FX_TYPE Type, FxDriver *Driver);
/* Applies attributes (context, callbacks, scope) and links the object under its parent. */
NTSTATUS FxObjectCommit(FxObject *Object, PWDF_OBJECT_ATTRIBUTES Attributes, FxObject *DefaultParent,
                        BOOLEAN ParentRequired);
VOID FxObjectAddRef(FxObject *Object);
VOID FxObjectRelease(FxObject *Object);
/* Deletes children first, runs cleanup, disposes, unlinks, drops the life reference. */
VOID FxObjectDeleteInternal(FxObject *Object);
/* Checks a handle; reports an invalid one (naming Api) and returns NULL. */
FxObject *FxObjectFromHandle(PVOID Handle, FX_TYPE Type, const char *Api);
BOOLEAN FxObjectIsAlive(FxObject *Object);
VOID FxTombstoneFlush(VOID);

/* ---- Pool ---------------------------------------------------------------------------------------- */

PVOID FxAllocate(SIZE_T Size);
VOID FxFree(PVOID Block);
VOID FxRequestFreeTimer(FxRequest *Request);

/* ---- Verifier ------------------------------------------------------------------------------------ */

VOID FxVerifierReport(FX_VERIFIER_RULE Rule, const char *Format, ...);
/* Reports and returns FALSE when called above PASSIVE_LEVEL. */
BOOLEAN FxVerifierCheckPassive(const char *Api);
ULONG FxVerifierRemovalGraceMs(VOID);

/* ---- Synchronization locks ----------------------------------------------------------------------- */

/* The lock serialized callbacks of one scope run under, with the work that waits for its release. */
struct FxSyncLock {
    /* Taken at DISPATCH_LEVEL like the platform's own; the framework's lock, not one the driver
       holds, so passing a request down under it is no spin-lock misuse of the driver's. */
    volatile LONG Taken;
    KIRQL OldIrql;
    PVOID volatile Owner; /* the thread holding it */
    LONG Recursion;
    volatile LONG DispatchPending;
    FxDevice *Device;
};

VOID FxSyncLockInit(FxSyncLock *Lock, FxDevice *Device);
VOID FxSyncLockAcquire(FxSyncLock *Lock);
VOID FxSyncLockRelease(FxSyncLock *Lock);
BOOLEAN FxSyncLockHeldByMe(FxSyncLock *Lock);
/* The lock an object's serialized callbacks take, or NULL when they are not serialized. */
FxSyncLock *FxObjectGetSyncLock(FxObject *Object);

/* ---- Driver -------------------------------------------------------------------------------------- */

struct FxDriver {
    FxObject Obj;
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING RegistryPath;
    WDF_DRIVER_CONFIG Config;
    PDRIVER_UNLOAD OriginalUnload;
};

FxDriver *FxDriverFromDriverObject(PDRIVER_OBJECT DriverObject);
ULONG FxDriverPoolTag(FxDriver *Driver);

/* ---- Device -------------------------------------------------------------------------------------- */

struct WDFDEVICE_INIT {
    FxDriver *Driver;
    PDEVICE_OBJECT Pdo;
    UNICODE_STRING Name;
    WCHAR NameBuffer[256];
    BOOLEAN HasName;
    DEVICE_TYPE DeviceType;
    ULONG Characteristics;
    BOOLEAN Exclusive;
    WDF_DEVICE_IO_TYPE IoType;
    BOOLEAN PowerPolicyOwner;
    BOOLEAN PowerPageable;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower;
    WDF_OBJECT_ATTRIBUTES RequestAttributes;
    BOOLEAN HasRequestAttributes;
    WDF_FILEOBJECT_CONFIG FileConfig;
    WDF_OBJECT_ATTRIBUTES FileAttributes;
    BOOLEAN HasFileConfig;
    BOOLEAN HasFileAttributes;
    FxDevice *Created;
};

struct FxDeviceExtension {
    ULONG Magic;
    FxDevice *Device;
};

enum FX_PNP_STATE : LONG {
    FxPnpAdded = 0,
    FxPnpStarted,
    FxPnpStopped,
    FxPnpSurpriseRemoved,
    FxPnpRemoved,
};

struct FxLinkEntry {
    LIST_ENTRY Link;
    UNICODE_STRING Name;
    BOOLEAN IsInterface;
    BOOLEAN Enabled;
    GUID InterfaceClass;
    UNICODE_STRING Reference;
};

struct FxDevice {
    FxObject Obj;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    FxSyncLock Lock;
    UNICODE_STRING Name;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower;
    WDF_OBJECT_ATTRIBUTES RequestAttributes;
    BOOLEAN HasRequestAttributes;
    WDF_FILEOBJECT_CONFIG FileConfig;
    BOOLEAN HasFileConfig;
    WDF_SYNCHRONIZATION_SCOPE FileSyncScope;
    WDF_OBJECT_ATTRIBUTES FileAttributes;
    BOOLEAN HasFileAttributes;
    WDF_DEVICE_IO_TYPE IoType;
    BOOLEAN PowerPolicyOwner;

    KSPIN_LOCK StateLock; /* guards the lists and counters below */
    LIST_ENTRY Queues;
    FxQueue *DefaultQueue;
    FxQueue *Dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
    LIST_ENTRY Files;
    LIST_ENTRY Links;
    LIST_ENTRY LiveRequests; /* requests made from received IRPs, not yet completed */
    LONG LiveRequestCount;
    LONG StaticStopRemove; /* >0: query-stop and query-remove are refused */

    WDF_DEVICE_PNP_CAPABILITIES PnpCaps;
    BOOLEAN HasPnpCaps;

    volatile LONG PnpState;
    BOOLEAN HardwarePrepared;
    BOOLEAN InD0;
    BOOLEAN QueuesPurged;
    BOOLEAN SelfManagedIoStarted;
    DEVICE_POWER_STATE DevicePowerState;

    KEVENT StopAckEvent; /* signalled when no stopped request awaits its acknowledgement */
    volatile LONG StopAckPending;
    KEVENT RequestsDoneEvent; /* signalled when LiveRequestCount reaches 0 */

    FxIoTarget *DefaultTarget;
};

FxDevice *FxDeviceFromDeviceObject(PDEVICE_OBJECT DeviceObject);
/* Completes an IRP now, or after the serialization lock the caller holds is released. */
/* Presents queued requests of every queue whose dispatch waited for a lock release. */
VOID FxDeviceRunPendingDispatch(FxDevice *Device);
NTSTATUS FxDeviceEnableInterfaces(FxDevice *Device, BOOLEAN Enable);
VOID FxDeviceDeleteLinks(FxDevice *Device);
/* Deletes the device's symbolic links only (surprise removal frees the names for a new device). */
VOID FxDeviceDeleteSymbolicLinks(FxDevice *Device);

/* IRP entry points (installed in the driver object by WdfDriverCreate). */
DRIVER_DISPATCH FxDispatchCreate;
DRIVER_DISPATCH FxDispatchClose;
DRIVER_DISPATCH FxDispatchCleanup;
DRIVER_DISPATCH FxDispatchIo;
DRIVER_DISPATCH FxDispatchPnp;
DRIVER_DISPATCH FxDispatchPower;
DRIVER_DISPATCH FxDispatchOther;
NTSTATUS NTAPI FxDriverAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);

/* Power transitions as the driver sees them; both run at PASSIVE_LEVEL. */
NTSTATUS FxDevicePowerUp(FxDevice *Device, WDF_POWER_DEVICE_STATE PreviousState);
NTSTATUS FxDevicePowerDown(FxDevice *Device, WDF_POWER_DEVICE_STATE TargetState, BOOLEAN Purge);
/* Forwards an IRP to the lower device and waits for it to come back. */
NTSTATUS FxForwardAndWait(FxDevice *Device, PIRP Irp);

/* ---- File objects -------------------------------------------------------------------------------- */

struct FxFileObject {
    FxObject Obj;
    LIST_ENTRY Link;
    PFILE_OBJECT FileObject;
};

FxFileObject *FxFileObjectFind(FxDevice *Device, PFILE_OBJECT FileObject);

/* ---- Memory and strings -------------------------------------------------------------------------- */

struct FxMemory {
    FxObject Obj;
    PVOID Buffer;
    SIZE_T Size;
    ULONG PoolTag;
    BOOLEAN OwnsBuffer;
};

VOID FxMemoryInitEmbedded(FxMemory *Memory, FxDriver *Driver, PVOID Buffer, SIZE_T Size);
FxMemory *FxMemoryFromHandle(WDFMEMORY Handle, const char *Api);

struct FxString {
    FxObject Obj;
    UNICODE_STRING String;
};

struct FxKey {
    FxObject Obj;
    HANDLE Handle;
};

/* Dispose hooks shared between sources. */
FX_OBJECT_HOOK FxKeyDispose;
FX_OBJECT_HOOK FxMemoryDisposeHook;
FX_OBJECT_HOOK FxRequestDisposeCreated;
FX_OBJECT_HOOK FxRequestDisposeReceived;

/* ---- Queues -------------------------------------------------------------------------------------- */

struct FxQueue {
    FxObject Obj;
    LIST_ENTRY DeviceLink;
    WDF_IO_QUEUE_CONFIG Config;
    BOOLEAN PowerManaged;
    KSPIN_LOCK Lock; /* guards Pending and the counters */
    LIST_ENTRY Pending;
    LONG PendingCount;
    LONG DriverOwned; /* presented or retrieved, not yet completed or forwarded */
    BOOLEAN Accepting;
    BOOLEAN PowerStopped; /* a power-managed queue while the device is not in D0 */
    BOOLEAN DriverStopped;
    volatile LONG DispatchPending;
    FxSyncLock OwnLock; /* the lock for queue synchronization scope */
};

FxQueue *FxQueueFromHandle(WDFQUEUE Handle, const char *Api);
/* Adds a request to the queue (or completes it when the queue accepts none) and presents. */
VOID FxQueueInsert(FxQueue *Queue, FxRequest *Request, BOOLEAN AtHead);
/* Presents requests while the queue can; never with a serialization lock held by the caller. */
VOID FxQueueDispatch(FxQueue *Queue);
/* Runs a queue's dispatch now, or after the release of a lock the caller holds. */
VOID FxQueueKick(FxQueue *Queue);
VOID FxQueuePowerStop(FxQueue *Queue, BOOLEAN Purge);
VOID FxQueuePowerStart(FxQueue *Queue);
/* Completes every request waiting in the queue with Status (cancel-on-queue callbacks first). */
VOID FxQueueFlush(FxQueue *Queue, PFILE_OBJECT OnlyFile, NTSTATUS Status);

/* ---- Requests ------------------------------------------------------------------------------------ */

enum FX_REQUEST_OWNER : LONG {
    FxOwnerFramework = 0, /* in a queue or being set up */
    FxOwnerDriver,        /* presented, retrieved, or created by the driver */
    FxOwnerCompleted,
};

struct FxRequestTimer {
    KTIMER Timer;
    KDPC Dpc;
};

struct FxRequest {
    FxObject Obj;
    PIRP Irp;
    BOOLEAN DriverCreated; /* WdfRequestCreate: the IRP is ours to allocate and free */
    FxDevice *Device;
    FxQueue *Queue; /* the queue that presented it, or holds it */
    FxFileObject *File;
    LIST_ENTRY QueueLink;
    BOOLEAN InQueue;
    LIST_ENTRY DeviceLink;
    BOOLEAN OnDeviceList;

    volatile LONG Owner;
    BOOLEAN Delivered;           /* presented to or retrieved by the driver at least once */
    volatile LONG Cancelable;    /* marked by the driver */
    volatile LONG CancelOwned;   /* its cancel callback is due or running, and owns it meanwhile */
    PVOID volatile CancelThread; /* thread running its cancel callback */
    PFN_WDF_REQUEST_CANCEL EvtCancel;
    BOOLEAN StopPending; /* EvtIoStop called, acknowledgement awaited */
    BOOLEAN StopAcked;
    BOOLEAN Suspended; /* acknowledged without requeue: resumes with EvtIoResume */

    NTSTATUS Status;
    ULONG_PTR Information;
    WDF_REQUEST_PARAMETERS Params;
    FxMemory InputMemory;
    FxMemory OutputMemory;

    /* Formatting and sending to an I/O target. */
    BOOLEAN Formatted;
    UCHAR FormatMajor;
    WDF_REQUEST_TYPE FormatType;
    WDF_USB_REQUEST_TYPE UsbType;
    URB Urb;
    WDFMEMORY FormatMemory;
    SIZE_T FormatOffset;
    SIZE_T FormatLength;
    FxIoTarget *FormatTarget;
    FxIoTarget *Target; /* where it is being sent */
    LIST_ENTRY TargetLink;
    BOOLEAN OnTargetList;
    BOOLEAN Pended; /* waits in a stopped target */
    LONGLONG PendedTimeout;
    volatile LONG SendRefs; /* completion runs when this drops to 0 */
    PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine;
    WDFCONTEXT CompletionContext;
    WDF_REQUEST_COMPLETION_PARAMS CompletionParams;
    WDF_USB_REQUEST_COMPLETION_PARAMS UsbCompletionParams;
    FxRequestTimer *SendTimer; /* the send time-out's timer: allocated at the first send with one */
    BOOLEAN TimerArmed;
    volatile LONG TimedOut;
    BOOLEAN Synchronous;
    KEVENT SyncEvent;
    BOOLEAN SendAndForget;
};

FxRequest *FxRequestFromHandle(WDFREQUEST Handle, const char *Api);
/* A request for an IRP the device received; NULL when out of memory. */
FxRequest *FxRequestCreateFromIrp(FxDevice *Device, PIRP Irp);
/* Completes a request for the driver (checks the completion rules first). */
VOID FxRequestComplete(FxRequest *Request, NTSTATUS Status, ULONG_PTR Information);
/* Completes a request the framework owns (in a queue, or taken back at removal). */
VOID FxRequestCompleteByFramework(FxRequest *Request, NTSTATUS Status, ULONG_PTR Information);
/* The lock the request's callbacks serialize under (its queue's), or NULL. */
FxSyncLock *FxRequestSyncLock(FxRequest *Request);
/* Live requests of the device that satisfy Filter, each with a reference the caller drops. */
ULONG FxDeviceCollectRequests(FxDevice *Device, FxQueue *Queue, FxRequest **Out, ULONG Max);
/* Hands a request to the driver through a queue callback, under the queue's lock. */
VOID FxRequestPresent(FxQueue *Queue, FxRequest *Request);
/* The IRP cancel routine for requests waiting in a queue. */
DRIVER_CANCEL FxQueueCancelRoutine;

/* ---- I/O targets --------------------------------------------------------------------------------- */

struct FxUsbPipe;
struct FxUsbReader;

struct FxIoTarget {
    FxObject Obj;
    PDEVICE_OBJECT TargetDevice;
    volatile LONG State; /* WDF_IO_TARGET_STATE */
    KSPIN_LOCK Lock;
    LIST_ENTRY Sent;
    LIST_ENTRY PendedList;
    LONG SentCount;
    KEVENT SentDrained;
    FxUsbPipe *Pipe;     /* set when the target is a USB pipe */
    FxUsbReader *Reader; /* the continuous reader of an input pipe */
};

VOID FxIoTargetInit(FxIoTarget *Target, PDEVICE_OBJECT TargetDevice);
FxIoTarget *FxIoTargetFromHandle(WDFIOTARGET Handle, const char *Api);
/* Prepares the next stack location of the request's IRP for the target (allocating its IRP). */
NTSTATUS FxRequestPrepareIrp(FxRequest *Request, FxIoTarget *Target);
BOOLEAN FxIoTargetSend(FxIoTarget *Target, FxRequest *Request, PWDF_REQUEST_SEND_OPTIONS Options);
VOID FxIoTargetStopInternal(FxIoTarget *Target, WDF_IO_TARGET_SENT_IO_ACTION Action, LONG NewState);
/* Sends an internal URB to the target's device and waits (optionally with a relative time-out). */
NTSTATUS FxSubmitUrbSynchronously(FxIoTarget *Target, PURB Urb, LONGLONG Timeout);

/* ---- USB ----------------------------------------------------------------------------------------- */

struct FxUsbInterface;

struct FxUsbDevice {
    FxIoTarget Target; /* the default control pipe */
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigHandle;
    UCHAR NumInterfaces;
    FxUsbInterface **Interfaces;
};

struct FxUsbInterface {
    FxObject Obj;
    FxUsbDevice *UsbDevice;
    UCHAR InterfaceNumber;
    UCHAR SettingIndex;
    UCHAR NumSettings;
    USBD_INTERFACE_HANDLE Handle;
    UCHAR NumPipes;
    FxUsbPipe **Pipes;
};

struct FxUsbPipe {
    FxIoTarget Target;
    FxUsbInterface *Interface;
    FxUsbDevice *UsbDevice;
    USBD_PIPE_HANDLE Handle;
    WDF_USB_PIPE_INFORMATION Info;
    BOOLEAN NoMaxPacketCheck;
};

/* The continuous reader: started and stopped with its pipe's I/O target. */
VOID FxUsbReaderStart(FxUsbReader *Reader);
VOID FxUsbReaderStop(FxUsbReader *Reader, BOOLEAN Wait);
VOID FxUsbReaderDispose(FxUsbReader *Reader);

#endif /* KMDF_FX_INTERNAL_H */
