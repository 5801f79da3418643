// The per-device record of brevicom and the records that hang off it.
//
// Every device object carries one VCOM_DEVICE_EXTENSION. It is zero-filled when the device
// object is created and freed with it. The fields are grouped by the side of the driver that
// owns them: identity and state shared by all, the dispatch queue, port settings, the read
// side, the write side, the threads, power and names. Each field says which lock guards it or
// which code writes it; a heading note covers the fields of its group that say nothing.
#pragma once

#include "kernel_api.h"
#if defined(FT_REAL_KERNEL)
// The platform's USB library header declares its routines without C linkage for C++ callers.
extern "C" {
#include "usb_api.h"
}
#else
#include "usb_api.h"
#endif
#include "vcomser_link_mode.h"
#include "vcomser_transfer_node.h"

// DeviceFlags bits. "Running" means DF_PRESENT and DF_STARTED are both set.
enum : USHORT {
    DF_PRESENT = 0x0001,
    DF_CONFIGURED = 0x0002,
    DF_STARTED = 0x0004,
    DF_STOPPED = 0x0008,
    DF_SURPRISE_REMOVED = 0x0010,
    DF_LINE_STATE_UNREPORTED = 0x0020,
    DF_OPEN_ACTIVE = 0x0040,
    DF_REMOVED = 0x0100,
    DF_REMOVE_PENDING = 0x0400,
};

// Pipe index meaning "no pipe".
enum : UCHAR { VCOM_NO_PIPE = 255 };

// Completion kinds: index of the counter a completed request gives back.
enum : ULONG {
    VCOM_KIND_GENERAL = 0, // OutstandingCount
    VCOM_KIND_READ = 1,    // ReadCount
    VCOM_KIND_WRITE = 2,   // WriteCount
};

enum { VCOM_MAX_INTERFACES = 16 };
enum { VCOM_PORT_NAME_A_CHARS = 15 };

struct _VCOM_DEVICE_EXTENSION;

// One queued request waiting for the dispatch thread; recycled through EntryFreeList, or through
// PowerEntryFreeList when it is one of the record's own entries for power requests.
typedef struct _DISPATCH_ENTRY {
    LIST_ENTRY Link;
    PIRP Irp;
    PDEVICE_OBJECT DeviceObject;
    UCHAR PowerWait;
    UCHAR Reserved;
} DISPATCH_ENTRY, *PDISPATCH_ENTRY;

// Set and query power requests come one at a time per kind (system, device), but the next may
// arrive before the dispatch thread gave back the entry of the one before: two per kind.
enum { VCOM_POWER_ENTRIES = 4 };

// State of a bulk transfer slot (BULKIN_SLOT, BULKOUT_SLOT). Changed under ReadLock (bulk-in) or
// WriteLock (bulk-out).
enum : LONG {
    VCOM_SLOT_IDLE = 0,      // free for the next transfer
    VCOM_SLOT_IN_FLIGHT = 1, // taken: its transfer is being sent or is with the bus
    VCOM_SLOT_ENDED = 2,     // the transfer has ended and its result waits to be taken
};

// The single bulk-in transfer slot.
typedef struct _BULKIN_SLOT {
    LIST_ENTRY Link;
    NTSTATUS Status;
    PUCHAR Buffer;
    ULONG Count;
    UCHAR HasResult;
    UCHAR Deliver;
    struct _VCOM_DEVICE_EXTENSION *Device;
    UCHAR Index;
    PIRP Irp;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    LONG State; // VCOM_SLOT_*, under ReadLock
    KEVENT DoneEvent;
} BULKIN_SLOT, *PBULKIN_SLOT;

// The single bulk-out transfer slot.
typedef struct _BULKOUT_SLOT {
    LIST_ENTRY Link;
    struct _VCOM_DEVICE_EXTENSION *Device;
    PTRANSFER_NODE Node;
    PIRP Irp;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    KEVENT DoneEvent;
    ULONG RequestedLength;
    LONG Index;
    LONG State; // VCOM_SLOT_*, under WriteLock
} BULKOUT_SLOT, *PBULKOUT_SLOT;

// A pending request to cancel a bulk-out slot's transfer.
typedef struct _BULKOUT_CANCEL_RECORD {
    LIST_ENTRY Link;
    LONG SlotIndex; // -1: no request
} BULKOUT_CANCEL_RECORD, *PBULKOUT_CANCEL_RECORD;

// Pairs a write with the bulk-out slot that carries it.
typedef struct _WRITE_CONTEXT {
    PTRANSFER_NODE Node;
    PIRP Irp;
    ULONG Total;
    PBULKOUT_SLOT Slot;
    UCHAR Done;
    LIST_ENTRY Link;
} WRITE_CONTEXT, *PWRITE_CONTEXT;

