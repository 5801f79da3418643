// The per-device record of brevicom and the records that hang off it.
//
// Every device object carries one VCOM_DEVICE_EXTENSION. It is zero-filled when the device
// object is created and freed with it. Field groups keep the order in which the driver's
// modules were laid out, so a dump of the record reads top to bottom like the life of a port:
// stack links, USB identity, open state, completion lists, dispatch queue, pipes, settings,
// locks, flags, names, receive buffer, power, threads, counters.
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

// LinkMode values chosen by the USB configuration.
enum : UCHAR {
    VCOM_LINK_BULK_PAIR = 3,
    VCOM_LINK_NO_PIPES = 4,
    VCOM_LINK_UNUSABLE = 255,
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
struct _TRANSFER_NODE;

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

// Completion step of a transfer node.
typedef NTSTATUS (*PTRANSFER_NODE_DONE)(struct _TRANSFER_NODE *Node);

// One waiting read, write, flush or immediate character.
typedef struct _TRANSFER_NODE {
    LIST_ENTRY Link;
    PDEVICE_OBJECT DeviceObject;
    ULONG PurgeSeen;
    PUCHAR Data;
    ULONG TransferSize;
    PUCHAR Buffer;
    ULONG Length;
    ULONG Count;
    NTSTATUS Status;
    PTRANSFER_NODE_DONE OnDone;
    PIRP Irp;
    KTIMER Timer;
    KDPC TimerDpc;
    UCHAR TimedOut;
    ULONGLONG TimeoutMs;
    ULONG IntervalMs;
    UCHAR IntervalArmed;
    UCHAR Aborted;
    UCHAR FirstByteWait;
    struct _TRANSFER_NODE *Next;
    // Kept by the driver beside the fields above: whether the node's timer holds its remove-lock
    // reference now (armed, or expired and not yet handled), so that the timer routine and the
    // paths that cancel the timer give it back exactly once; and whether a write's bytes were
    // handed to the bus (its Information is then the bytes sent).
    UCHAR TimerRefHeld;
    UCHAR TransferStarted;
    // The driver's own record of the timer's arming, so that the timer routine decides without
    // asking the timer for its state: an expiry whose arming was given up (the request ended
    // first) keeps its reference until its routine has run, and the node is not armed again
    // before; a timer is re-armed only after it was cancelled before expiring.
    UCHAR ExpiryOwed;
    // A write whose request was cancelled while its bytes were on the bus: it ends as cancelled,
    // not as timed out.
    UCHAR CancelRequested;
    // The end of a read's total time-out on the driver's clock (VCOMSER_NowMs), which a re-armed
    // interval timer never outlasts; 0: none.
    ULONGLONG TotalDueMs;
} TRANSFER_NODE, *PTRANSFER_NODE;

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
    // Stack links
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT Self;
    IO_REMOVE_LOCK RemoveLock;
    PIO_REMOVE_LOCK RemoveLockRef;

    // USB identity
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    PUSBD_INTERFACE_INFORMATION InterfaceInfo[VCOM_MAX_INTERFACES];

    // Open state
    UCHAR PortOpen;

    // Read time-out fields
    UCHAR ReadTimeoutMode;
    UCHAR ReadIntervalOnly;
    UCHAR ReadFirstByteWait;

    // Completion lists, emptied by the interrupt service thread
    LIST_ENTRY ReadDoneList;
    LIST_ENTRY WriteDoneList;
    LIST_ENTRY GeneralDoneList;
    LIST_ENTRY EventDoneList;

    // Transfer node free lists
    LIST_ENTRY ReadNodeFreeList;
    LIST_ENTRY WriteNodeFreeList;

    // Dispatch queue
    LIST_ENTRY EntryFreeList;
    LIST_ENTRY PowerEntryFreeList; // set and query power requests never wait for memory
    DISPATCH_ENTRY PowerEntries[VCOM_POWER_ENTRIES];
    LIST_ENTRY DispatchQueue;
    PDISPATCH_ENTRY CurrentEntry;

    // Pipe selection
    USHORT BulkOutPacketSize;
    UCHAR BulkOutPipe;
    UCHAR BulkInPipe;
    UCHAR DataInterface;

    // Serial settings
    UCHAR DtrRts;
    ULONG ModemStatus;
    UCHAR LsrMstEscape;
    PSERIALPERF_STATS PerfStats;
    PSERIAL_COMMPROP CommProp;
    PSERIAL_STATUS CommStatus;
    PSERIAL_HANDFLOW HandFlow;
    PSERIAL_TIMEOUTS Timeouts;
    PSERIAL_CHARS SpecialChars;
    ULONG WaitMask;
    PIRP PendingWait;

    // Timed pauses: an event that nothing signals
    KEVENT SleepEvent;

    // Link mode
    UCHAR LinkMode;

    // Line coding and line state
    ULONG BaudRate;
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLengthCode;
    UCHAR LineCodingSet;
    UCHAR TxHolding;
    UCHAR RxHolding;
    USHORT EventState;

