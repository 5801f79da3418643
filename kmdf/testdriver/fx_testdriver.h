// A small framework driver that exercises the framework: a parallel default queue, a manual
// queue, requests parked as cancelable, a DPC, a periodic timer, and (with a USB device) the
// continuous reader on the first bulk IN pipe. Every serialized callback checks that no other one
// of the same device runs at the same time. Fault switches make it break the framework's rules on
// purpose.
#pragma once

#include "wdf_api.h"

#define FXT_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_FXT_PING FXT_IOCTL(0)        /* completes at once */
#define IOCTL_FXT_PARK FXT_IOCTL(1)        /* kept, marked cancelable, until released or cancelled */
#define IOCTL_FXT_RELEASE FXT_IOCTL(2)     /* the DPC completes every parked request */
#define IOCTL_FXT_REGISTRY FXT_IOCTL(3)    /* opens the device key from the serialized callback */
#define IOCTL_FXT_SERVE_READS FXT_IOCTL(4) /* fills every read waiting in the manual queue with 'R' */

typedef enum _FXT_FAULT {
    FxtFaultNone = 0,
    FxtFaultDoubleCompletion,   /* PING completes twice */
    FxtFaultCompleteCancelable, /* PARK completes without unmarking */
    FxtCancelHandsOn,           /* not a fault: the cancel callback keeps the request (hands it
                                   on) and RELEASE completes it later */
    FxtFaultLeakAtRemoval,      /* PARK keeps the request, never completes it */
    FxtFaultPassiveAtDispatch,  /* the timer callback stops its timer with Wait */
    FxtFaultFailAdd,            /* device add fails after the device and its objects exist */
    FxtFaultFailD0Exit,         /* D0 exit returns a failure */
} FXT_FAULT;

typedef struct _FXT_STATS {
    volatile LONG Inside;   /* serialized callbacks running now */
    volatile LONG Overlaps; /* times one started while another ran */
    volatile LONG Serialized;
    volatile LONG Prepare, Release, D0Entry, D0Exit, IoStop, IoResume, CanceledOnQueue, Cancels, Completed;
    volatile LONG TimerTicks, DpcRuns, FileCreates, FileCloses, DeviceCleanups;
    volatile LONG LastD0ExitTarget;
    volatile LONG ReaderChunks, ReadersFailed;
    volatile LONG CanceledOnQueueStatus; /* WdfRequestGetStatus in the last EvtIoCanceledOnQueue */
    /* EvtIoStop by action, and how many of each had come when D0 exit and release-hardware ran. */
    volatile LONG IoStopSuspends, IoStopPurges;
    volatile LONG SuspendsAtD0Exit, PurgesAtD0Exit, PurgesAtRelease;
} FXT_STATS;

#define FXT_RECEIVE_CAPACITY (1 << 20)

typedef struct _FXT_GLOBALS {
    FXT_FAULT Fault;
    BOOLEAN UseUsb;
    BOOLEAN SelectSingle; /* select the configuration as a single interface (else every interface) */
    NTSTATUS SelectStatus;
    /* Handles of the last device, for tests that call the framework as the driver's passive code. */
    WDFDEVICE Device;
    WDFUSBDEVICE UsbDevice;
    WDFUSBPIPE BulkIn;
    WDFUSBPIPE BulkOut;
    WDFUSBPIPE SecondBulkIn;        /* a further bulk IN pipe, free for the test's own reads */
    WDFREQUEST volatile LastParked; /* the request PARK kept last */
    WDFREQUEST AddRequest;          /* created at device add with no target, so before the USB
                                       targets: free for the test's own sends */
    FXT_STATS Stats;
    UCHAR Received[FXT_RECEIVE_CAPACITY]; /* bytes from the continuous reader, in order */
    volatile LONG ReceivedCount;
    volatile LONG Devices; /* devices added; the n-th is \\Device\\FxTest<n>, link FXTEST<n> */
} FXT_GLOBALS;

extern FXT_GLOBALS g_Fxt;

NTSTATUS FxtDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