// Driver defaults copied into every new device record.
typedef struct _VCOM_CREATION_DEFAULTS {
    ULONG RxFullOption;
    ULONG ErrorStopOption;
    ULONG MaxPacketSize;
    ULONG RxRingSize;
    ULONG ErrorLimit;
    ULONG BulkInTransferSize;
} VCOM_CREATION_DEFAULTS, *PVCOM_CREATION_DEFAULTS;

enum { VCOM_SERVICE_WAIT_OBJECTS = 6 };
enum { VCOM_READ_WAIT_OBJECTS = 8 };
enum { VCOM_BULKIN_WAIT_OBJECTS = 8 };
enum { VCOM_WRITE_WAIT_OBJECTS = 13 };

typedef struct _VCOM_DEVICE_EXTENSION {
    // ---- Stack links and USB identity ----
    // Set when the device is added or configured, on the dispatch thread, unless noted.
    PDEVICE_OBJECT PhysicalDeviceObject;    // written by device creation and add device
    PDEVICE_OBJECT LowerDeviceObject;       // written by add device: the next driver of the stack
    PDEVICE_OBJECT Self;                    // written by device creation and add device
    IO_REMOVE_LOCK RemoveLock;              // the platform's own lock; one reference per admitted request
    PIO_REMOVE_LOCK RemoveLockRef;          // written once at set-up: &RemoveLock
    USB_DEVICE_DESCRIPTOR DeviceDescriptor; // written by the USB configuration
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;                 // written by the USB configuration; owned
    PUSBD_INTERFACE_INFORMATION InterfaceInfo[VCOM_MAX_INTERFACES]; // written by the USB configuration
    UCHAR LinkMode;           // VCOM_LINK_*, written by the USB configuration
    USHORT BulkOutPacketSize; // written by the USB configuration
    UCHAR BulkOutPipe;        // written by the USB configuration; VCOM_NO_PIPE: none
    UCHAR BulkInPipe;         // written by the USB configuration; VCOM_NO_PIPE: none
    UCHAR DataInterface;      // written by the USB configuration
    ULONG MaxPacketSize;      // written by device creation (driver default) and the USB configuration
    ULONG VendorEnabled;      // written by the USB configuration and the vendor requests, dispatch thread
    VCOM_CREATION_DEFAULTS Defaults; // copied from the driver's defaults at device creation; read-only

    // ---- Device state ----
    USHORT DeviceFlags;    // DF_*; atomic access only (VCOMDEV_Flags and its setters)
    UCHAR PortOpen;        // atomic access only (VCOMDEV_PortOpen); set by open and close
    UCHAR Gone;            // atomic access only (VCOMDEV_Gone); set by Plug and Play and the data path
    UCHAR SurpriseStopped; // written by Plug and Play and add device on the dispatch thread
    UCHAR CleanupBusy;     // under QueueLock
    LONG SlotIndex;        // slot in the driver-wide slot table, -1 = none; written by add device and set-up

    // ---- Locks ----
    KSPIN_LOCK QueueLock; // DispatchQueue, both entry free lists, CurrentEntry, GeneralDoneList, CleanupBusy
    KSPIN_LOCK ReadLock;  // receive side, ReadDoneList
    KSPIN_LOCK WriteLock; // send side, WriteDoneList
    KSPIN_LOCK EventLock; // wait mask, PendingWait, EventDoneList

    // ---- Dispatch queue and completion lists ----
    LIST_ENTRY EntryFreeList;      // under QueueLock
    LIST_ENTRY PowerEntryFreeList; // under QueueLock; set and query power never wait for memory
    DISPATCH_ENTRY PowerEntries[VCOM_POWER_ENTRIES]; // linked into PowerEntryFreeList at set-up
    LIST_ENTRY DispatchQueue;                        // under QueueLock
    PDISPATCH_ENTRY CurrentEntry;                    // under QueueLock; written by the dispatch thread
    // Emptied by the interrupt service thread, which completes what they hold.
    LIST_ENTRY ReadDoneList;    // under ReadLock
    LIST_ENTRY WriteDoneList;   // under WriteLock
    LIST_ENTRY GeneralDoneList; // under QueueLock
    LIST_ENTRY EventDoneList;   // under EventLock

    // ---- Port settings and events ----
    // Changed by the serial control requests on the dispatch thread unless noted.
    UCHAR DtrRts;                // written by control requests and by close
    ULONG ModemStatus;           // never written: the modem status reported is a constant
    UCHAR LsrMstEscape;          // written by control requests
    PSERIALPERF_STATS PerfStats; // owned block, allocated at device creation
    PSERIAL_COMMPROP CommProp;   // owned block, allocated at device creation
    PSERIAL_STATUS CommStatus;   // owned block; its counts written by control requests and the write thread
    PSERIAL_HANDFLOW HandFlow;   // owned block, allocated at device creation
    PSERIAL_TIMEOUTS Timeouts;   // owned block, allocated at device creation
    PSERIAL_CHARS SpecialChars;  // owned block, allocated at device creation
    ULONG BaudRate;              // written by the line coding requests
    UCHAR StopBits;              // written by the line coding requests
    UCHAR Parity;                // written by the line coding requests
    UCHAR WordLengthCode;        // written by the line coding requests
    UCHAR LineCodingSet;         // written by the line coding requests
    UCHAR TxHolding;             // cleared by close
    UCHAR RxHolding;             // cleared by close
    ULONG WaitMask;    // a single aligned store by the set-wait-mask request, in its caller's thread
    PIRP PendingWait;  // under EventLock
    USHORT EventState; // under EventLock
    KEVENT SleepEvent; // timed pauses: an event that nothing signals

    // ---- Read side ----
    // Read time-outs, derived from Timeouts by the set-time-outs request on the dispatch thread.
    UCHAR ReadTimeoutMode;
    UCHAR ReadIntervalOnly;
    UCHAR ReadFirstByteWait;
    // Receive ring: sizes fixed at device creation; positions under ReadLock.
    LONG RxSize;
    LONG RxHighWater;
    LONG RxAcceptLimit;
    PUCHAR RxRing; // owned; allocated at device creation
    PUCHAR RxRead;
    PUCHAR RxWrite;
    UCHAR RxEmpty;
    volatile LONG PurgePending;            // atomic only; raised by purge, read by the read path
    LIST_ENTRY ReadNodeFreeList;           // under ReadLock
    volatile LONG ReadNodesInUse;          // atomic only
    volatile LONG ReadNodesAllocated;      // atomic only
    PTRANSFER_NODE ReadQueue;              // under ReadLock
    PTRANSFER_NODE CurrentRead;            // under ReadLock; taken by the read thread
    UCHAR ReadInProgress;                  // under ReadLock; written by the read thread
    volatile LONG ReadsAwaitingCompletion; // atomic only
    LONG ReadBatchLimit;                   // written by the read path, read by the read thread
    LONG ReadErrorCount;                   // written by the read path, cleared by Plug and Play
    UCHAR ReadStopping;                    // written by the read thread
    UCHAR RxEventsReported;                // under ReadLock
    UCHAR ReadSideActive;                  // written by the read thread and the power path
    // Bulk-in transfers, owned by the bulk-in thread.
    PBULKIN_SLOT BulkInSlots;  // owned; allocated when the device is added
    LONG BulkInSubmitIndex;    // written by the read and bulk-in threads
    LONG BulkInConsumeIndex;   // written by the read and bulk-in threads
    LONG BulkInDoneIndex;      // written by the read and bulk-in threads
    LIST_ENTRY BulkInDoneList; // under BulkInDoneLock
    KSPIN_LOCK BulkInDoneLock; // BulkInDoneList, taken by the completion routine
    UCHAR BulkInPaused;        // written by the bulk-in thread and Plug and Play
    UCHAR BulkInOutstanding;   // written by the bulk-in thread
    UCHAR ReadStopRequested;   // written by the read thread and Plug and Play

    // ---- Write side ----
    // All of these, the slot and the write contexts are under WriteLock unless noted.
    LIST_ENTRY WriteNodeFreeList;
    volatile LONG WriteNodesInUse;     // atomic only
    volatile LONG WriteNodesAllocated; // atomic only
    PTRANSFER_NODE WriteQueue;
    LONG WriteErrorCount;                       // cleared by Plug and Play
    PBULKOUT_SLOT BulkOutSlotTable;             // the single slot, allocated when the device is added
    BULKOUT_CANCEL_RECORD BulkOutCancelRecords; // the slot's cancel request
    LIST_ENTRY BulkOutFreeSlots;
    LIST_ENTRY BulkOutInFlight;
    LIST_ENTRY BulkOutCompleted;
    LIST_ENTRY BulkOutCancelRequests;
    LONG BulkOutInFlightCount; // never written: a single slot is tracked by its State
    LIST_ENTRY WriteContextFree;
    LIST_ENTRY WriteContextActive;
    UCHAR BulkOutPaused;      // written by the write thread and Plug and Play
    UCHAR BulkOutOutstanding; // written by the write thread

    // ---- Threads ----
    // Events are initialised at set-up; each is signalled by the side named in its wait and
    // cleared by the thread that waits on it. The wait tables are filled at set-up (the write
    // thread's last entry when the slot is allocated) and read only by their own thread.
    // Interrupt service thread
    PVOID ServiceWaitTable[VCOM_SERVICE_WAIT_OBJECTS];
    KEVENT ServiceExitEvent;
    KEVENT ServiceStopEvent;
    KEVENT ServiceStopAckEvent;
    KEVENT ReadDoneEvent;
    KEVENT WriteDoneEvent;
    KEVENT GeneralDoneEvent;
    KEVENT EventDoneEvent;
    KEVENT ServiceStartedEvent;
    KEVENT ServiceExitedEvent;
    HANDLE ServiceHandle;  // written by the service start and stop, dispatch thread
    PVOID ServiceThread;   // written by the service start and stop, dispatch thread
    UCHAR ServiceStopping; // written by the service start and stop, dispatch thread
    UCHAR ServiceStartOk;  // set by the service thread before ServiceStartedEvent, cleared by its starter
    // Dispatch thread
    KEVENT DispatchStartEvent;
    UCHAR DispatchStartOk; // set by the dispatch thread before DispatchStartEvent, cleared by its starter
    // Read thread
    PVOID ReadWaitTable[VCOM_READ_WAIT_OBJECTS];
    KEVENT ReadPrivateEvent;
    KEVENT ReadThreadStartedEvent;
    KEVENT ReadThreadStopEvent;
    KEVENT ReadThreadStoppedEvent;
    KEVENT NewReadEvent;
    KEVENT BulkInCompletedEvent;
    KEVENT ReadPurgeEvent;
    KEVENT ReadPurgeAckEvent;
    KEVENT DataReadyEvent;
    KEVENT TimedOutReadsEvent;
    KEVENT ReadSpareEvent;
    KEVENT ReadsDrainedEvent;
    HANDLE ReadThreadHandle;  // written by the thread start and stop, dispatch thread
    PVOID ReadThreadObject;   // written by the thread start and stop, dispatch thread
    UCHAR ReadThreadStarting; // written by the thread start and the read thread
    UCHAR ReadThreadStopping; // written by the thread stop, dispatch thread
    LONG SavedPriority;       // written by the read thread
    // Bulk-in thread, started and stopped by the read thread
    PVOID BulkInWaitTable[VCOM_BULKIN_WAIT_OBJECTS];
    KEVENT BulkInPrivateEvent;
    KEVENT BulkInStartedEvent;
    KEVENT BulkInStopEvent;
    KEVENT BulkInStoppedEvent;
    KEVENT BulkInSubmitEvent;
    KEVENT BulkInPurgeCancelEvent;
    KEVENT BulkInPurgeAckEvent;
    KEVENT BulkInFailureEvent;
    KEVENT BulkInPauseAckEvent;
    KEVENT BulkInResumeEvent;
    HANDLE BulkInThreadHandle;  // written by the read thread
    PVOID BulkInThreadObject;   // written by the read thread
    UCHAR BulkInThreadStarting; // written by the read and bulk-in threads
    // Write thread
    PVOID WriteWaitTable[VCOM_WRITE_WAIT_OBJECTS];
    KEVENT WritePrivateEvent;
    KEVENT WriteThreadStartedEvent;
    KEVENT WriteThreadStopEvent;
    KEVENT WriteThreadStoppedEvent;
    KEVENT NewWriteEvent;
    KEVENT TransferCancelEvent;
    KEVENT TimedOutWritesEvent;
    KEVENT WritePauseEvent;
    KEVENT WritePauseAckEvent;
    KEVENT WriteResumeEvent;
    KEVENT TimedOutUnqueuedWritesEvent;
    HANDLE WriteThreadHandle;  // written by the thread start and stop, dispatch thread
    PVOID WriteThreadObject;   // written by the thread start and stop, dispatch thread
    UCHAR WriteThreadStarting; // written by the thread start and the write thread
    UCHAR WriteThreadStopping; // written by the thread stop, dispatch thread

    // ---- Power ----
    // Written on the dispatch thread and in the power-up work unless noted.
    DEVICE_CAPABILITIES Capabilities;    // written by the capabilities query
    UCHAR Suspended;                     // atomic access only (VCOMDEV_Suspended)
    DEVICE_POWER_STATE DevicePowerState; // atomic access only (VCOMDEV_PowerState)
    USHORT WdmLevel;                     // written at device creation; read-only afterwards
    PIRP HeldSystemIrp;                  // the system power request held until its device request ends
    PVOID PowerContext;                  // context of the device power request asked for
    // Kept by the driver beside the fields above: the work item of the power-up sequence,
    // reserved with the device so that a wake never waits for memory, and the set to D0 it
    // finishes.
    PIO_WORKITEM PowerUpWorkItem; // allocated when the device is added; owned
    PIRP PowerUpIrp;

    // ---- Names ----
    // Written by device creation and the naming on the dispatch thread; read-only while open.
    UNICODE_STRING SymbolicLinkName;
    UNICODE_STRING DeviceName;
    UNICODE_STRING PortName;
    UNICODE_STRING InterfaceLinkName; // written by add device, cleared by removal
    ULONG DeviceType;                 // written by add device
    CHAR PortNameA[VCOM_PORT_NAME_A_CHARS + 1];
    UCHAR NamesCreated;
    UCHAR LinkCreated; // the \??\ link is this device's own (not another port's of the same name)

    // ---- Counters ----
    // The first three are indexed by completion kind 0, 1, 2; atomic add only.
    volatile LONG OutstandingCount;
    volatile LONG ReadCount;
    volatile LONG WriteCount;
    volatile LONG TimerRefs; // atomic add only: references held by armed node timers
    volatile LONG OpenCount; // atomic add only
} VCOM_DEVICE_EXTENSION, *PVCOM_DEVICE_EXTENSION;

