// The simulated USB device as the bus driver sees it: descriptors, endpoints with their queues and
// faults, the control requests seen, and the URBs pending on it.
//
// Plain records and operations over the platform's USB structures and the kernel interfaces a
// real bus driver may use (pool, spin locks, IRPs and their cancel routines), so that the same code
// can serve inside a real bus-driver image. One spin lock guards a device; requests are never
// completed under it. Transfers that succeed complete asynchronously: they move to a ready list
// and a completion pass completes them at DISPATCH_LEVEL, as a host controller's DPC does. The
// platform runs a DPC on whichever thread the processor is on, with no thread switch of its own,
// so the pass runs at once on the thread that made the change (a submission, bytes sent or taken)
// when that thread is below DISPATCH_LEVEL, raised to it for the pass; from DISPATCH_LEVEL, and
// for a timed bus, the device's DPC runs it. A timer brings back transfers of a slow device when due.
// SIMUSB_NOTIFY tells an observer (a byte-stream bridge) after every such pass that the device's
// queues may have changed.
#ifndef USBBUS_SIM_DEVICE_H
#define USBBUS_SIM_DEVICE_H

#include "usb_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIMUSB_MAX_ENDPOINTS 32 /* 16 numbers x 2 directions; index 0 is the default control pipe */
#define SIMUSB_MAX_INTERFACES 32
#define SIMUSB_MAX_CONTROL_REPLIES 8
#define SIMUSB_MAX_CONTROL_REPLY_BYTES 64
#define SIMUSB_MAX_SCRIPTED 8
#define SIMUSB_MAX_SCRIPTED_BYTES 256
#define SIMUSB_CONTROL_LOG 512
#define SIMUSB_CONTROL_DATA_BYTES 16

/* What a data endpoint does (see usbsim::DataMode). */
typedef enum _SIMUSB_DATA_MODE {
    SimUsbModeRecord = 0,
    SimUsbModeLoopback = 1,
    SimUsbModeSink = 2,
    SimUsbModeSource = 3,
} SIMUSB_DATA_MODE;

typedef enum _SIMUSB_FAULT_KIND {
    SimUsbFaultNone = 0,
    SimUsbFaultFail = 1, /* transfers fail with the given status */
    SimUsbFaultHang = 2, /* transfers never complete until cancelled */
    /* IN transfers take the bytes the device sends without ending (whole packets and no short one,
       so the buffer is not full yet); a cancellation ends one with the bytes it took, and one
       still waiting when the fault is cleared ends with them as a success */
    SimUsbFaultHold = 3,
} SIMUSB_FAULT_KIND;

typedef struct _SIMUSB_FAULT {
    SIMUSB_FAULT_KIND Kind;
    USBD_STATUS UsbdStatus;
    NTSTATUS NtStatus;
    ULONG Remaining; /* transfers still to fail; 0: until cleared */
} SIMUSB_FAULT;

/* A block of bytes in an endpoint queue; Length 0 marks a zero-length packet. */
typedef struct _SIMUSB_CHUNK {
    LIST_ENTRY Link;
    ULONG Length;
    ULONG Offset; /* bytes already taken from the front */
    UCHAR Data[1];
} SIMUSB_CHUNK;

typedef struct _SIMUSB_ENDPOINT_STATS {
    ULONGLONG Bytes;         /* bytes moved by completed transfers */
    ULONG Transfers;         /* completed transfers, any status */
    ULONG ZeroLengthPackets; /* zero-length transfers moved */
    ULONG Failed;            /* transfers completed with an error other than cancellation */
    ULONG Cancelled;         /* transfers cancelled (IoCancelIrp, abort, reset, removal) */
    ULONG Resets;            /* reset-pipe requests */
    ULONG Aborts;            /* abort-pipe requests */
    ULONG Pending;           /* transfers waiting now */
    ULONG Queued;            /* bytes waiting in the endpoint queue now */
} SIMUSB_ENDPOINT_STATS;

typedef struct _SIMUSB_ENDPOINT {
    UCHAR Address; /* 0 for the default control pipe */
    UCHAR Type;    /* USB_ENDPOINT_TYPE_* */
    USHORT MaxPacketSize;
    UCHAR Interval;
    UCHAR InterfaceNumber;
    BOOLEAN Open;   /* a pipe of the current configuration */
    BOOLEAN Halted; /* stalled until reset or clear-feature */
    SIMUSB_FAULT Fault;
    SIMUSB_DATA_MODE Mode;
    UCHAR LoopTo;       /* index of the IN endpoint that loopback and scripted replies feed */
    ULONG SourceNext;   /* source mode: the next pattern byte counter */
    LIST_ENTRY Pending; /* IRPs of transfers waiting on this endpoint, in order */
    LIST_ENTRY Queue;   /* IN: bytes to serve; OUT: bytes received, not yet taken */
    SIMUSB_ENDPOINT_STATS Stats;
} SIMUSB_ENDPOINT;

