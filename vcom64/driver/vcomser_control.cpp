// IOCTL_SERIAL_* requests: the checks of serial/vcomser_control_rules in their order, then the
// setting, reply or hand-over of each code. The port is virtual: no request reaches the handset.
#include "kernel_api.h"

#include "vcomser_read.h"
#include "vcomser_write.h"
#include "vcomdev.h"
#include "vcomser.h"
#include "vcomser_control_rules.h"
#include "vcomser_records.h"

namespace {

constexpr ULONG kPurgeKnownBits =
    SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
constexpr LONGLONG kPurgeAckWait = 2000 * VCOM_MS;
// The modem status the virtual port always reports: CTS and DSR on.
constexpr ULONG kModemStatus = SERIAL_CTS_STATE | SERIAL_DSR_STATE;

NTSTATUS Finish(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    if (!NT_SUCCESS(Status)) {
        Information = 0;
    } else {
        // A set code reports its input's size; the I/O manager copies that much back into an
        // output buffer the caller gave, so never more than the caller's buffer holds.
        ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
        if (out != 0 && Information > out)
            Information = out;
    }
    VCOMDEV_Release(Ext, Irp, VCOM_KIND_GENERAL);
    return VCOMDEV_Complete(Irp, Status, Information);
}

ULONG ReadU32(const UCHAR *Buffer) {
    ULONG value;
    RtlCopyMemory(&value, Buffer, sizeof(value));
    return value;
}

VOID WriteU32(UCHAR *Buffer, ULONG Value) {
    RtlCopyMemory(Buffer, &Value, sizeof(Value));
}

// The bytes waiting in the ring, under ReadLock only while counting them.
VOID GetCommStatus(PVCOM_DEVICE_EXTENSION Ext, UCHAR *Buffer) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    ULONG inQueue = VCOMSER_DeviceRingFill(Ext);
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
    SERIAL_STATUS status;
    VCOMSER_TakeCommStatus(Ext->CommStatus, inQueue, VCOMSER_PendingWriteBytes(Ext),
                           VCOMSER_ImmediateWaiting(Ext), &status);
    RtlCopyMemory(Buffer, &status, sizeof(status));
}

// A new wait mask from the caller's context. At raised level the request cannot be completed here:
// it goes to the interrupt service thread, which completes it with success.
NTSTATUS SetWaitMask(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, const UCHAR *Buffer, BOOLEAN AtRaisedLevel) {
    Ext->WaitMask = ReadU32(Buffer);
    VCOMSER_WaitMaskChanged(Ext);
    if (!AtRaisedLevel)
        return STATUS_SUCCESS;
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    KIRQL irql = VCOMDEV_Lock(&Ext->EventLock);
    InsertTailList(&Ext->EventDoneList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->EventDoneEvent, IO_NO_INCREMENT, FALSE);
    VCOMDEV_Unlock(&Ext->EventLock, irql);
    return STATUS_PENDING;
}

