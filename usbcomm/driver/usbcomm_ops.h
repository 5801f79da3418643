// The operations of tallicom, by the module that provides them, each with the IRQL it runs at and
// whether the device's lock is held when it runs.
//
// The device's lock is the framework's synchronization lock of device scope (taken at
// DISPATCH_LEVEL): queue callbacks, the serialized DPCs (read and write service) and the poll timer,
// and the request cancel callbacks run under it; WdfObjectAcquireLock takes the same lock.
// "Lock held" below: the caller holds it (a callback the framework serializes, or code called
// from one). "No lock": the caller must not hold it (the operation waits, sends to the bus or
// takes the lock itself).
#pragma once

#include "usbcomm_device.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

// Driver entry and device add: PASSIVE_LEVEL, no lock.
EVT_WDF_DRIVER_DEVICE_ADD UsbCommEvtDeviceAdd;
EVT_WDF_DRIVER_UNLOAD UsbCommEvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP UsbCommEvtDeviceCleanup;
NTSTATUS InitDeviceContext(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS PublishPort(PUSBCOMM_DEVICE_CONTEXT Context);

// Settings, read from the registry at device add: PASSIVE_LEVEL, no lock.
void ReadDeviceSettings(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS ReadPortName(PUSBCOMM_DEVICE_CONTEXT Context, PUNICODE_STRING Name);
// Request marking: DISPATCH_LEVEL, lock held (so the cancel callback cannot run in between).
NTSTATUS MarkRequestCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL Routine);
NTSTATUS UnmarkRequestIfMarked(WDFREQUEST Request);
// Unmarks a request taken out of the driver's own slot before it is completed. TRUE: the driver
// may complete it. FALSE: it is dealt with (its cancel callback completes it, or the unmarking's
// failure completed it here).
BOOLEAN ReclaimMarkedRequest(WDFREQUEST Request);
// Moves a request into the queue its service DPC takes it from and queues that DPC; a request the
// queue refuses is completed with the refusal, which is returned.
NTSTATUS ForwardForService(WDFREQUEST Request, WDFQUEUE Queue, WDFDPC Service);

// USB configuration: PASSIVE_LEVEL, no lock.
EVT_WDF_DEVICE_PREPARE_HARDWARE UsbCommEvtDevicePrepareHardware;
NTSTATUS CheckAcceptedDevice(PUSBCOMM_DEVICE_CONTEXT Context);
// Reception. Starting sends the first bulk read (or starts the continuous reader): at or below
// DISPATCH_LEVEL, no lock. Stopping waits for the outstanding read: PASSIVE_LEVEL, no lock.
NTSTATUS StartReader(PUSBCOMM_DEVICE_CONTEXT Context);
void StopReader(PUSBCOMM_DEVICE_CONTEXT Context);
// Returns once no reset of the bulk IN pipe is queued or running: PASSIVE_LEVEL, no lock.
void WaitForPipeReset(PUSBCOMM_DEVICE_CONTEXT Context);
// The bus's completions: at or below DISPATCH_LEVEL, no lock (storing bytes takes it).
EVT_WDF_REQUEST_COMPLETION_ROUTINE BulkReadComplete;
EVT_WDF_USB_READERS_FAILED ReadersFailed;
EVT_WDF_USB_READER_COMPLETION_ROUTINE StoreReceivedChunk;
// A DPC of its own, not serialized: DISPATCH_LEVEL, no lock (it sends the bulk read).
EVT_WDF_DPC RestartReader;

// Reads and writes. Queue callbacks, the two service DPCs, the read helpers and the cancel
// callback: DISPATCH_LEVEL, lock held. WriteComplete: at or below DISPATCH_LEVEL, no lock of its
// own (it may run inside a send or a cancellation made under the lock, so it never takes it).
EVT_WDF_IO_QUEUE_IO_READ UsbCommEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE UsbCommEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEFAULT UsbCommEvtIoDefault;
EVT_WDF_IO_QUEUE_IO_STOP UsbCommEvtIoStop;
EVT_WDF_IO_QUEUE_IO_RESUME UsbCommEvtIoResume;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE UsbCommEvtIoCanceledOnQueue;
EVT_WDF_DPC ServiceReads;
EVT_WDF_DPC ServiceWrites;
BOOLEAN CopyRingToRead(PUSBCOMM_DEVICE_CONTEXT Context);
BOOLEAN ReadCompletesAtOnce(PUSBCOMM_DEVICE_CONTEXT Context);
void SetReadDeadlines(PUSBCOMM_DEVICE_CONTEXT Context);
void CheckReadTimeout(PUSBCOMM_DEVICE_CONTEXT Context);
// Completes the current read with Status and the bytes it holds (they have left the ring) and
// empties the current-read slot; the read must be there.
void EndCurrentRead(PUSBCOMM_DEVICE_CONTEXT Context, NTSTATUS Status);
EVT_WDF_REQUEST_CANCEL CancelRead;
EVT_WDF_REQUEST_COMPLETION_ROUTINE WriteComplete;

// Serial control requests and events: DISPATCH_LEVEL, lock held.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL UsbCommEvtIoDeviceControl;
void NoteEvents(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events);
void CompleteWait(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events);
EVT_WDF_REQUEST_CANCEL CancelWait;
// The wait request's output buffer is already checked; STATUS_PENDING when it became the wait.
NTSTATUS WaitOnMask(PUSBCOMM_DEVICE_CONTEXT Context, WDFREQUEST Request);
NTSTATUS PurgePort(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Mask);

// Line state: a synchronous control transfer, PASSIVE_LEVEL, no lock.
NTSTATUS RunLineStateHook(PUSBCOMM_DEVICE_CONTEXT Context, PUSBCOMM_LINE_STATE_HOOK Hook);
void ChooseLineStateHooks(PUSBCOMM_DEVICE_CONTEXT Context);
// Connect detection.
// The emulated modem lines: DISPATCH_LEVEL, lock held.
void ResetConnectState(PUSBCOMM_DEVICE_CONTEXT Context);
void NoteConnectKeyword(PUSBCOMM_DEVICE_CONTEXT Context);
void ApplyConnectChange(PUSBCOMM_DEVICE_CONTEXT Context);
// The actions of IOCTL_SERIAL_SET_DTR and IOCTL_SERIAL_CLR_DTR: DISPATCH_LEVEL, lock held.
NTSTATUS SerialSetDtr(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS SerialClearDtr(PUSBCOMM_DEVICE_CONTEXT Context);

// Open, cleanup, close and power: PASSIVE_LEVEL, no lock (create and close are not serialized
// with the I/O callbacks; cleanup and the self-managed I/O restart take the lock themselves). The
// poll timer: DISPATCH_LEVEL, lock held.
EVT_WDF_DEVICE_FILE_CREATE UsbCommEvtDeviceFileCreate;
EVT_WDF_FILE_CLEANUP UsbCommEvtFileCleanup;
EVT_WDF_FILE_CLOSE UsbCommEvtFileClose;
EVT_WDF_DEVICE_D0_ENTRY UsbCommEvtDeviceD0Entry;
EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART UsbCommEvtDeviceSelfManagedIoRestart;
EVT_WDF_DEVICE_D0_EXIT UsbCommEvtDeviceD0Exit;
EVT_WDF_DEVICE_RELEASE_HARDWARE UsbCommEvtDeviceReleaseHardware;
EVT_WDF_TIMER PollTimerFunc;