inline PVCOM_DEVICE_EXTENSION VCOMDEV_Record(PDEVICE_OBJECT DeviceObject) {
    return static_cast<PVCOM_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}

// DeviceFlags is changed by the dispatch thread and, for the line-state bit, in a requester's
// context, and read by the data threads while they run: every access is atomic, so that no
// change is lost to another and every reader sees a whole value.
inline USHORT VCOMDEV_Flags(const VCOM_DEVICE_EXTENSION *Ext) {
    return __atomic_load_n(&Ext->DeviceFlags, __ATOMIC_SEQ_CST);
}
inline VOID VCOMDEV_SetFlags(PVCOM_DEVICE_EXTENSION Ext, USHORT Bits) {
    (void)__atomic_fetch_or(&Ext->DeviceFlags, Bits, __ATOMIC_SEQ_CST);
}
inline VOID VCOMDEV_ClearFlags(PVCOM_DEVICE_EXTENSION Ext, USHORT Bits) {
    (void)__atomic_fetch_and(&Ext->DeviceFlags, static_cast<USHORT>(~Bits), __ATOMIC_SEQ_CST);
}
inline VOID VCOMDEV_AssignFlags(PVCOM_DEVICE_EXTENSION Ext, USHORT Value) {
    __atomic_store_n(&Ext->DeviceFlags, Value, __ATOMIC_SEQ_CST);
}

