// The simulated device: creation, endpoint queues, faults and the service that finishes waiting
// transfers. URB decoding lives in urb_handler.cpp; both share sim_internal.h.
#include "sim_internal.h"

#include "usbbus/bus_pacing.h"

namespace {

void CopyBytes(PUCHAR to, const UCHAR *from, ULONG length) {
    if (length != 0) {
        RtlCopyMemory(to, from, length);
    }
}

// Builds the endpoint table from every endpoint descriptor of every alternate setting.
void LearnEndpoints(PSIMUSB_DEVICE dev) {
    for (ULONG i = 0; i < SIMUSB_MAX_ENDPOINTS; i++) {
        SIMUSB_ENDPOINT *ep = &dev->Endpoints[i];
        RtlZeroMemory(ep, sizeof *ep);
        ep->Address = 0xFF;
        ep->LoopTo = 0xFF;
        InitializeListHead(&ep->Pending);
        InitializeListHead(&ep->Queue);
    }
    SIMUSB_ENDPOINT *control = &dev->Endpoints[0];
    control->Address = 0;
    control->Type = USB_ENDPOINT_TYPE_CONTROL;
    control->MaxPacketSize = dev->DeviceDescriptor[7];
    control->Open = TRUE;

    ULONG length = UsbDescConfigLength(dev->Config, dev->ConfigLength);
    ULONG offset = UsbDescFindInterface(dev->Config, length, 0, -1, -1, -1, -1, -1);
    while (offset < length) {
        ULONG endpoints[SIMUSB_MAX_ENDPOINTS];
        ULONG declared = 0;
        ULONG found = UsbDescInterfaceEndpoints(dev->Config, length, offset, endpoints, SIMUSB_MAX_ENDPOINTS,
                                                &declared);
        UCHAR number = dev->Config[offset + 2];
        for (ULONG i = 0; i < found; i++) {
            const USB_ENDPOINT_DESCRIPTOR *d = (const USB_ENDPOINT_DESCRIPTOR *)(dev->Config + endpoints[i]);
            UCHAR address = d->bEndpointAddress;
            if ((address & 0x0F) == 0) {
                continue;
            }
            SIMUSB_ENDPOINT *ep = &dev->Endpoints[SimUsbEndpointIndex(address)];
            if (ep->Address == 0xFF) {
                ep->Address = address;
                ep->Type = d->bmAttributes & USB_ENDPOINT_TYPE_MASK;
                ep->MaxPacketSize = d->wMaxPacketSize & 0x7FF;
                ep->Interval = d->bInterval;
                ep->InterfaceNumber = number;
            }
        }
        offset = UsbDescFindInterface(dev->Config, length, offset + dev->Config[offset], -1, -1, -1, -1, -1);
    }
    // Loopback and scripted replies feed the first bulk IN endpoint of the OUT endpoint's interface
    // (or of the device).
    UCHAR firstIn = SimUsbResolveEndpointLocked(dev, 0x80);
    for (ULONG i = 1; i < 16; i++) {
        SIMUSB_ENDPOINT *out = &dev->Endpoints[i];
        if (out->Address == 0xFF) {
            continue;
        }
        for (ULONG j = 17; j < SIMUSB_MAX_ENDPOINTS; j++) {
            SIMUSB_ENDPOINT *in = &dev->Endpoints[j];
            if (in->Address != 0xFF && in->Type == USB_ENDPOINT_TYPE_BULK &&
                in->InterfaceNumber == out->InterfaceNumber) {
                out->LoopTo = (UCHAR)j;
                break;
            }
        }
        if (out->LoopTo == 0xFF && firstIn != 0xFF) {
            out->LoopTo = SimUsbEndpointIndex(firstIn);
        }
    }
}

PUCHAR CopyToPool(const UCHAR *data, ULONG length) {
    if (data == nullptr || length == 0) {
        return nullptr;
    }
    PUCHAR copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, SIMUSB_TAG);
    if (copy != nullptr) {
        CopyBytes(copy, data, length);
    }
    return copy;
}

void FreeQueue(LIST_ENTRY *queue) {
    while (!IsListEmpty(queue)) {
        LIST_ENTRY *entry = RemoveHeadList(queue);
        ExFreePoolWithTag(CONTAINING_RECORD(entry, SIMUSB_CHUNK, Link), SIMUSB_TAG);
    }
}

ULONG NowMs() {
    return (ULONG)(KeQueryInterruptTime() / 10000);
}

// The time a delayed transfer falls due. The clock is read in whole milliseconds, rounded down; the start is
// rounded up, so that a transfer never completes before its full delay has passed. A transfer without a
// delay is due at once.
ULONG DueMs(ULONG delayMs) {
    if (delayMs == 0) {
        return NowMs();
    }
    return (ULONG)((KeQueryInterruptTime() + 9999) / 10000) + delayMs;
}

// True when the transfer's delay has not yet passed; *wait gets the smallest remaining delay.
bool NotYetDue(PIRP irp, ULONG now, ULONG *wait) {
    ULONG due = SimUsbIrpDue(irp);
    LONG left = (LONG)(due - now);
    if (left > 0) {
        if ((ULONG)left < *wait) {
            *wait = (ULONG)left;
        }
        return true;
    }
    return false;
}

