// The continuous reader of a USB input pipe: a fixed set of reads kept pending while the pipe's
// I/O target is started, each completed transfer handed to the driver in the order the reads were
// sent, and, when reads fail, the driver asked whether to reset the pipe and start again.
#include "fx_internal.h"

#define FX_READER_DEFAULT_READS 2
#define FX_READER_MAX_READS 16

NTSTATUS FxUsbPipeResetForReader(FxUsbPipe *Pipe);

struct FxUsbReaderSlot {
    LIST_ENTRY Link;
    FxUsbReader *Reader;
    PIRP Irp;
    URB Urb;
    FxMemory *Memory;
    BOOLEAN Done;
    BOOLEAN InFlight;
    NTSTATUS Status;
    USBD_STATUS UsbdStatus;
    ULONG Length;
};

struct FxUsbReader {
    FxUsbPipe *Pipe;
    WDF_USB_CONTINUOUS_READER_CONFIG Config;
    KSPIN_LOCK Lock;
    LIST_ENTRY InFlight; /* in the order sent */
    LIST_ENTRY Idle;
    BOOLEAN Running;
    BOOLEAN Delivering;
    BOOLEAN Failed;
    NTSTATUS FailStatus;
    USBD_STATUS FailUsbdStatus;
    volatile LONG RecoveryQueued;
    /* recovery work items queued and not yet finished: a stop waits for them, since the last thing one does
       is queue the submit DPC, which must not outlive the reader */
    volatile LONG RecoveriesRunning;
    FxKernelDpc SubmitDpc;
    KEVENT Quiet; /* no read in flight and none being delivered */
    PIO_WORKITEM WorkItem;
    ULONG Count;
    FxUsbReaderSlot *Slots;
};

static VOID FxReaderUpdateQuietLocked(FxUsbReader *Reader) {
    if (IsListEmpty(&Reader->InFlight) && !Reader->Delivering) {
        KeSetEvent(&Reader->Quiet, IO_NO_INCREMENT, FALSE);
    } else {
        KeClearEvent(&Reader->Quiet);
    }
}

static VOID NTAPI FxReaderRecovery(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FxUsbReader *reader = (FxUsbReader *)Context;
    BOOLEAN restart = TRUE;
    if (reader->Config.EvtUsbTargetPipeReadersFailed != NULL) {
        restart = reader->Config.EvtUsbTargetPipeReadersFailed((WDFUSBPIPE)reader->Pipe, reader->FailStatus,
                                                               reader->FailUsbdStatus);
    }
    if (restart) {
        FxUsbPipeResetForReader(reader->Pipe);
    }
    KIRQL irql;
    KeAcquireSpinLock(&reader->Lock, &irql);
    BOOLEAN submit = FALSE;
    if (restart) {
        reader->Failed = FALSE;
        submit = reader->Running;
    }
    KeReleaseSpinLock(&reader->Lock, irql);
    FxWriteLong(&reader->RecoveryQueued, 0);
    if (submit) {
        FxKernelDpcQueue(&reader->SubmitDpc);
    }
    InterlockedDecrement(&reader->RecoveriesRunning);
}

// Hands completed reads to the driver in the order they were sent; one thread at a time.
static VOID FxReaderDrain(FxUsbReader *Reader) {
    KIRQL irql;
    KeAcquireSpinLock(&Reader->Lock, &irql);
    if (Reader->Delivering) {
        KeReleaseSpinLock(&Reader->Lock, irql);
        return;
    }
    Reader->Delivering = TRUE;
    KeClearEvent(&Reader->Quiet);
    for (;;) {
        if (IsListEmpty(&Reader->InFlight)) {
            break;
        }
        FxUsbReaderSlot *slot = CONTAINING_RECORD(Reader->InFlight.Flink, FxUsbReaderSlot, Link);
        if (!slot->Done) {
            break;
        }
        RemoveEntryList(&slot->Link);
        slot->InFlight = FALSE;
        BOOLEAN running = Reader->Running;
        KeReleaseSpinLock(&Reader->Lock, irql);
        BOOLEAN failed = FALSE;
        if (NT_SUCCESS(slot->Status)) {
            Reader->Config.EvtUsbTargetPipeReadComplete((WDFUSBPIPE)Reader->Pipe, (WDFMEMORY)slot->Memory,
                                                        slot->Length,
                                                        Reader->Config.EvtUsbTargetPipeReadCompleteContext);
        } else if (running && slot->Status != STATUS_CANCELLED) {
            failed = TRUE;
        } else if (running) {
            failed = TRUE; // cancelled by someone other than the reader's own stop
        }
        KeAcquireSpinLock(&Reader->Lock, &irql);
        if (failed && !Reader->Failed) {
            Reader->Failed = TRUE;
            Reader->FailStatus = slot->Status;
            Reader->FailUsbdStatus = slot->UsbdStatus;
        }
        InsertTailList(&Reader->Idle, &slot->Link);
    }
    Reader->Delivering = FALSE;
    BOOLEAN submit = Reader->Running && !Reader->Failed && !IsListEmpty(&Reader->Idle);
    BOOLEAN recover = Reader->Running && Reader->Failed && IsListEmpty(&Reader->InFlight) &&
                      FxReadLong(&Reader->RecoveryQueued) == 0 && Reader->WorkItem != NULL;
    if (recover) {
        FxWriteLong(&Reader->RecoveryQueued, 1);
        InterlockedIncrement(&Reader->RecoveriesRunning);
    }
    FxReaderUpdateQuietLocked(Reader);
    KeReleaseSpinLock(&Reader->Lock, irql);
    if (submit) {
        FxKernelDpcQueue(&Reader->SubmitDpc);
    }
    if (recover) {
        IoQueueWorkItem(Reader->WorkItem, FxReaderRecovery, DelayedWorkQueue, Reader);
    }
}