    // Locks
    KSPIN_LOCK QueueLock; // DispatchQueue, both entry free lists, CurrentEntry, GeneralDoneList, CleanupBusy
    KSPIN_LOCK ReadLock;  // receive side, ReadDoneList
    KSPIN_LOCK WriteLock; // send side, WriteDoneList
    KSPIN_LOCK EventLock; // wait mask, PendingWait, EventDoneList

    // Flags
    USHORT DeviceFlags;

    // Names
    UNICODE_STRING SymbolicLinkName;
    UNICODE_STRING DeviceName;
    UNICODE_STRING PortName;
    UNICODE_STRING InterfaceLinkName;
    ULONG DeviceType;
    CHAR PortNameA[VCOM_PORT_NAME_A_CHARS + 1];
    UCHAR NamesCreated;
    UCHAR LinkCreated; // the \??\ link is this device's own (not another port's of the same name)

    // Receive buffer and read side
    LONG RxSize;
    LONG RxHighWater;
    LONG RxAcceptLimit;
    volatile LONG PurgePending;
    PUCHAR RxRing;
    PUCHAR RxRead;
    PUCHAR RxWrite;
    UCHAR RxEmpty;
    volatile LONG ReadNodesInUse;
    volatile LONG ReadNodesAllocated;
    PTRANSFER_NODE ReadQueue;
    PTRANSFER_NODE CurrentRead;
    UCHAR ReadInProgress;
    volatile LONG ReadsAwaitingCompletion;
    LONG ReadBatchLimit;
    LONG ReadErrorCount;
    UCHAR ReadStopping;
    UCHAR RxEventsReported;

    // Write side
    volatile LONG WriteNodesInUse;
    volatile LONG WriteNodesAllocated;
    PTRANSFER_NODE WriteQueue;
    LONG WriteErrorCount;

    // Power
    DEVICE_CAPABILITIES Capabilities;
    UCHAR Suspended;
    DEVICE_POWER_STATE DevicePowerState;
    USHORT WdmLevel;
    PIRP HeldSystemIrp;
    PVOID PowerContext;
    // Kept by the driver beside the fields above: the work item of the power-up sequence,
    // reserved with the device so that a wake never waits for memory, and the set to D0 it
    // finishes.
    PIO_WORKITEM PowerUpWorkItem;
    PIRP PowerUpIrp;

    // Interrupt service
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

    // Thread events: dispatch thread
    KEVENT DispatchStartEvent;
    // read thread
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
    // bulk-in thread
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
    // write thread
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

    // Removal state
    UCHAR Gone;
    UCHAR SurpriseStopped;

    // Thread handles
    HANDLE ServiceHandle;
    PVOID ServiceThread;
    HANDLE ReadThreadHandle;
    PVOID ReadThreadObject;
    HANDLE BulkInThreadHandle;
    PVOID BulkInThreadObject;
    HANDLE WriteThreadHandle;
    PVOID WriteThreadObject;
    UCHAR ReadThreadStarting;
    UCHAR BulkInThreadStarting;
    UCHAR WriteThreadStarting;
    UCHAR ReadThreadStopping;
    UCHAR WriteThreadStopping;
    LONG SavedPriority;

    // Start flags
    UCHAR ServiceStopping;
    UCHAR ServiceStartOk;
    UCHAR DispatchStartOk;
    UCHAR ReadSideActive;

    // Transfer buffers and defaults
    PBULKIN_SLOT BulkInSlots;
    LONG BulkInSubmitIndex;
    LONG BulkInConsumeIndex;
    LONG BulkInDoneIndex;
    LIST_ENTRY BulkInDoneList;
    KSPIN_LOCK BulkInDoneLock;
    UCHAR BulkInPaused;
    UCHAR BulkInOutstanding;
    UCHAR ReadStopRequested;
    PBULKOUT_SLOT BulkOutSlotTable[1];
    BULKOUT_CANCEL_RECORD BulkOutCancelRecords[1];
    LIST_ENTRY BulkOutFreeSlots;
    LIST_ENTRY BulkOutInFlight;
    LIST_ENTRY BulkOutCompleted;
    LIST_ENTRY BulkOutCancelRequests;
    LONG BulkOutInFlightCount;
    LIST_ENTRY WriteContextFree;
    LIST_ENTRY WriteContextActive;
    UCHAR BulkOutPaused;
    UCHAR BulkOutOutstanding;
    VCOM_CREATION_DEFAULTS Defaults;
    ULONG MaxPacketSize;

    // Counters: the first three are indexed by completion kind 0, 1, 2; atomic add only
    volatile LONG OutstandingCount;
    volatile LONG ReadCount;
    volatile LONG WriteCount;
    volatile LONG TimerRefs;
    volatile LONG OpenCount;

    // Slot in the driver-wide slot table, -1 = none
    LONG SlotIndex;

    // Cleanup
    UCHAR CleanupBusy;

    // Vendor switch
    ULONG VendorEnabled;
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
