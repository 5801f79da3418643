// The operations of tallicom, by the module that provides them.
#pragma once

#include "usbcomm_device.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

// Driver entry and device add.
EVT_WDF_DRIVER_DEVICE_ADD UsbCommEvtDeviceAdd;
EVT_WDF_DRIVER_UNLOAD UsbCommEvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP UsbCommEvtDeviceCleanup;
NTSTATUS InitDeviceContext(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS PublishPort(PUSBCOMM_DEVICE_CONTEXT Context);

// Settings and request marking.
void ReadDeviceSettings(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS ReadPortName(PUSBCOMM_DEVICE_CONTEXT Context, PUNICODE_STRING Name);
NTSTATUS MarkRequestCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL Routine);
NTSTATUS UnmarkRequestIfMarked(WDFREQUEST Request);

// USB configuration and reception.
EVT_WDF_DEVICE_PREPARE_HARDWARE UsbCommEvtDevicePrepareHardware;
NTSTATUS CheckAcceptedDevice(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS StartReader(PUSBCOMM_DEVICE_CONTEXT Context);
void StopReader(PUSBCOMM_DEVICE_CONTEXT Context);
// Returns once no reset of the bulk IN pipe is queued or running (PASSIVE_LEVEL).
void WaitForPipeReset(PUSBCOMM_DEVICE_CONTEXT Context);
EVT_WDF_REQUEST_COMPLETION_ROUTINE BulkReadComplete;
EVT_WDF_USB_READERS_FAILED ReadersFailed;
EVT_WDF_USB_READER_COMPLETION_ROUTINE StoreReceivedChunk;
EVT_WDF_DPC RestartReader;

// Reads and writes.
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
EVT_WDF_REQUEST_CANCEL CancelRead;
EVT_WDF_REQUEST_COMPLETION_ROUTINE WriteComplete;

// Serial control requests and events.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL UsbCommEvtIoDeviceControl;
void NoteEvents(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events);
void CompleteWait(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Events);
EVT_WDF_REQUEST_CANCEL CancelWait;
// The wait request's output buffer is already checked; STATUS_PENDING when it became the wait.
NTSTATUS WaitOnMask(PUSBCOMM_DEVICE_CONTEXT Context, WDFREQUEST Request);
NTSTATUS PurgePort(PUSBCOMM_DEVICE_CONTEXT Context, ULONG Mask);

// Line state and connect detection.
NTSTATUS RunLineStateHook(PUSBCOMM_DEVICE_CONTEXT Context, PUSBCOMM_LINE_STATE_HOOK Hook);
void ChooseLineStateHooks(PUSBCOMM_DEVICE_CONTEXT Context);
// The emulated modem lines (under the device's lock).
void ResetConnectState(PUSBCOMM_DEVICE_CONTEXT Context);
void NoteConnectKeyword(PUSBCOMM_DEVICE_CONTEXT Context);
void ApplyConnectChange(PUSBCOMM_DEVICE_CONTEXT Context);
// The actions of IOCTL_SERIAL_SET_DTR and IOCTL_SERIAL_CLR_DTR.
NTSTATUS SerialSetDtr(PUSBCOMM_DEVICE_CONTEXT Context);
NTSTATUS SerialClearDtr(PUSBCOMM_DEVICE_CONTEXT Context);

// Open, close and power.
EVT_WDF_DEVICE_FILE_CREATE UsbCommEvtDeviceFileCreate;
EVT_WDF_FILE_CLEANUP UsbCommEvtFileCleanup;
EVT_WDF_FILE_CLOSE UsbCommEvtFileClose;
EVT_WDF_DEVICE_D0_ENTRY UsbCommEvtDeviceD0Entry;
EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART UsbCommEvtDeviceSelfManagedIoRestart;
EVT_WDF_DEVICE_D0_EXIT UsbCommEvtDeviceD0Exit;
EVT_WDF_DEVICE_RELEASE_HARDWARE UsbCommEvtDeviceReleaseHardware;
EVT_WDF_TIMER PollTimerFunc;