typedef struct _SIMUSB_CONTROL_RECORD {
    UCHAR RequestType; /* bmRequestType */
    UCHAR Request;     /* bRequest */
    USHORT Value;
    USHORT Index;
    USHORT Length; /* wLength */
    USBD_STATUS Result;
    UCHAR DataLength; /* bytes of an OUT data stage kept in Data */
    UCHAR Data[SIMUSB_CONTROL_DATA_BYTES];
} SIMUSB_CONTROL_RECORD;

typedef struct _SIMUSB_CONTROL_REPLY {
    UCHAR Request;
    UCHAR Length;
    UCHAR Data[SIMUSB_MAX_CONTROL_REPLY_BYTES];
} SIMUSB_CONTROL_REPLY;

typedef struct _SIMUSB_SCRIPTED {
    USHORT MatchLength;
    USHORT ReplyLength;
    UCHAR Match[SIMUSB_MAX_SCRIPTED_BYTES];
    UCHAR Reply[SIMUSB_MAX_SCRIPTED_BYTES];
} SIMUSB_SCRIPTED;

/* Everything that describes a device; SimUsbCreate copies it. */
typedef struct _SIMUSB_DEVICE_CONFIG {
    const UCHAR *DeviceDescriptor; /* 18 bytes */
    const UCHAR *ConfigDescriptor;
    ULONG ConfigLength;
    const UCHAR *Strings[4]; /* string descriptors 0..3 (0: language list); NULL: none */
    ULONG StringLengths[4];
    SIMUSB_DATA_MODE Mode;
    ULONG ControlReplyCount;
    const SIMUSB_CONTROL_REPLY *ControlReplies;
    ULONG ScriptedCount;
    const SIMUSB_SCRIPTED *Scripted;
} SIMUSB_DEVICE_CONFIG;

typedef void (*SIMUSB_NOTIFY)(PVOID Context);

typedef struct _SIMUSB_DEVICE {
    KSPIN_LOCK Lock;
    UCHAR DeviceDescriptor[18];
    PUCHAR Config;
    ULONG ConfigLength;
    PUCHAR Strings[4];
    ULONG StringLengths[4];
    BOOLEAN Present; /* FALSE once unplugged: everything fails as the device is gone */
    BOOLEAN Configured;
    UCHAR ConfigurationValue;
    BOOLEAN RemoteWakeup;
    UCHAR AlternateSetting[SIMUSB_MAX_INTERFACES];
    UCHAR ConfigurationHandle; /* its address is the configuration handle */
    UCHAR InterfaceHandles[SIMUSB_MAX_INTERFACES];
    SIMUSB_ENDPOINT Endpoints[SIMUSB_MAX_ENDPOINTS];
    /* control requests seen, oldest first, in a ring */
    SIMUSB_CONTROL_RECORD ControlLog[SIMUSB_CONTROL_LOG];
    ULONG ControlLogStart;
    ULONG ControlLogCount;
    ULONG ControlLogDropped;
    SIMUSB_FAULT ControlFault;
    LONG ControlFaultRequest; /* bRequest the control fault applies to; -1: every class and vendor request */
    ULONG ControlReplyCount;
    SIMUSB_CONTROL_REPLY ControlReplies[SIMUSB_MAX_CONTROL_REPLIES];
    ULONG ScriptedCount;
    SIMUSB_SCRIPTED Scripted[SIMUSB_MAX_SCRIPTED];
    ULONG DelayMs;  /* slow device: no transfer completes sooner than this after submission */
    ULONG OutLimit; /* OUT endpoints take no new transfer while this many bytes wait (0: no limit) */
    ULONG FrameNumber;
    LIST_ENTRY Ready; /* IRPs finished, to be completed outside the lock */
    /* Timed mode (SimUsbSetTiming): bulk transfers take the bus's packet slots one after another
       and complete LatencyUs after their last packet; until then they wait on Paced, in order. */
    UCHAR TimedSpeed; /* 0: untimed, 1: full speed, 2: high speed */
    ULONG LatencyUs;
    ULONGLONG BusFreeSlot; /* the bus's next free packet slot, counted in slots from interrupt time 0 */
    LIST_ENTRY Paced;
    KDPC CompletionDpc;
    KTIMER DelayTimer;
    /* One completion pass at a time, wherever it runs (the DPC, or a caller below DISPATCH_LEVEL
       raised to it): a kick while one runs makes it look again, so transfers complete in order. */
    BOOLEAN Completing;
    BOOLEAN CompleteAgain;
    BOOLEAN PassWaiter; /* SimUsbDestroy waits on PassDone for the running pass */
    KEVENT PassDone;
    SIMUSB_NOTIFY Notify;
    PVOID NotifyContext;
    PDEVICE_OBJECT Pdo; /* the bus's PDO for the device while it exists */
} SIMUSB_DEVICE, *PSIMUSB_DEVICE;

