// The two ways of receiving: the framework's continuous reader, or the driver's single bulk read
// request, which pauses while the receive ring is half full or more. StoreReceivedChunk is the
// single producer of the receive ring: every completed bulk IN transfer, in either receive mode,
// comes through it.
#include "usbcomm_ops.h"
#include "usbcomm_trace.h"

#include "usbcomm_receive.h"

namespace {

WDFIOTARGET BulkInTarget(PUSBCOMM_DEVICE_CONTEXT Context) {
    return WdfUsbTargetPipeGetIoTarget(Context->BulkInPipe);
}

// Reuse, format and set up the bulk read request; nothing is sent yet.
NTSTATUS PrepareBulkRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    NTSTATUS status = WdfRequestReuse(Context->BulkReadRequest, &reuse);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfRequestReuse of the bulk read", status);
        return status;
    }
    PUSBCOMM_BULK_REQUEST_CONTEXT bulkContext = UsbCommGetBulkRequestContext(Context->BulkReadRequest);
    status = WdfUsbTargetPipeFormatRequestForRead(Context->BulkInPipe, Context->BulkReadRequest,
                                                  bulkContext->Memory, NULL);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfUsbTargetPipeFormatRequestForRead", status);
        return status;
    }
    WdfRequestSetCompletionRoutine(Context->BulkReadRequest, BulkReadComplete, bulkContext);
    return STATUS_SUCCESS;
}

// Sends the prepared request. Returns FALSE when the framework refused it (then nothing is
// outstanding).
BOOLEAN SendBulkRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    if (!WdfRequestSend(Context->BulkReadRequest, BulkInTarget(Context), WDF_NO_SEND_OPTIONS)) {
        TraceFailure("WdfRequestSend of the bulk read", WdfRequestGetStatus(Context->BulkReadRequest));
        return FALSE;
    }
    // A stop that came while the request was on its way found nothing to cancel: cancel it here.
    // So also for a D0 exit (ReaderRunning cleared) whose target stop came first: the read would
    // wait in the stopped target, where nothing cancels it before the device goes.
    if (InterlockedCompareExchange(&Context->ReaderStopping, 1, 1) == 1 ||
        InterlockedCompareExchange(&Context->ReaderRunning, 1, 1) != 1) {
        WdfRequestCancelSentRequest(Context->BulkReadRequest);
    }
    return TRUE;
}