bool CanFillIn(const SIMUSB_ENDPOINT *ep) {
    return ep->Mode == SimUsbModeSource || !IsListEmpty(&ep->Queue);
}

bool CanAcceptOut(PSIMUSB_DEVICE dev, const SIMUSB_ENDPOINT *ep) {
    if (dev->OutLimit == 0) {
        return true;
    }
    if (ep->Mode == SimUsbModeRecord) {
        return ep->Stats.Queued < dev->OutLimit;
    }
    if (ep->Mode == SimUsbModeLoopback && ep->LoopTo != 0xFF) {
        return dev->Endpoints[ep->LoopTo].Stats.Queued < dev->OutLimit;
    }
    return true;
}

// Fills an IN transfer from the endpoint's queue or source pattern (CanFillIn said there is
// something to give).
bool FillIn(SIMUSB_ENDPOINT *ep, PIRP irp, struct _URB_BULK_OR_INTERRUPT_TRANSFER *urb) {
    PUCHAR buffer = SimUsbTransferBuffer(irp, urb->TransferBuffer, urb->TransferBufferMDL);
    ULONG want = urb->TransferBufferLength;
    ULONG moved = 0;
    if (ep->Mode == SimUsbModeSource) {
        for (; moved < want; moved++) {
            buffer[moved] = (UCHAR)(ep->SourceNext++ % 251);
        }
    } else {
        if (IsListEmpty(&ep->Queue)) {
            return false;
        }
        SIMUSB_CHUNK *head = CONTAINING_RECORD(ep->Queue.Flink, SIMUSB_CHUNK, Link);
        if (head->Length == 0) {
            // A zero-length packet from the device ends this transfer empty.
            RemoveEntryList(&head->Link);
            ExFreePoolWithTag(head, SIMUSB_TAG);
        } else {
            while (moved < want && !IsListEmpty(&ep->Queue)) {
                SIMUSB_CHUNK *chunk = CONTAINING_RECORD(ep->Queue.Flink, SIMUSB_CHUNK, Link);
                if (chunk->Length == 0) {
                    break;
                }
                ULONG take = chunk->Length - chunk->Offset;
                if (take > want - moved) {
                    take = want - moved;
                }
                CopyBytes(buffer + moved, chunk->Data + chunk->Offset, take);
                moved += take;
                chunk->Offset += take;
                ep->Stats.Queued -= take;
                if (chunk->Offset == chunk->Length) {
                    RemoveEntryList(&chunk->Link);
                    ExFreePoolWithTag(chunk, SIMUSB_TAG);
                }
            }
        }
    }
    urb->TransferBufferLength = moved;
    if (moved < want && (urb->TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
        // A short packet the client did not allow for: the bytes are delivered, the transfer fails.
        urb->Hdr.Status = USBD_STATUS_ERROR_SHORT_TRANSFER;
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    } else {
        urb->Hdr.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    irp->IoStatus.Information = 0;
    return true;
}

// Applies scripted replies to what an OUT transfer carried.
void RunScripts(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *out, const UCHAR *data, ULONG length) {
    if (out->LoopTo == 0xFF) {
        return;
    }
    for (ULONG i = 0; i < dev->ScriptedCount; i++) {
        const SIMUSB_SCRIPTED *rule = &dev->Scripted[i];
        if (rule->MatchLength <= length &&
            RtlCompareMemory(data, rule->Match, rule->MatchLength) == rule->MatchLength) {
            SimUsbAppendLocked(&dev->Endpoints[out->LoopTo], rule->Reply, rule->ReplyLength);
        }
    }
}

// Takes an OUT transfer's bytes into the device (CanAcceptOut said it has room: while its queue is
// at the limit the host keeps sending and the device keeps refusing). False: no memory.
bool AcceptOut(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, PIRP irp,
               struct _URB_BULK_OR_INTERRUPT_TRANSFER *urb) {
    const UCHAR *data = SimUsbTransferBuffer(irp, urb->TransferBuffer, urb->TransferBufferMDL);
    ULONG length = urb->TransferBufferLength;
    switch (ep->Mode) {
    case SimUsbModeSink:
    case SimUsbModeSource:
        break;
    case SimUsbModeLoopback:
        if (ep->LoopTo != 0xFF) {
            if (!SimUsbAppendLocked(&dev->Endpoints[ep->LoopTo], data, length)) {
                return false;
            }
        }
        break;
    case SimUsbModeRecord:
    default:
        if (!SimUsbAppendLocked(ep, data, length)) {
            return false;
        }
        break;
    }
    RunScripts(dev, ep, data, length);
    urb->Hdr.Status = USBD_STATUS_SUCCESS;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return true;
}

} // namespace

// ---- shared with urb_handler.cpp ------------------------------------------------------------

PUCHAR SimUsbTransferBuffer(PIRP irp, PVOID buffer, PMDL mdl) {
    (void)irp;
    if (buffer != nullptr) {
        return (PUCHAR)buffer;
    }
    if (mdl != nullptr) {
        return (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    }
    return nullptr;
}

bool SimUsbAppendLocked(SIMUSB_ENDPOINT *ep, const UCHAR *data, ULONG length) {
    SIMUSB_CHUNK *chunk =
        (SIMUSB_CHUNK *)ExAllocatePoolWithTag(NonPagedPool, sizeof(SIMUSB_CHUNK) + length, SIMUSB_TAG);
    if (chunk == nullptr) {
        return false;
    }
    chunk->Length = length;
    chunk->Offset = 0;
    CopyBytes(chunk->Data, data, length);
    InsertTailList(&ep->Queue, &chunk->Link);
    ep->Stats.Queued += length;
    return true;
}

void SimUsbFinishLocked(PSIMUSB_DEVICE dev, PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
    PURB urb = SimUsbIrpUrb(irp);
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    InsertTailList(&dev->Ready, &irp->Tail.Overlay.ListEntry);
}

void SimUsbCountFinished(SIMUSB_ENDPOINT *ep, PIRP irp) {
    PURB urb = SimUsbIrpUrb(irp);
    ep->Stats.Transfers++;
    if (irp->IoStatus.Status == STATUS_CANCELLED) {
        ep->Stats.Cancelled++;
    } else if (!NT_SUCCESS(irp->IoStatus.Status)) {
        ep->Stats.Failed++;
    }
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        ep->Stats.Bytes += moved;
        if (moved == 0 && NT_SUCCESS(irp->IoStatus.Status)) {
            ep->Stats.ZeroLengthPackets++;
        }
    }
}

// ---- Timed mode ----

// Paced instants closer than this are waited for in the completion DPC rather than by a timer.
static const ULONGLONG kPacedStallNs = 250000;

static ULONGLONG NowNs() {
    return KeQueryInterruptTime() * 100;
}

// The transfer's bytes went in the bus's next free packet slots (a zero-length packet takes one);
// it completes the completion latency after its last packet. The bus is shared by the device's
// endpoints, so the instants grow in the order transfers are served and Paced stays in order.
static void PaceLocked(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, PIRP irp, ULONG moved) {
    usbsim::BusFrameShape shape =
        usbsim::bus_frame_shape(dev->TimedSpeed == 1 ? usbsim::BusSpeed::Full : usbsim::BusSpeed::High);
    ULONG packet = ep->MaxPacketSize < shape.packet_bytes && ep->MaxPacketSize != 0 ? ep->MaxPacketSize
                                                                                    : shape.packet_bytes;
    ULONGLONG packets = moved == 0 ? 1 : (moved + packet - 1) / packet;
    ULONGLONG frame = shape.frame_ns;
    ULONGLONG slots = shape.packets_per_frame;
    // Slots are counted as whole numbers, so that a transfer submitted at a slot's boundary takes
    // that slot; only the instant reported is rounded, down to whole nanoseconds.
    ULONGLONG now_slot = (NowNs() * slots + frame - 1) / frame; // next slot boundary at or after now
    ULONGLONG first_slot = now_slot > dev->BusFreeSlot ? now_slot : dev->BusFreeSlot;
    dev->BusFreeSlot = first_slot + packets;
    ULONGLONG end = dev->BusFreeSlot * frame / slots;
    irp->Tail.Overlay.DriverContext[2] = (PVOID)(ULONG_PTR)(end + (ULONGLONG)dev->LatencyUs * 1000);
    InsertTailList(&dev->Paced, &irp->Tail.Overlay.ListEntry);
}

// Moves the paced transfers whose instant has come to the ready list; the nanoseconds until the
// next one's instant, or 0 when none waits.
static ULONGLONG ReleasePacedLocked(PSIMUSB_DEVICE dev, bool all) {
    ULONGLONG now = NowNs();
    while (!IsListEmpty(&dev->Paced)) {
        PIRP irp = CONTAINING_RECORD(dev->Paced.Flink, IRP, Tail.Overlay.ListEntry);
        ULONGLONG due = (ULONGLONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[2];
        if (!all && due > now) {
            return due - now;
        }
        InsertTailList(&dev->Ready, RemoveHeadList(&dev->Paced));
    }
    return 0;
}

// Takes a waiting transfer off its endpoint for completion; false when its cancel routine owns it.
static bool ClaimLocked(PIRP irp) {
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        return false;
    }
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    return true;
}

void SimUsbFlushEndpointLocked(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, NTSTATUS status, USBD_STATUS usbd) {
    LIST_ENTRY *entry = ep->Pending.Flink;
    while (entry != &ep->Pending) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (!ClaimLocked(irp)) {
            continue;
        }
        ep->Stats.Pending--;
        PURB urb = SimUsbIrpUrb(irp);
        if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
        SimUsbFinishLocked(dev, irp, status, usbd);
        SimUsbCountFinished(ep, irp);
    }
}