/* Creation and teardown. SimUsbDestroy needs every transfer finished (SimUsbSetPresent(FALSE)
   first); it stops the timer and waits for the completion DPC. */
NTSTATUS SimUsbCreate(const SIMUSB_DEVICE_CONFIG *Config, PSIMUSB_DEVICE *Device);
void SimUsbDestroy(PSIMUSB_DEVICE Device);
void SimUsbSetNotify(PSIMUSB_DEVICE Device, SIMUSB_NOTIFY Notify, PVOID Context);

/* The bus side: one IOCTL_INTERNAL_USB_* request on the device's PDO. Returns STATUS_PENDING when
   the request waits (it is then completed later), otherwise the status it was completed with. */
NTSTATUS SimUsbInternalDeviceControl(PSIMUSB_DEVICE Device, PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* Completes the finished requests (call outside any lock) and returns how many; *NextDueMs (when
   given) receives the milliseconds until a delayed transfer falls due, or 0xFFFFFFFF. The
   completion DPC runs this; tests may call it to drive the device by hand. */
ULONG SimUsbRunCompletions(PSIMUSB_DEVICE Device, ULONG *NextDueMs);

/* Unplugging: every pending transfer fails and new ones are refused. */
void SimUsbSetPresent(PSIMUSB_DEVICE Device, BOOLEAN Present);

/* The device side, for tests and tools. Endpoint addresses: 0 picks the first bulk endpoint of the
   direction asked for (the direction bit alone, 0x80, the first bulk IN). */
NTSTATUS SimUsbSendIn(PSIMUSB_DEVICE Device, UCHAR Endpoint, const UCHAR *Data, ULONG Length);
/* Takes up to Capacity received bytes from an OUT endpoint; *Zlps counts the zero-length packets
   passed on the way (a zero-length packet is only passed once the bytes before it are taken). */
ULONG SimUsbTakeOut(PSIMUSB_DEVICE Device, UCHAR Endpoint, PUCHAR Buffer, ULONG Capacity, ULONG *Zlps);
ULONG SimUsbTakeControls(PSIMUSB_DEVICE Device, SIMUSB_CONTROL_RECORD *Records, ULONG Capacity);
NTSTATUS SimUsbSetFault(PSIMUSB_DEVICE Device, UCHAR Endpoint, SIMUSB_FAULT_KIND Kind, USBD_STATUS UsbdStatus,
                        NTSTATUS NtStatus, ULONG Count);
NTSTATUS SimUsbStall(PSIMUSB_DEVICE Device, UCHAR Endpoint);
void SimUsbSetControlFault(PSIMUSB_DEVICE Device, SIMUSB_FAULT_KIND Kind, LONG Request, ULONG Count);
void SimUsbClearFaults(PSIMUSB_DEVICE Device);
void SimUsbSetDelay(PSIMUSB_DEVICE Device, ULONG DelayMs);
/* Speed 0 ends the timed mode; 1 paces bulk transfers as full speed does (1 ms frames, 64-byte
   packets), 2 as high speed (125 us microframes, 512-byte packets). */
void SimUsbSetTiming(PSIMUSB_DEVICE Device, UCHAR Speed, ULONG LatencyUs);
void SimUsbSetOutLimit(PSIMUSB_DEVICE Device, ULONG Bytes);
NTSTATUS SimUsbSetMode(PSIMUSB_DEVICE Device, UCHAR Endpoint, SIMUSB_DATA_MODE Mode);
NTSTATUS SimUsbEndpointStats(PSIMUSB_DEVICE Device, UCHAR Endpoint, SIMUSB_ENDPOINT_STATS *Stats);
/* The endpoint address that 0 or 0x80 stands for, or 0xFF when there is none. */
UCHAR SimUsbResolveEndpoint(PSIMUSB_DEVICE Device, UCHAR Endpoint);

/* The platform's status for a USBD status, as the bus reports it beside the URB's. */
NTSTATUS SimUsbNtStatusFor(USBD_STATUS Status);

#ifdef __cplusplus
}
#endif

#endif /* USBBUS_SIM_DEVICE_H */