static NTSTATUS NTAPI FxReaderCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FxUsbReaderSlot *slot = (FxUsbReaderSlot *)Context;
    FxUsbReader *reader = slot->Reader;
    KIRQL irql;
    KeAcquireSpinLock(&reader->Lock, &irql);
    slot->Status = Irp->IoStatus.Status;
    slot->UsbdStatus = slot->Urb.UrbHeader.Status;
    slot->Length = slot->Urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    slot->Done = TRUE;
    KeReleaseSpinLock(&reader->Lock, irql);
    FxReaderDrain(reader);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID NTAPI FxReaderSubmitDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    FxUsbReader *reader = (FxUsbReader *)Context;
    FxUsbPipe *pipe = reader->Pipe;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&reader->Lock, &irql);
        if (!reader->Running || reader->Failed || IsListEmpty(&reader->Idle)) {
            FxReaderUpdateQuietLocked(reader);
            KeReleaseSpinLock(&reader->Lock, irql);
            return;
        }
        FxUsbReaderSlot *slot = CONTAINING_RECORD(RemoveHeadList(&reader->Idle), FxUsbReaderSlot, Link);
        // The IRP is made ready before the slot shows as in flight: a stop cancels what it finds in
        // flight, and a cancel must never meet an IRP that is being reinitialised.
        PIRP irp = slot->Irp;
        IoReuseIrp(irp, STATUS_SUCCESS);
        RtlZeroMemory(&slot->Urb, sizeof(slot->Urb));
        UsbBuildInterruptOrBulkTransferRequest(
            &slot->Urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe->Handle,
            (PUCHAR)slot->Memory->Buffer + reader->Config.HeaderLength, NULL,
            (ULONG)reader->Config.TransferLength, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &slot->Urb;
        IoSetCompletionRoutine(irp, FxReaderCompletion, slot, TRUE, TRUE, TRUE);
        InsertTailList(&reader->InFlight, &slot->Link);
        slot->InFlight = TRUE;
        slot->Done = FALSE;
        KeClearEvent(&reader->Quiet);
        KeReleaseSpinLock(&reader->Lock, irql);
        IoCallDriver(pipe->Target.TargetDevice, irp);
    }
}

VOID FxUsbReaderStart(FxUsbReader *Reader) {
    KIRQL irql;
    KeAcquireSpinLock(&Reader->Lock, &irql);
    Reader->Running = TRUE;
    Reader->Failed = FALSE;
    KeReleaseSpinLock(&Reader->Lock, irql);
    FxKernelDpcQueue(&Reader->SubmitDpc);
}

