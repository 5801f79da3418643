// The single producer of the receive ring: every completed bulk IN transfer, in either receive
// mode, comes through here.
#include "usbcomm_ops.h"

#include "usbcomm_receive.h"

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