NTSTATUS ArmBulkRead(PUSBCOMM_DEVICE_CONTEXT Context) {
    NTSTATUS status = PrepareBulkRead(Context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeClearEvent(&Context->ReaderIdleEvent);
    if (!SendBulkRead(Context)) {
        KeSetEvent(&Context->ReaderIdleEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Pauses bulk-request reception until a read drains the ring or the port is opened again.
//
// The pause is recorded before the request is declared idle: once the event is set, close may
// return and the next open clear the pause before starting a new read, which a late mark would
// leave looking paused (a second restart would then send the outstanding request again). Both
// happen under the device's lock, where the read service looks at the pause, so a restart it
// decides on never finds the event still clear from this transfer.
void PauseBulkReading(PUSBCOMM_DEVICE_CONTEXT Context) {
    WdfObjectAcquireLock(Context->Device);
    InterlockedExchange(&Context->ReadRestartPending, 1);
    KeSetEvent(&Context->ReaderIdleEvent, IO_NO_INCREMENT, FALSE);
    WdfObjectReleaseLock(Context->Device);
}

// A transfer that failed on the bus (a stalled endpoint, a transaction error) leaves the pipe
// halted: sending the read again only fails again. The pipe is reset first, which waits for the
// bus and so runs at PASSIVE_LEVEL, in a work item.
//
// While the reset runs the read counts as outstanding (the idle event stays clear and no pause
// is recorded), so no other restart can fire and StopReader waits for the work item to finish.
void ResetPipeAndReadOn(PUSBCOMM_DEVICE_CONTEXT Context) {
    NTSTATUS status = WdfUsbTargetPipeResetSynchronously(Context->BulkInPipe, WDF_NO_HANDLE, NULL);
    if (!NT_SUCCESS(status)) {
        TraceFailure("WdfUsbTargetPipeResetSynchronously of the bulk IN pipe", status);
    }

    WdfObjectAcquireLock(Context->Device);
    BOOLEAN resume = NT_SUCCESS(status) && ReceptionBelowPauseLevel(&Context->RxRing) &&
                     InterlockedCompareExchange(&Context->ReaderRunning, 1, 1) == 1 &&
                     InterlockedCompareExchange(&Context->ReaderStopping, 0, 0) == 0;
    WdfObjectReleaseLock(Context->Device);

    // A close that comes after this look finds the read sent and cancels it (SendBulkRead); a
    // D0 exit waits for this routine before it stops the target, which cancels it. A pipe that
    // cannot be reset, a ring half full or a refused send pause as any other failure.
    if (!resume || !NT_SUCCESS(PrepareBulkRead(Context))) {
        PauseBulkReading(Context);
        return;
    }
    Context->ReadAfterPipeReset = TRUE;
    if (!SendBulkRead(Context)) {
        Context->ReadAfterPipeReset = FALSE;
        PauseBulkReading(Context);
    }
}

// The count of resets queued or running and the idle event change together under the device's
// lock: the read a reset sends may fail and queue the next reset before the first one has
// finished.
void CountPipeReset(PUSBCOMM_DEVICE_CONTEXT Context, LONG Change) {
    WdfObjectAcquireLock(Context->Device);
    Context->PipeResetsQueued += Change;
    if (Context->PipeResetsQueued == 0) {
        KeSetEvent(&Context->PipeResetIdleEvent, IO_NO_INCREMENT, FALSE);
    } else {
        KeClearEvent(&Context->PipeResetIdleEvent);
    }
    WdfObjectReleaseLock(Context->Device);
}

VOID NTAPI ResetBulkInPipe(PDEVICE_OBJECT DeviceObject, PVOID Parameter) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PUSBCOMM_DEVICE_CONTEXT context = (PUSBCOMM_DEVICE_CONTEXT)Parameter;
    IoFreeWorkItem(context->PipeResetWorkItem);
    context->PipeResetWorkItem = NULL;
    ResetPipeAndReadOn(context);
    // The last touch of the device: close and D0 exit wait for this, and the device may go then.
    CountPipeReset(context, -1);
}

// Called from the completion routine (up to DISPATCH_LEVEL). FALSE when reception is being taken
// down or no work item could be had: the caller pauses as before.
BOOLEAN QueueBulkInPipeReset(PUSBCOMM_DEVICE_CONTEXT Context) {
    // Counted before reception's state is looked at: a D0 exit that clears ReaderRunning and then
    // finds no reset counted knows that none will be queued behind it.
    CountPipeReset(Context, 1);
    PIO_WORKITEM item = NULL;
    if (InterlockedCompareExchange(&Context->ReaderRunning, 1, 1) == 1 &&
        InterlockedCompareExchange(&Context->ReaderStopping, 0, 0) == 0) {
        item = IoAllocateWorkItem(WdfDeviceWdmGetDeviceObject(Context->Device));
    }
    if (item == NULL) {
        CountPipeReset(Context, -1);
        return FALSE;
    }
    Context->PipeResetWorkItem = item;
    IoQueueWorkItem(item, ResetBulkInPipe, DelayedWorkQueue, Context);
    return TRUE;
}

} // namespace

void WaitForPipeReset(PUSBCOMM_DEVICE_CONTEXT Context) {
    KeWaitForSingleObject(&Context->PipeResetIdleEvent, Executive, KernelMode, FALSE, NULL);
    // The work item set the event under the device's lock: once the lock is free it is done with
    // the device.
    WdfObjectAcquireLock(Context->Device);
    WdfObjectReleaseLock(Context->Device);
}

void StoreReceivedChunk(WDFUSBPIPE Pipe, WDFMEMORY Buffer, size_t NumBytesTransferred, WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Pipe);
    PUSBCOMM_DEVICE_CONTEXT context = (PUSBCOMM_DEVICE_CONTEXT)Context;

    // Completion callbacks are not serialized by the framework; the ring and the serial state
    // are guarded by the device's lock.
    WdfObjectAcquireLock(context->Device);

    size_t bufferSize = 0;
    const uint8_t *data = (const uint8_t *)WdfMemoryGetBuffer(Buffer, &bufferSize);
    // Never read past the transfer buffer, whatever count the completion reports.
    ULONG length = (ULONG)(NumBytesTransferred < bufferSize ? NumBytesTransferred : bufferSize);

    USBCOMM_RX_OUTCOME outcome = StoreChunkInRing(&context->RxRing, data, length, context->Chars.EventChar);
    context->PerfStats.ReceivedCount += outcome.Stored;
    context->CommStatus.AmountInInQueue += outcome.Stored;
    // Dropped bytes raise no error event; they show only in the statistics.
    context->PerfStats.BufferOverrunErrorCount += outcome.Dropped;
    if (outcome.ConnectSeen) {
        NoteConnectKeyword(context);
    }
    NoteEvents(context, outcome.Events);

    WdfObjectReleaseLock(context->Device);

    // Also for an empty transfer: every pass of the read service re-examines the whole state.
    WdfDpcEnqueue(context->ReadDpc);
}

NTSTATUS StartReader(PUSBCOMM_DEVICE_CONTEXT Context) {
    NTSTATUS status =
        Context->ContinuousReadEnabled ? WdfIoTargetStart(BulkInTarget(Context)) : ArmBulkRead(Context);
    if (!NT_SUCCESS(status)) {
        TraceFailure("StartReader", status);
    }
    return status;
}

void StopReader(PUSBCOMM_DEVICE_CONTEXT Context) {
    if (Context->ContinuousReadEnabled) {
        // Cancels the pending reads and waits for them.
        WdfIoTargetStop(BulkInTarget(Context), WdfIoTargetCancelSentIo);
        return;
    }
    InterlockedExchange(&Context->ReaderStopping, 1);
    // A restart on its way is dropped, or has sent its read by the time this returns.
    WdfDpcCancel(Context->ReaderRestartDpc, TRUE);
    WdfRequestCancelSentRequest(Context->BulkReadRequest);
    // Signalled at once when no read is outstanding.
    KeWaitForSingleObject(&Context->ReaderIdleEvent, Executive, KernelMode, FALSE, NULL);
    // A pipe reset that declared reception idle is finishing: nothing of it runs after this.
    WaitForPipeReset(Context);
    InterlockedExchange(&Context->ReaderStopping, 0);
}

void BulkReadComplete(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                      WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Target);
    PUSBCOMM_BULK_REQUEST_CONTEXT bulkContext = (PUSBCOMM_BULK_REQUEST_CONTEXT)Context;
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(bulkContext->Device);

    NTSTATUS status = Params->IoStatus.Status;
    BOOLEAN afterReset = context->ReadAfterPipeReset;
    context->ReadAfterPipeReset = FALSE;
    if (status == STATUS_SUCCESS) {
        StoreReceivedChunk(context->BulkInPipe, bulkContext->Memory, Params->IoStatus.Information, context);

        // The ring is read under the device's lock; StoreReceivedChunk has released it.
        WdfObjectAcquireLock(context->Device);
        BOOLEAN keepReading = ReceptionBelowPauseLevel(&context->RxRing);
        WdfObjectReleaseLock(context->Device);

        if (keepReading && InterlockedCompareExchange(&context->ReaderStopping, 0, 0) == 0 &&
            NT_SUCCESS(PrepareBulkRead(context)) && SendBulkRead(context)) {
            return;
        }
    } else if (status != STATUS_CANCELLED && !afterReset && QueueBulkInPipeReset(context)) {
        // A failure on the bus, not a stop or a low-power transition (those cancel the read):
        // the work item resets the pipe and reads on.
        return;
    }
    // A cancelled transfer, a ring half full or more, a stop, a re-arm that failed, or a pipe
    // that fails again right after its reset (a device gone wrong is not reset in a loop).
    PauseBulkReading(context);
}

// Resumes bulk-request reception that paused, once a read has drained the ring below half full.
void RestartReader(WDFDPC Dpc) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext((WDFDEVICE)WdfDpcGetParentObject(Dpc));
    // A restart the framework refuses, one that meets a stop, or one while reception is stopped
    // (low power, removal: a stopped target keeps a read sent then until it starts again or the
    // device goes) stays pending for the next pass, instead of leaving reception stopped until
    // the port is opened again.
    if (InterlockedCompareExchange(&context->ReaderRunning, 1, 1) != 1 ||
        InterlockedCompareExchange(&context->ReaderStopping, 0, 0) != 0 ||
        !NT_SUCCESS(StartReader(context))) {
        InterlockedExchange(&context->ReadRestartPending, 1);
    }
}

BOOLEAN ReadersFailed(WDFUSBPIPE Pipe, NTSTATUS Status, USBD_STATUS UsbdStatus) {
    UNREFERENCED_PARAMETER(Pipe);
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(UsbdStatus);
    // The framework resets the pipe and restarts the readers.
    return TRUE;
}
