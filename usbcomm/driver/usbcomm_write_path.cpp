// Writes: queued in the write queue and sent one at a time, each as one bulk OUT transfer of its
// full length, with the port's write time-out as the send time-out.
//
// The write DPC sends under the device's lock, and a purge at removal cancels the write in flight
// under it too; the bus may complete the write inside either call. So WriteComplete takes no
// lock: it leaves the finished write for the write DPC, which does the bookkeeping under the lock
// and completes it. Only one write is ever in flight, so one slot holds it.
#include "usbcomm_ops.h"

#include "usbcomm_read_timeouts.h"

namespace {

// The bookkeeping of a write back from the bus (under the device's lock).
void FinishSentWrite(PUSBCOMM_DEVICE_CONTEXT Context, WDFREQUEST Request) {
    NTSTATUS status = Context->FinishedWriteStatus;
    ULONG_PTR sent = Context->FinishedWriteInformation;
    // An expired send time-out (the framework's STATUS_IO_TIMEOUT) is the port's write time-out:
    // STATUS_TIMEOUT with the bytes the bus reports sent, so the caller does not send them again.
    if (status == STATUS_IO_TIMEOUT) {
        status = STATUS_TIMEOUT;
    }
    if (status == STATUS_SUCCESS) {
        Context->PerfStats.TransmittedCount += (ULONG)sent;
    } else {
        Context->PerfStats.SerialOverrunErrorCount += (ULONG)sent;
    }
    Context->CurrentWrite = NULL;
    WdfRequestCompleteWithInformation(Request, status, sent);
    InterlockedExchange(&Context->WriteBusy, 0);
}

} // namespace

void UsbCommEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(WdfIoQueueGetDevice(Queue));
    context->CommStatus.AmountInOutQueue += (ULONG)Length;
    if (!NT_SUCCESS(ForwardForService(Request, context->WriteQueue, context->WriteDpc))) {
        context->CommStatus.AmountInOutQueue -= (ULONG)Length;
    }
}

// FlushFileBuffers: the flush waits in the write queue behind the writes that came before it and
// completes when the write service reaches it, that is once they are done. Other requests the
// queues have no callback for are refused as the framework refuses them.
void UsbCommEvtIoDefault(WDFQUEUE Queue, WDFREQUEST Request) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext(WdfIoQueueGetDevice(Queue));
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    if (parameters.Type != WdfRequestTypeFlushBuffers) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    (void)ForwardForService(Request, context->WriteQueue, context->WriteDpc);
}

void ServiceWrites(WDFDPC Dpc) {
    PUSBCOMM_DEVICE_CONTEXT context = UsbCommGetDeviceContext((WDFDEVICE)WdfDpcGetParentObject(Dpc));
    WDFREQUEST finished =
        (WDFREQUEST)InterlockedExchangePointer((PVOID volatile *)&context->FinishedWrite, NULL);
    if (finished != NULL) {
        FinishSentWrite(context, finished);
    }
    if (InterlockedExchange(&context->WriteBusy, 1) == 1) {
        return; // a write is in flight; its completion queues this DPC again
    }
    for (;;) {
        WDFREQUEST request = NULL;
        NTSTATUS retrieved = WdfIoQueueRetrieveNextRequest(context->WriteQueue, &request);
        if (!NT_SUCCESS(retrieved)) {
            InterlockedExchange(&context->WriteBusy, 0);
            // Empty only when nothing is queued: a paused queue (low power) still holds its writes.
            if (retrieved == STATUS_NO_MORE_ENTRIES) {
                NoteEvents(context, SERIAL_EV_TXEMPTY);
            }
            return;
        }
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        if (parameters.Type == WdfRequestTypeFlushBuffers) {
            WdfRequestComplete(request, STATUS_SUCCESS); // every write before it is done
            continue;
        }
        WDFMEMORY memory = NULL;
        NTSTATUS status = WdfRequestRetrieveInputMemory(request, &memory);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            continue;
        }
        size_t length = 0;
        PVOID buffer = WdfMemoryGetBuffer(memory, &length);
        context->CommStatus.AmountInOutQueue -= (ULONG)length;
        if (buffer == NULL) {
            WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
            continue;
        }
        if (length == 0) {
            WdfRequestComplete(request, STATUS_SUCCESS);
            continue;
        }
        status = WdfUsbTargetPipeFormatRequestForWrite(context->BulkOutPipe, request, memory, NULL);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            continue;
        }
        context->CurrentWrite = request;
        WdfRequestSetCompletionRoutine(request, WriteComplete, context);
        ULONG timeoutMs = WriteSendTimeoutMs(context->Timeouts.WriteTotalTimeoutMultiplier,
                                             context->Timeouts.WriteTotalTimeoutConstant, (ULONG)length);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        if (timeoutMs != 0) {
            WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
        }
        if (WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(context->BulkOutPipe),
                           timeoutMs != 0 ? &options : NULL)) {
            return; // WriteBusy stays 1 until the write is back
        }
        context->CurrentWrite = NULL;
        WdfRequestComplete(request, WdfRequestGetStatus(request));
    }
}

// May run inside the write DPC's send or a cancellation under the device's lock: takes no lock.
void WriteComplete(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                   WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    PUSBCOMM_DEVICE_CONTEXT context = (PUSBCOMM_DEVICE_CONTEXT)Context;
    context->FinishedWriteStatus = Params->IoStatus.Status;
    context->FinishedWriteInformation = Params->IoStatus.Information;
    (void)InterlockedExchangePointer((PVOID volatile *)&context->FinishedWrite, Request);
    WdfDpcEnqueue(context->WriteDpc);
}