// The settings and replies that need nothing but the record. *Information is the reply length.
NTSTATUS ApplySetting(PVCOM_DEVICE_EXTENSION Ext, ULONG Code, UCHAR *Buffer) {
    switch (Code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: {
        VCOM_LINE_CODING coding = VCOMSER_LineCodingOf(Ext);
        VCOMSER_SetBaudRate(&coding, ReadU32(Buffer));
        VCOMSER_KeepLineCoding(Ext, &coding);
        return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_LINE_CONTROL: {
        SERIAL_LINE_CONTROL control;
        RtlCopyMemory(&control, Buffer, sizeof(control));
        VCOM_LINE_CODING coding = VCOMSER_LineCodingOf(Ext);
        NTSTATUS status = VCOMSER_SetLineControl(&coding, &control);
        VCOMSER_KeepLineCoding(Ext, &coding);
        return status;
    }
    case IOCTL_SERIAL_SET_TIMEOUTS:
        RtlCopyMemory(Ext->Timeouts, Buffer, sizeof(SERIAL_TIMEOUTS));
        VCOMSER_ComputeReadMode(Ext);
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_TIMEOUTS:
        RtlCopyMemory(Buffer, Ext->Timeouts, sizeof(SERIAL_TIMEOUTS));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_DTR:
        Ext->DtrRts |= VCOM_LINE_DTR;
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_CLR_DTR:
        Ext->DtrRts &= static_cast<UCHAR>(~VCOM_LINE_DTR);
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_RTS:
        Ext->DtrRts |= VCOM_LINE_RTS;
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_CLR_RTS:
        Ext->DtrRts &= static_cast<UCHAR>(~VCOM_LINE_RTS);
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_RESET_DEVICE: {
        // The coding is forgotten even when the link is unusable.
        VCOM_LINE_CODING coding = VCOMSER_LineCodingOf(Ext);
        VCOMSER_ForgetLineCoding(&coding);
        VCOMSER_KeepLineCoding(Ext, &coding);
        return Ext->LinkMode == VCOM_LINK_UNUSABLE ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_WAIT_MASK:
        WriteU32(Buffer, Ext->WaitMask);
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_BAUD_RATE: {
        VCOM_LINE_CODING coding = VCOMSER_LineCodingOf(Ext);
        WriteU32(Buffer, VCOMSER_CurrentBaudRate(&coding));
        return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_LINE_CONTROL: {
        VCOM_LINE_CODING coding = VCOMSER_LineCodingOf(Ext);
        SERIAL_LINE_CONTROL control = VCOMSER_CurrentLineControl(&coding);
        RtlCopyMemory(Buffer, &control, sizeof(control));
        return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_CHARS:
        RtlCopyMemory(Buffer, Ext->SpecialChars, sizeof(SERIAL_CHARS));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_CHARS:
        RtlCopyMemory(Ext->SpecialChars, Buffer, sizeof(SERIAL_CHARS));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_HANDFLOW:
        RtlCopyMemory(Buffer, Ext->HandFlow, sizeof(SERIAL_HANDFLOW));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_HANDFLOW: {
        SERIAL_HANDFLOW handFlow;
        RtlCopyMemory(&handFlow, Buffer, sizeof(handFlow));
        return VCOMSER_SetHandFlow(Ext->HandFlow, &Ext->DtrRts, &handFlow);
    }
    case IOCTL_SERIAL_GET_COMMSTATUS:
        GetCommStatus(Ext, Buffer);
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_PROPERTIES:
        VCOMSER_BuildCommProp(Ext->CommProp, Ext->RxSize, Ext->LinkMode);
        RtlCopyMemory(Buffer, Ext->CommProp, sizeof(SERIAL_COMMPROP));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_XOFF:
        // Transmission acts as if the handset had sent XOFF: the write thread sends nothing more
        // until SET_XON.
        (void)InterlockedOr(reinterpret_cast<LONG volatile *>(&Ext->CommStatus->HoldReasons),
                            static_cast<LONG>(SERIAL_TX_WAITING_FOR_XON));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_XON:
        (void)InterlockedAnd(reinterpret_cast<LONG volatile *>(&Ext->CommStatus->HoldReasons),
                             ~static_cast<LONG>(SERIAL_TX_WAITING_FOR_XON));
        KeSetEvent(&Ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_DTRRTS:
        if (Buffer != NULL)
            WriteU32(Buffer, Ext->DtrRts & (VCOM_LINE_DTR | VCOM_LINE_RTS));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_LSRMST_INSERT:
        // Stored only: no escape sequence is ever inserted into received data.
        Ext->LsrMstEscape = Buffer[0];
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_STATS:
        RtlCopyMemory(Buffer, Ext->PerfStats, sizeof(SERIALPERF_STATS));
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_CLEAR_STATS:
        RtlZeroMemory(Ext->PerfStats, sizeof(SERIALPERF_STATS));
        return STATUS_SUCCESS;
    default:
        // Queue size, break on and off, the XOFF counter: accepted, nothing to do.
        return STATUS_SUCCESS;
    }
}

} // namespace

NTSTATUS VCOMSER_Control(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN AtRaisedLevel) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (!VCOMDEV_IsRunning(ext))
        return Finish(ext, Irp, STATUS_DELETE_PENDING, 0);

    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        return Finish(ext, Irp, VCOMSER_InternalControlStatus(code), 0);

    const VCOMSER_CODE_RULE *rule = VCOMSER_FindRule(code);
    if (rule == NULL)
        return Finish(ext, Irp, STATUS_NOT_SUPPORTED, 0);

    auto *buffer = static_cast<UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    if (code == IOCTL_SERIAL_WAIT_ON_MASK) {
        NTSTATUS status = VCOMSER_WaitOnMask(DeviceObject, buffer, Irp);
        if (status != STATUS_PENDING)
            return Finish(ext, Irp, status, 0);
        // Bytes already in the ring may answer the wait at once (once per read cycle), and so may
        // events raised since the mask was set.
        VCOMSER_ScanRingForEvents(ext, TRUE);
        VCOMSER_DeliverPendingEvents(ext);
        return STATUS_PENDING;
    }

    VCOMSER_REQUEST_SHAPE shape;
    shape.HasBuffer = buffer != NULL;
    shape.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    shape.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = VCOMSER_CheckRequest(rule, &shape, ext->LinkMode);
    if (!NT_SUCCESS(status))
        return Finish(ext, Irp, status, 0);

    switch (code) {
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        status = VCOMSER_ImmediateChar(DeviceObject, Irp);
        if (status == STATUS_PENDING)
            return STATUS_PENDING; // the write path owns it now
        return Finish(ext, Irp, status, Irp->IoStatus.Information);
    case IOCTL_SERIAL_SET_WAIT_MASK:
        status = SetWaitMask(ext, Irp, buffer, AtRaisedLevel);
        if (status == STATUS_PENDING)
            return STATUS_PENDING;
        return Finish(ext, Irp, status, rule->ReplyLength);
    case IOCTL_SERIAL_PURGE:
        return Finish(ext, Irp, VCOMSER_Purge(ext, Irp), 0);
    case IOCTL_SERIAL_GET_MODEMSTATUS:
        if (VCOMDEV_Flags(ext) & DF_LINE_STATE_UNREPORTED)
            VCOMSER_ReportLineState(DeviceObject, FALSE);
        WriteU32(buffer, kModemStatus);
        return Finish(ext, Irp, STATUS_SUCCESS, rule->ReplyLength);
    default:
        status = ApplySetting(ext, code, buffer);
        return Finish(ext, Irp, status, rule->ReplyLength);
    }
}

NTSTATUS VCOMSER_Purge(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const auto *buffer = static_cast<const UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    ULONG mask = 0;
    if (buffer != NULL && stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(ULONG))
        mask = ReadU32(buffer);
    if (mask == 0 || (mask & ~kPurgeKnownBits) != 0) {
        InterlockedExchange(&Ext->PurgePending, 0);
        return STATUS_INVALID_PARAMETER;
    }

    BOOLEAN rxAbort = (mask & SERIAL_PURGE_RXABORT) != 0;
    ULONG marks = 0;
    if (rxAbort) {
        KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
        marks = VCOMSER_MarkReadsForPurge(Ext);
        // Read in the same lock section as the marks: the read thread takes a read and marks it
        // in progress under this lock in one step.
        BOOLEAN inProgress = Ext->ReadInProgress != 0;
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        // The read thread lets go of the current read itself; never wait under the lock.
        if (inProgress && (marks & VCOM_PURGE_CURRENT_MARKED)) {
            KeClearEvent(&Ext->ReadPurgeAckEvent);
            KeSetEvent(&Ext->ReadPurgeEvent, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -kPurgeAckWait;
            KeWaitForSingleObject(&Ext->ReadPurgeAckEvent, Executive, KernelMode, FALSE, &timeout);
        }
        irql = VCOMDEV_Lock(&Ext->ReadLock);
        VCOMSER_RemovePurgedReads(Ext);
        BOOLEAN queueEmpty = Ext->ReadQueue == NULL;
        VCOMDEV_Unlock(&Ext->ReadLock, irql);
        if (queueEmpty)
            marks &= ~VCOM_PURGE_QUEUED_LEFT;
    }
    if (mask & SERIAL_PURGE_RXCLEAR)
        VCOMSER_EmptyRing(Ext);
    if (mask & SERIAL_PURGE_TXABORT)
        VCOMSER_AbortWrites(Ext);
    InterlockedExchange(&Ext->PurgePending, 0);
    // Reception from the handset goes on through a buffer-fill read.
    if (rxAbort && !(marks & VCOM_PURGE_QUEUED_LEFT) && VCOMDEV_IsRunning(Ext))
        (void)VCOMSER_QueueRead(Ext, NULL);
    // TXCLEAR: the port keeps no transmit buffer of its own; queued writes are requests.
    return STATUS_SUCCESS;
}