VOID FxUsbReaderStop(FxUsbReader *Reader, BOOLEAN Wait) {
    KIRQL irql;
    KeAcquireSpinLock(&Reader->Lock, &irql);
    Reader->Running = FALSE;
    KeReleaseSpinLock(&Reader->Lock, irql);
    for (;;) {
        // The slots own their IRPs for the reader's whole life, so cancelling one that has just
        // come back only marks it; reuse clears the mark.
        PIRP pending[FX_READER_MAX_READS];
        ULONG n = 0;
        KeAcquireSpinLock(&Reader->Lock, &irql);
        for (PLIST_ENTRY e = Reader->InFlight.Flink; e != &Reader->InFlight; e = e->Flink) {
            FxUsbReaderSlot *slot = CONTAINING_RECORD(e, FxUsbReaderSlot, Link);
            if (!slot->Done) {
                pending[n++] = slot->Irp;
            }
        }
        KeReleaseSpinLock(&Reader->Lock, irql);
        for (ULONG i = 0; i < n; i++) {
            IoCancelIrp(pending[i]);
        }
        if (!Wait) {
            return;
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -100000; // 10 ms: a read submitted during the pass is cancelled on the next
        if (KeWaitForSingleObject(&Reader->Quiet, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
            KeAcquireSpinLock(&Reader->Lock, &irql);
            BOOLEAN quiet = IsListEmpty(&Reader->InFlight) && !Reader->Delivering;
            KeReleaseSpinLock(&Reader->Lock, irql);
            if (quiet) {
                break;
            }
        }
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    while (FxReadLong(&Reader->RecoveriesRunning) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

VOID FxUsbReaderDispose(FxUsbReader *Reader) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        FxUsbReaderStop(Reader, TRUE);
        FxKernelDpcRemove(&Reader->SubmitDpc);
        FxKernelDpcFlush();
    }
    for (ULONG i = 0; i < Reader->Count; i++) {
        FxUsbReaderSlot *slot = &Reader->Slots[i];
        if (slot->Irp != NULL) {
            IoFreeIrp(slot->Irp);
        }
        if (slot->Memory != NULL) {
            FxObjectDeleteInternal(&slot->Memory->Obj);
        }
    }
    if (Reader->WorkItem != NULL) {
        IoFreeWorkItem(Reader->WorkItem);
    }
    FxFree(Reader->Slots);
    FxFree(Reader);
}

extern "C" NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe,
                                                           PWDF_USB_CONTINUOUS_READER_CONFIG Config) {
    FxUsbPipe *pipe =
        (FxUsbPipe *)FxObjectFromHandle(Pipe, FxTypeUsbPipe, "WdfUsbTargetPipeConfigContinuousReader");
    if (pipe == NULL || Config == NULL || Config->Size != sizeof(WDF_USB_CONTINUOUS_READER_CONFIG) ||
        Config->EvtUsbTargetPipeReadComplete == NULL || Config->TransferLength == 0) {
        FxVerifierReport(FxRuleInvalidParameter,
                         "WdfUsbTargetPipeConfigContinuousReader: bad pipe or config");
        return STATUS_INVALID_PARAMETER;
    }
    if ((pipe->Info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == 0 ||
        (pipe->Info.PipeType != WdfUsbPipeTypeBulk && pipe->Info.PipeType != WdfUsbPipeTypeInterrupt)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (pipe->Target.Reader != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!pipe->NoMaxPacketCheck && pipe->Info.MaximumPacketSize != 0 &&
        Config->TransferLength % pipe->Info.MaximumPacketSize != 0) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    FxUsbReader *reader = (FxUsbReader *)FxAllocate(sizeof(FxUsbReader));
    if (reader == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    reader->Pipe = pipe;
    reader->Config = *Config;
    KeInitializeSpinLock(&reader->Lock);
    InitializeListHead(&reader->InFlight);
    InitializeListHead(&reader->Idle);
    FxKernelDpcInitialize(&reader->SubmitDpc, FxReaderSubmitDpc, reader);
    KeInitializeEvent(&reader->Quiet, NotificationEvent, TRUE);
    ULONG count = Config->NumPendingReads == 0 ? FX_READER_DEFAULT_READS : Config->NumPendingReads;
    if (count > FX_READER_MAX_READS) {
        count = FX_READER_MAX_READS;
    }
    reader->Slots = (FxUsbReaderSlot *)FxAllocate(sizeof(FxUsbReaderSlot) * count);
    FxDevice *device = pipe->Target.Obj.Device;
    reader->WorkItem = device != NULL ? IoAllocateWorkItem(device->DeviceObject) : NULL;
    if (reader->Slots == NULL || reader->WorkItem == NULL) {
        reader->Count = 0;
        FxUsbReaderDispose(reader);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    reader->Count = count;
    SIZE_T size = Config->HeaderLength + Config->TransferLength + Config->TrailerLength;
    FxDriver *driver = pipe->Target.Obj.Driver;
    for (ULONG i = 0; i < count; i++) {
        FxUsbReaderSlot *slot = &reader->Slots[i];
        slot->Reader = reader;
        slot->Irp = IoAllocateIrp(pipe->Target.TargetDevice->StackSize, FALSE);
        FxMemory *memory = (FxMemory *)FxObjectAllocate(FxTypeMemory, sizeof(FxMemory), driver);
        if (memory != NULL) {
            memory->Obj.FrameworkOwned = TRUE;
            memory->PoolTag = FxDriverPoolTag(driver);
            memory->Buffer = ExAllocatePoolWithTag(NonPagedPool, size, memory->PoolTag);
            memory->Size = size;
            memory->OwnsBuffer = TRUE;
            memory->Obj.Dispose = FxMemoryDisposeHook;
            slot->Memory = memory;
        }
        if (slot->Irp == NULL || memory == NULL || memory->Buffer == NULL ||
            !NT_SUCCESS(FxObjectCommit(&memory->Obj, Config->BufferAttributes, NULL, FALSE))) {
            FxUsbReaderDispose(reader);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InsertTailList(&reader->Idle, &slot->Link);
    }
    pipe->Target.Reader = reader;
    return STATUS_SUCCESS;
}