// Suspended and DevicePowerState change on the dispatch thread and in the power-up work, and
// the data threads read them while they run.
inline UCHAR VCOMDEV_Suspended(const VCOM_DEVICE_EXTENSION *Ext) {
    return __atomic_load_n(&Ext->Suspended, __ATOMIC_SEQ_CST);
}
inline DEVICE_POWER_STATE VCOMDEV_PowerState(const VCOM_DEVICE_EXTENSION *Ext) {
    return __atomic_load_n(&Ext->DevicePowerState, __ATOMIC_SEQ_CST);
}

// Gone and PortOpen are set by Plug and Play and by open and close on the dispatch thread (Gone
// also by the data path) and read by the data threads and the requesters: atomic, as the flags.
inline UCHAR VCOMDEV_Gone(const VCOM_DEVICE_EXTENSION *Ext) {
    return __atomic_load_n(&Ext->Gone, __ATOMIC_SEQ_CST);
}
inline VOID VCOMDEV_SetGone(PVCOM_DEVICE_EXTENSION Ext, UCHAR Value) {
    __atomic_store_n(&Ext->Gone, Value, __ATOMIC_SEQ_CST);
}
inline UCHAR VCOMDEV_PortOpen(const VCOM_DEVICE_EXTENSION *Ext) {
    return __atomic_load_n(&Ext->PortOpen, __ATOMIC_SEQ_CST);
}
inline VOID VCOMDEV_SetPortOpen(PVCOM_DEVICE_EXTENSION Ext, UCHAR Value) {
    __atomic_store_n(&Ext->PortOpen, Value, __ATOMIC_SEQ_CST);
}

inline BOOLEAN VCOMDEV_IsRunning(const VCOM_DEVICE_EXTENSION *Ext) {
    return (VCOMDEV_Flags(Ext) & (DF_PRESENT | DF_STARTED)) == (DF_PRESENT | DF_STARTED);
}