void SimUsbServiceLocked(PSIMUSB_DEVICE dev, ULONG *nextDue) {
    ULONG now = NowMs();
    ULONG wait = 0xFFFFFFFF;
    for (ULONG i = 0; i < SIMUSB_MAX_ENDPOINTS; i++) {
        SIMUSB_ENDPOINT *ep = &dev->Endpoints[i];
        LIST_ENTRY *entry = ep->Pending.Flink;
        while (entry != &ep->Pending) {
            PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            LIST_ENTRY *next = entry->Flink;
            // A request whose cancel routine is on the way is left to it (ClaimLocked says so).
            if (!dev->Present) {
                if (ClaimLocked(irp)) {
                    ep->Stats.Pending--;
                    PURB gone = SimUsbIrpUrb(irp);
                    if (gone != nullptr &&
                        gone->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                        gone->UrbBulkOrInterruptTransfer.TransferBufferLength = 0; // nothing moved
                    }
                    SimUsbFinishLocked(dev, irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
                    SimUsbCountFinished(ep, irp);
                }
                entry = next;
                continue;
            }
            PURB urb = SimUsbIrpUrb(irp);
            if (i == 0) {
                // Control requests were decided when submitted; they wait only for a hang or a delay.
                if (SimUsbIrpHung(irp)) {
                    entry = next;
                    continue;
                }
                if (NotYetDue(irp, now, &wait)) {
                    entry = next;
                    continue;
                }
                if (ClaimLocked(irp)) {
                    ep->Stats.Pending--;
                    InsertTailList(&dev->Ready, &irp->Tail.Overlay.ListEntry);
                    SimUsbCountFinished(ep, irp);
                }
                entry = next;
                continue;
            }
            // Data transfers are served strictly in order: the first one that must wait holds
            // the ones behind it.
            if (ep->Halted) {
                if (ClaimLocked(irp)) {
                    ep->Stats.Pending--;
                    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                    SimUsbFinishLocked(dev, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
                    SimUsbCountFinished(ep, irp);
                }
                entry = next;
                continue;
            }
            if (SimUsbIrpHeld(irp)) {
                // It took its bytes under the hold fault: it ends with them once the fault is gone.
                if (ep->Fault.Kind == SimUsbFaultHold || !ClaimLocked(irp)) {
                    break;
                }
                ep->Stats.Pending--;
                InsertTailList(&dev->Ready, &irp->Tail.Overlay.ListEntry);
                SimUsbCountFinished(ep, irp);
                entry = next;
                continue;
            }
            if (ep->Fault.Kind == SimUsbFaultHold && USB_ENDPOINT_DIRECTION_IN(ep->Address) != 0) {
                if (CanFillIn(ep) && FillIn(ep, irp, &urb->UrbBulkOrInterruptTransfer)) {
                    SimUsbIrpSetHeld(irp);
                }
                break;
            }
            if (ep->Fault.Kind == SimUsbFaultHang) {
                break;
            }
            if (NotYetDue(irp, now, &wait)) {
                break;
            }
            if (ep->Fault.Kind == SimUsbFaultFail) {
                if (ClaimLocked(irp)) {
                    ep->Stats.Pending--;
                    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                    SimUsbFinishLocked(dev, irp, ep->Fault.NtStatus, ep->Fault.UsbdStatus);
                    SimUsbCountFinished(ep, irp);
                    if (ep->Fault.Remaining != 0 && --ep->Fault.Remaining == 0) {
                        ep->Fault.Kind = SimUsbFaultNone;
                    }
                }
                entry = next;
                continue;
            }
            struct _URB_BULK_OR_INTERRUPT_TRANSFER *transfer = &urb->UrbBulkOrInterruptTransfer;
            bool in = USB_ENDPOINT_DIRECTION_IN(ep->Address) != 0;
            if (in ? !CanFillIn(ep) : !CanAcceptOut(dev, ep)) {
                break;
            }
            // Claim it before any byte moves, so that a cancel arriving now cannot lose bytes.
            if (!ClaimLocked(irp)) {
                entry = next;
                continue;
            }
            ep->Stats.Pending--;
            bool done = in ? FillIn(ep, irp, transfer) : AcceptOut(dev, ep, irp, transfer);
            if (!done) {
                transfer->TransferBufferLength = 0;
                SimUsbFinishLocked(dev, irp, STATUS_INSUFFICIENT_RESOURCES,
                                   USBD_STATUS_INSUFFICIENT_RESOURCES);
            } else if (dev->TimedSpeed != 0) {
                PaceLocked(dev, ep, irp, transfer->TransferBufferLength);
            } else {
                InsertTailList(&dev->Ready, &irp->Tail.Overlay.ListEntry);
            }
            SimUsbCountFinished(ep, irp);
            entry = next;
        }
    }
    if (nextDue != nullptr) {
        *nextDue = wait;
    }
}

// Cancel routine of every waiting transfer. The cancel spin lock is held on entry.
static void SimUsbCancelTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PSIMUSB_DEVICE dev = SimUsbIrpDevice(Irp);
    SIMUSB_ENDPOINT *ep = SimUsbIrpEndpoint(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->Lock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    ep->Stats.Pending--;
    PURB urb = SimUsbIrpUrb(Irp);
    if (urb != nullptr) {
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        // A transfer cut off by the cancellation reports the bytes it had taken.
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !SimUsbIrpHeld(Irp)) {
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
    }
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    SimUsbCountFinished(ep, Irp);
    KeReleaseSpinLock(&dev->Lock, irql);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS SimUsbQueueLocked(PSIMUSB_DEVICE dev, SIMUSB_ENDPOINT *ep, PIRP irp) {
    SimUsbIrpSetContext(irp, dev, ep, DueMs(dev->DelayMs));
    IoMarkIrpPending(irp);
    InsertTailList(&ep->Pending, &irp->Tail.Overlay.ListEntry);
    ep->Stats.Pending++;
    // Under the cancel spin lock a cancel either came before (the request ends as cancelled here)
    // or will find the cancel routine in place.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    bool cancelled = irp->Cancel != FALSE;
    if (!cancelled) {
        (void)IoSetCancelRoutine(irp, SimUsbCancelTransfer);
    }
    IoReleaseCancelSpinLock(cancelIrql);
    if (cancelled) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        ep->Stats.Pending--;
        SimUsbFinishLocked(dev, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        SimUsbCountFinished(ep, irp);
    }
    return STATUS_PENDING;
}

// ---- public operations -----------------------------------------------------------------------

static VOID NTAPI SimUsbCompletionDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

extern "C" NTSTATUS SimUsbCreate(const SIMUSB_DEVICE_CONFIG *Config, PSIMUSB_DEVICE *Device) {
    *Device = nullptr;
    if (Config == nullptr || Config->DeviceDescriptor == nullptr || Config->ConfigDescriptor == nullptr ||
        Config->ConfigLength == 0 || Config->ControlReplyCount > SIMUSB_MAX_CONTROL_REPLIES ||
        Config->ScriptedCount > SIMUSB_MAX_SCRIPTED) {
        return STATUS_INVALID_PARAMETER;
    }
    PSIMUSB_DEVICE dev =
        (PSIMUSB_DEVICE)ExAllocatePoolWithTag(NonPagedPool, sizeof(SIMUSB_DEVICE), SIMUSB_TAG);
    if (dev == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(dev, sizeof *dev);
    KeInitializeSpinLock(&dev->Lock);
    InitializeListHead(&dev->Ready);
    InitializeListHead(&dev->Paced);
    KeInitializeDpc(&dev->CompletionDpc, SimUsbCompletionDpc, dev);
    KeInitializeTimer(&dev->DelayTimer);
    KeInitializeEvent(&dev->PassDone, NotificationEvent, FALSE);
    for (ULONG i = 0; i < SIMUSB_MAX_ENDPOINTS; i++) {
        InitializeListHead(&dev->Endpoints[i].Pending);
        InitializeListHead(&dev->Endpoints[i].Queue);
    }
    CopyBytes(dev->DeviceDescriptor, Config->DeviceDescriptor, sizeof dev->DeviceDescriptor);
    dev->Config = CopyToPool(Config->ConfigDescriptor, Config->ConfigLength);
    dev->ConfigLength = Config->ConfigLength;
    bool ok = dev->Config != nullptr;
    for (ULONG i = 0; i < 4 && ok; i++) {
        if (Config->Strings[i] != nullptr && Config->StringLengths[i] != 0) {
            dev->Strings[i] = CopyToPool(Config->Strings[i], Config->StringLengths[i]);
            dev->StringLengths[i] = Config->StringLengths[i];
            ok = dev->Strings[i] != nullptr;
        }
    }
    if (!ok) {
        SimUsbDestroy(dev);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    dev->ControlReplyCount = Config->ControlReplyCount;
    for (ULONG i = 0; i < Config->ControlReplyCount; i++) {
        dev->ControlReplies[i] = Config->ControlReplies[i];
    }
    dev->ScriptedCount = Config->ScriptedCount;
    for (ULONG i = 0; i < Config->ScriptedCount; i++) {
        dev->Scripted[i] = Config->Scripted[i];
    }
    dev->Present = TRUE;
    dev->ControlFaultRequest = -1;
    LearnEndpoints(dev);
    for (ULONG i = 1; i < SIMUSB_MAX_ENDPOINTS; i++) {
        SIMUSB_ENDPOINT *ep = &dev->Endpoints[i];
        if (ep->Address == 0xFF || ep->Type != USB_ENDPOINT_TYPE_BULK) {
            continue;
        }
        // Source mode feeds bulk IN; the other modes shape what bulk OUT does.
        if (Config->Mode == SimUsbModeSource) {
            ep->Mode = USB_ENDPOINT_DIRECTION_IN(ep->Address) ? SimUsbModeSource : SimUsbModeSink;
        } else if (!USB_ENDPOINT_DIRECTION_IN(ep->Address)) {
            ep->Mode = Config->Mode;
        }
    }
    *Device = dev;
    return STATUS_SUCCESS;
}

extern "C" void SimUsbDestroy(PSIMUSB_DEVICE Device) {
    if (Device == nullptr) {
        return;
    }
    // Nothing may wait on a device that goes: every transfer still there ends as the device is
    // gone, the completion pass that may be queued runs, and what it left is completed here.
    SimUsbSetPresent(Device, FALSE);
    // A pass running on another thread raised to DISPATCH_LEVEL is no queued DPC: waited for here.
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    bool running = Device->Completing != FALSE;
    if (running) {
        Device->PassWaiter = TRUE;
        KeClearEvent(&Device->PassDone);
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    if (running) {
        KeWaitForSingleObject(&Device->PassDone, Executive, KernelMode, FALSE, nullptr);
    }
    KeCancelTimer(&Device->DelayTimer);
    KeFlushQueuedDpcs();
    SimUsbRunCompletions(Device, nullptr);
    KeRemoveQueueDpc(&Device->CompletionDpc);
    KeFlushQueuedDpcs();
    for (ULONG i = 0; i < SIMUSB_MAX_ENDPOINTS; i++) {
        FreeQueue(&Device->Endpoints[i].Queue);
    }
    if (Device->Config != nullptr) {
        ExFreePoolWithTag(Device->Config, SIMUSB_TAG);
    }
    for (ULONG i = 0; i < 4; i++) {
        if (Device->Strings[i] != nullptr) {
            ExFreePoolWithTag(Device->Strings[i], SIMUSB_TAG);
        }
    }
    ExFreePoolWithTag(Device, SIMUSB_TAG);
}

extern "C" void SimUsbSetNotify(PSIMUSB_DEVICE Device, SIMUSB_NOTIFY Notify, PVOID Context) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    Device->Notify = Notify;
    Device->NotifyContext = Context;
    KeReleaseSpinLock(&Device->Lock, irql);
}

// Completion passes until no kick came meanwhile, at DISPATCH_LEVEL, by the one caller that set
// Completing. The device's DPC waits out near paced instants itself; elsewhere the timer brings
// the DPC back for them.
static void RunCompletionPasses(PSIMUSB_DEVICE dev, bool inDpc) {
    KIRQL lockIrql; // DISPATCH_LEVEL throughout
    for (;;) {
        ULONG due = 0xFFFFFFFF;
        ULONGLONG pacedNs = 0;
        SimUsbRunCompletionsEx(dev, &due, &pacedNs);
        // A host controller reports a completion within microseconds of its instant; a timer
        // here would add the timer thread's own wake-up to every transfer, so near instants are
        // waited out.
        while (inDpc && pacedNs != 0 && pacedNs <= kPacedStallNs) {
            ULONGLONG until = NowNs() + pacedNs;
            while (NowNs() < until) {
                YieldProcessor();
            }
            SimUsbRunCompletionsEx(dev, &due, &pacedNs);
        }
        if (due != 0xFFFFFFFF || pacedNs != 0) {
            LONGLONG ticks =
                due == 0xFFFFFFFF ? 0x7FFFFFFFFFFFFFFFLL : (LONGLONG)(due == 0 ? 1 : due) * 10000;
            if (pacedNs != 0 && (LONGLONG)((pacedNs + 99) / 100) < ticks) {
                ticks = (LONGLONG)((pacedNs + 99) / 100);
            }
            LARGE_INTEGER when;
            when.QuadPart = -ticks;
            KeSetTimer(&dev->DelayTimer, when, &dev->CompletionDpc);
        }
        KeAcquireSpinLock(&dev->Lock, &lockIrql);
        SIMUSB_NOTIFY notify = dev->Notify;
        PVOID context = dev->NotifyContext;
        KeReleaseSpinLock(&dev->Lock, lockIrql);
        if (notify != nullptr) {
            notify(context);
        }
        KeAcquireSpinLock(&dev->Lock, &lockIrql);
        if (!dev->CompleteAgain) {
            dev->Completing = FALSE;
            BOOLEAN waiter = dev->PassWaiter;
            dev->PassWaiter = FALSE;
            if (waiter) {
                KeSetEvent(&dev->PassDone, IO_NO_INCREMENT, FALSE);
            }
            KeReleaseSpinLock(&dev->Lock, lockIrql);
            return;
        }
        dev->CompleteAgain = FALSE;
        KeReleaseSpinLock(&dev->Lock, lockIrql);
    }
}

// At DISPATCH_LEVEL: true when this caller is to run the passes; otherwise the running pass was
// told to look again, or (mayRun false) the device's DPC is to run one.
static bool TakeCompletionPasses(PSIMUSB_DEVICE dev, bool mayRun, bool *queueDpc) {
    KIRQL lockIrql;
    KeAcquireSpinLock(&dev->Lock, &lockIrql);
    bool take = false;
    *queueDpc = false;
    if (dev->Completing) {
        dev->CompleteAgain = TRUE;
    } else if (mayRun && dev->TimedSpeed == 0) {
        take = true;
        dev->Completing = TRUE;
        dev->CompleteAgain = FALSE;
    } else {
        *queueDpc = true;
    }
    KeReleaseSpinLock(&dev->Lock, lockIrql);
    return take;
}

void SimUsbKick(PSIMUSB_DEVICE dev) {
    // From DISPATCH_LEVEL (a completion routine sending its next transfer, a lock held) the
    // platform's DPC could not run yet: a running pass looks again, or the DPC runs one. A timed
    // bus completes from the DPC, which keeps its instants.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bool queueDpc = false;
    if (TakeCompletionPasses(dev, old < DISPATCH_LEVEL, &queueDpc)) {
        RunCompletionPasses(dev, false);
    }
    KeLowerIrql(old);
    if (queueDpc) {
        KeInsertQueueDpc(&dev->CompletionDpc, nullptr, nullptr);
    }
}

// The device's DPC: the passes, unless one runs elsewhere (it looks again then).
static VOID NTAPI SimUsbCompletionDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    (void)Dpc;
    (void)Argument1;
    (void)Argument2;
    PSIMUSB_DEVICE dev = (PSIMUSB_DEVICE)Context;
    KIRQL lockIrql;
    KeAcquireSpinLock(&dev->Lock, &lockIrql);
    bool take = !dev->Completing;
    if (take) {
        dev->Completing = TRUE;
        dev->CompleteAgain = FALSE;
    } else {
        dev->CompleteAgain = TRUE;
    }
    KeReleaseSpinLock(&dev->Lock, lockIrql);
    if (take) {
        RunCompletionPasses(dev, true);
    }
}

extern "C" ULONG SimUsbRunCompletions(PSIMUSB_DEVICE Device, ULONG *NextDueMs) {
    ULONGLONG pacedNs = 0;
    return SimUsbRunCompletionsEx(Device, NextDueMs, &pacedNs);
}

ULONG SimUsbRunCompletionsEx(PSIMUSB_DEVICE Device, ULONG *NextDueMs, ULONGLONG *NextPacedNs) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    SimUsbServiceLocked(Device, NextDueMs);
    *NextPacedNs = ReleasePacedLocked(Device, !Device->Present);
    while (!IsListEmpty(&Device->Ready)) {
        InsertTailList(&done, RemoveHeadList(&Device->Ready));
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    ULONG count = 0;
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        count++;
    }
    return count;
}

extern "C" void SimUsbSetPresent(PSIMUSB_DEVICE Device, BOOLEAN Present) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    Device->Present = Present;
    if (!Present) {
        Device->Configured = FALSE;
        for (ULONG i = 0; i < SIMUSB_MAX_ENDPOINTS; i++) {
            SimUsbFlushEndpointLocked(Device, &Device->Endpoints[i], STATUS_DEVICE_NOT_CONNECTED,
                                      USBD_STATUS_DEVICE_GONE);
            if (i != 0) {
                Device->Endpoints[i].Open = FALSE;
            }
        }
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    if (!Present) {
        // Completed here and now: the PDO may be deleted right after, and nothing may still be
        // pending on it then.
        SimUsbRunCompletions(Device, nullptr);
    }
    SimUsbKick(Device);
}

UCHAR SimUsbResolveEndpointLocked(PSIMUSB_DEVICE dev, UCHAR endpoint) {
    if ((endpoint & 0x0F) != 0) {
        SIMUSB_ENDPOINT *ep = &dev->Endpoints[SimUsbEndpointIndex(endpoint)];
        return ep->Address == endpoint ? endpoint : 0xFF;
    }
    // Bulk endpoints of the direction asked for, in the order the configuration lists them.
    ULONG length = UsbDescConfigLength(dev->Config, dev->ConfigLength);
    ULONG offset = UsbDescFind(dev->Config, length, 0, USB_ENDPOINT_DESCRIPTOR_TYPE);
    while (offset < length) {
        const UCHAR *d = dev->Config + offset;
        if (d[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR) && (d[3] & 3) == USB_ENDPOINT_TYPE_BULK &&
            (d[2] & 0x80) == (endpoint & 0x80) && (d[2] & 0x0F) != 0) {
            return d[2];
        }
        offset = UsbDescFind(dev->Config, length, offset + d[0], USB_ENDPOINT_DESCRIPTOR_TYPE);
    }
    return 0xFF;
}

extern "C" UCHAR SimUsbResolveEndpoint(PSIMUSB_DEVICE Device, UCHAR Endpoint) {
    return SimUsbResolveEndpointLocked(Device, Endpoint);
}

static SIMUSB_ENDPOINT *FindEndpoint(PSIMUSB_DEVICE dev, UCHAR endpoint) {
    UCHAR address = SimUsbResolveEndpointLocked(dev, endpoint);
    if (address == 0xFF) {
        return nullptr;
    }
    return &dev->Endpoints[SimUsbEndpointIndex(address)];
}

extern "C" NTSTATUS SimUsbSendIn(PSIMUSB_DEVICE Device, UCHAR Endpoint, const UCHAR *Data, ULONG Length) {
    SIMUSB_ENDPOINT *ep = FindEndpoint(Device, Endpoint | 0x80);
    if (ep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    bool ok = SimUsbAppendLocked(ep, Data, Length);
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
    return ok ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

extern "C" ULONG SimUsbTakeOut(PSIMUSB_DEVICE Device, UCHAR Endpoint, PUCHAR Buffer, ULONG Capacity,
                               ULONG *Zlps) {
    if (Zlps != nullptr) {
        *Zlps = 0;
    }
    SIMUSB_ENDPOINT *ep = FindEndpoint(Device, Endpoint & 0x7F);
    if (ep == nullptr) {
        return 0;
    }
    ULONG taken = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    while (!IsListEmpty(&ep->Queue)) {
        SIMUSB_CHUNK *chunk = CONTAINING_RECORD(ep->Queue.Flink, SIMUSB_CHUNK, Link);
        if (chunk->Length == 0) {
            if (Zlps != nullptr) {
                (*Zlps)++;
            }
        } else {
            ULONG take = chunk->Length - chunk->Offset;
            if (take > Capacity - taken) {
                take = Capacity - taken;
            }
            CopyBytes(Buffer + taken, chunk->Data + chunk->Offset, take);
            taken += take;
            chunk->Offset += take;
            ep->Stats.Queued -= take;
            if (chunk->Offset < chunk->Length) {
                break;
            }
        }
        RemoveEntryList(&chunk->Link);
        ExFreePoolWithTag(chunk, SIMUSB_TAG);
        if (taken == Capacity) {
            break;
        }
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    if (taken != 0) {
        // Room was made: transfers held back by the limit may go on.
        SimUsbKick(Device);
    }
    return taken;
}

extern "C" ULONG SimUsbTakeControls(PSIMUSB_DEVICE Device, SIMUSB_CONTROL_RECORD *Records, ULONG Capacity) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    ULONG count = 0;
    while (count < Capacity && Device->ControlLogCount > 0) {
        Records[count++] = Device->ControlLog[Device->ControlLogStart];
        Device->ControlLogStart = (Device->ControlLogStart + 1) % SIMUSB_CONTROL_LOG;
        Device->ControlLogCount--;
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    return count;
}

extern "C" NTSTATUS SimUsbSetFault(PSIMUSB_DEVICE Device, UCHAR Endpoint, SIMUSB_FAULT_KIND Kind,
                                   USBD_STATUS UsbdStatus, NTSTATUS NtStatus, ULONG Count) {
    SIMUSB_ENDPOINT *ep = FindEndpoint(Device, Endpoint);
    if (ep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    ep->Fault.Kind = Kind;
    ep->Fault.UsbdStatus = UsbdStatus;
    ep->Fault.NtStatus = NtStatus;
    ep->Fault.Remaining = Count;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SimUsbStall(PSIMUSB_DEVICE Device, UCHAR Endpoint) {
    SIMUSB_ENDPOINT *ep = FindEndpoint(Device, Endpoint);
    if (ep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    ep->Halted = TRUE;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
    return STATUS_SUCCESS;
}

extern "C" void SimUsbSetControlFault(PSIMUSB_DEVICE Device, SIMUSB_FAULT_KIND Kind, LONG Request,
                                      ULONG Count) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    Device->ControlFault.Kind = Kind;
    Device->ControlFault.UsbdStatus = USBD_STATUS_STALL_PID;
    Device->ControlFault.NtStatus = STATUS_UNSUCCESSFUL;
    Device->ControlFault.Remaining = Count;
    Device->ControlFaultRequest = Request;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
}

extern "C" void SimUsbClearFaults(PSIMUSB_DEVICE Device) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    for (ULONG i = 0; i < SIMUSB_MAX_ENDPOINTS; i++) {
        Device->Endpoints[i].Fault.Kind = SimUsbFaultNone;
        Device->Endpoints[i].Halted = FALSE;
    }
    Device->ControlFault.Kind = SimUsbFaultNone;
    Device->DelayMs = 0;
    // Hung control requests now complete as they were decided.
    LIST_ENTRY *entry = Device->Endpoints[0].Pending.Flink;
    while (entry != &Device->Endpoints[0].Pending) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        SimUsbIrpSetHung(irp, false);
        entry = entry->Flink;
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
}

extern "C" void SimUsbSetDelay(PSIMUSB_DEVICE Device, ULONG DelayMs) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    Device->DelayMs = DelayMs;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
}

extern "C" void SimUsbSetTiming(PSIMUSB_DEVICE Device, UCHAR Speed, ULONG LatencyUs) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    Device->TimedSpeed = Speed > 2 ? 2 : Speed;
    Device->LatencyUs = LatencyUs;
    Device->BusFreeSlot = 0;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
}

extern "C" void SimUsbSetOutLimit(PSIMUSB_DEVICE Device, ULONG Bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    Device->OutLimit = Bytes;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
}

extern "C" NTSTATUS SimUsbSetMode(PSIMUSB_DEVICE Device, UCHAR Endpoint, SIMUSB_DATA_MODE Mode) {
    SIMUSB_ENDPOINT *ep = FindEndpoint(Device, Endpoint);
    if (ep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    ep->Mode = Mode;
    KeReleaseSpinLock(&Device->Lock, irql);
    SimUsbKick(Device);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SimUsbEndpointStats(PSIMUSB_DEVICE Device, UCHAR Endpoint, SIMUSB_ENDPOINT_STATS *Stats) {
    SIMUSB_ENDPOINT *ep = Endpoint == 0 ? &Device->Endpoints[0] : FindEndpoint(Device, Endpoint);
    if (ep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Device->Lock, &irql);
    *Stats = ep->Stats;
    KeReleaseSpinLock(&Device->Lock, irql);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SimUsbNtStatusFor(USBD_STATUS Status) {
    switch (Status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
