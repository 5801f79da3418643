// The per-port state of tallicom and the records attached to its requests.
//
// Every port is one framework device object carrying a USBCOMM_DEVICE_CONTEXT; the framework
// zero-fills it and device add zeroes it again before filling it. Every request of the device
// carries a USBCOMM_REQUEST_CONTEXT, and the one bulk read request a USBCOMM_BULK_REQUEST_CONTEXT.
// All framework objects of a port are children of its device object.
#pragma once

#include "wdf_api.h"

#include "usbcomm_platform_gaps.h"

#include "usbcomm_events.h"
#include "usbcomm_ring.h"
#include "usbcomm_settings.h"

struct _USBCOMM_DEVICE_CONTEXT;

// A line-state hook; running an absent one counts as success.
typedef NTSTATUS (*PUSBCOMM_LINE_STATE_HOOK)(struct _USBCOMM_DEVICE_CONTEXT *Context);

typedef struct _USBCOMM_DEVICE_CONTEXT {
    WDFDEVICE Device;
    WDFTIMER PollTimer;
    WDFQUEUE ReadQueue;
    WDFQUEUE WriteQueue;
    ULONG EventHistory;
    WDFREQUEST WaitRequest;
    WDFDPC ReadDpc;
    WDFDPC WriteDpc;
    UNICODE_STRING DeviceName; // its text belongs to a framework string object

    // USB, filled when the hardware is prepared.
    WDFUSBDEVICE UsbDevice;
    WDFUSBINTERFACE UsbInterface;
    UCHAR InterfaceNumber;
    WDFMEMORY ConfigDescriptorMemory;
    UCHAR ConfiguredPipeCount;
    WDFUSBPIPE BulkOutPipe;
    WDFUSBPIPE BulkInPipe;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    WDFREQUEST BulkReadRequest;
    KEVENT ReaderIdleEvent; // signalled while the bulk read request is not outstanding

    BOOLEAN SerialCommWritten;
    BOOLEAN SerialCountTaken;

    // Changed only by atomic exchange: touched from callbacks that are not serialized.
    volatile LONG PortOpen;
    volatile LONG ReaderRunning;
    volatile LONG WriteBusy;

    // The read being filled.
    WDFREQUEST CurrentRead;
    PUCHAR ReadBuffer;
    ULONG ReadLength;
    ULONG ReadCopied;
    LARGE_INTEGER IntervalDeadline;
    LARGE_INTEGER TotalDeadline;
    // The total deadline is set once, when the read becomes current; the interval one again
    // whenever the read has taken bytes since (ReadCopiedAtDeadline).
    BOOLEAN ReadDeadlinesSet;
    ULONG ReadCopiedAtDeadline;
    WDFREQUEST CurrentWrite;
    // A write back from the bus, left by WriteComplete for the write DPC (which finishes it under
    // the device's lock); set by atomic exchange after its status and count.
    WDFREQUEST volatile FinishedWrite;
    NTSTATUS FinishedWriteStatus;
    ULONG_PTR FinishedWriteInformation;

    USBCOMM_RING RxRing;
    ULONG RxRingSize;
    WDFMEMORY RxRingMemory;
    volatile LONG ReadRestartPending; // bulk reading paused; restart when the ring drains

    // Emulated serial state, reset at open.
    ULONG BaudRate;
    SERIAL_CHARS Chars;
    SERIAL_STATUS CommStatus;
    SERIAL_HANDFLOW HandFlow;
    SERIAL_LINE_CONTROL LineControl;
    ULONG ModemStatus;
    SERIALPERF_STATS PerfStats; // zeroed at device add only
    SERIAL_TIMEOUTS Timeouts;
    ULONG WaitMask;
    BOOLEAN Connected;
    BOOLEAN ConnectChanged;

    // Settings from the device's hardware key.
    ULONG VendorRequestTimeout; // seconds, 0: none
    ULONG RxFifoBytes;
    BOOLEAN VendorRequestEnabled;
    BOOLEAN CdcLineStateEnabled;
    BOOLEAN ContinuousReadEnabled;
    PUSBCOMM_LINE_STATE_HOOK LineStateInit;
    PUSBCOMM_LINE_STATE_HOOK LineStateOpen;
    PUSBCOMM_LINE_STATE_HOOK LineStateClose;

    // Set while StopReader is taking bulk-request reception down, so that the completion
    // routine does not send the read again behind the cancellation.
    volatile LONG ReaderStopping;
    // Resumes paused bulk-request reception outside the device's lock: the read service runs
    // under it, and a read sent from there could complete at once into a routine that takes it.
    WDFDPC ReaderRestartDpc;
    // The kernel work item that resets a failed bulk IN pipe at PASSIVE_LEVEL (the reset waits),
    // set while one is queued or running; it frees itself.
    PIO_WORKITEM PipeResetWorkItem;
    KEVENT PipeResetIdleEvent; // signalled while no pipe reset is queued or running
    LONG PipeResetsQueued;     // under the device's lock, with the idle event
    // The outstanding bulk read is the first after a reset: if it fails too, reception pauses
    // until the next served read instead of resetting the pipe again at once. Touched only by the
    // sender and the completion of the one outstanding read.
    BOOLEAN ReadAfterPipeReset;
    // The SERIALCOMM value's name, kept by the context itself: the device's cleanup runs after
    // its child objects, the string holding DeviceName among them, are gone.
    WCHAR SerialCommValueName[NameBufferChars + 1];
} USBCOMM_DEVICE_CONTEXT, *PUSBCOMM_DEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(USBCOMM_DEVICE_CONTEXT, UsbCommGetDeviceContext)

// Flags bit: the driver has the request marked cancelable.
#define USBCOMM_REQUEST_MARKED 0x1

typedef struct _USBCOMM_REQUEST_CONTEXT {
    WDFDEVICE Device; // set before the request is marked, so that its cancel callback finds the port
    PFN_WDF_REQUEST_CANCEL CancelRoutine; // kept across suspend to re-arm the request
    ULONG Flags;
} USBCOMM_REQUEST_CONTEXT, *PUSBCOMM_REQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(USBCOMM_REQUEST_CONTEXT, UsbCommGetRequestContext)

typedef struct _USBCOMM_BULK_REQUEST_CONTEXT {
    WDFDEVICE Device;
    WDFMEMORY Memory; // the read buffer
} USBCOMM_BULK_REQUEST_CONTEXT, *PUSBCOMM_BULK_REQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(USBCOMM_BULK_REQUEST_CONTEXT, UsbCommGetBulkRequestContext)

// Pool tag of all the driver's memory: "Ucom" in memory order.
#define USBCOMM_POOL_TAG ((ULONG)'U' | ((ULONG)'c' << 8) | ((ULONG)'o' << 16) | ((ULONG)'m' << 24))
// Bytes of one bulk IN transfer in both receive modes.
#define USBCOMM_TRANSFER_BYTES 4096u

static_assert(USBCOMM_EV_RXCHAR == SERIAL_EV_RXCHAR && USBCOMM_EV_RXFLAG == SERIAL_EV_RXFLAG &&
                  USBCOMM_EV_TXEMPTY == SERIAL_EV_TXEMPTY && USBCOMM_EV_CTS == SERIAL_EV_CTS &&
                  USBCOMM_EV_DSR == SERIAL_EV_DSR && USBCOMM_EV_RLSD == SERIAL_EV_RLSD &&
                  USBCOMM_EV_RX80FULL == SERIAL_EV_RX80FULL,
              "the logic's event values are the serial port interface's");
