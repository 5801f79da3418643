// Requests a driver builds for another driver: device control requests and read, write and
// flush requests, with the buffering their control code or the target device asks for. The I/O
// manager finishes them when they reach the top: it copies buffered output back, fills the
// caller's status block, frees what it allocated and signals the caller's event.
#include "internal.h"

namespace wk::internal {
namespace {

const ULONG kBuilderTag = 0x42426F49; // "IoBB"

// Memory of the I/O manager itself, not charged to the driver that asked for the request.
PVOID io_buffer(size_t size) {
    ThreadContext &c = context();
    PDRIVER_OBJECT saved = c.driver;
    c.driver = nullptr;
    PVOID buffer = pool_allocate(NonPagedPool, size == 0 ? 1 : size, kBuilderTag, true, "I/O manager");
    c.driver = saved;
    return buffer;
}

PMDL locked_mdl(PVOID buffer, ULONG length, PIRP irp, LOCK_OPERATION operation) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl != nullptr) {
        MmProbeAndLockPages(mdl, KernelMode, operation);
    }
    return mdl;
}

PIRP new_threaded(PDEVICE_OBJECT device, const char *api, PKEVENT event, PIO_STATUS_BLOCK status_block) {
    std::string origin = strprintf("%s by %s", api, driver_label(context().driver).c_str());
    PIRP irp = irp_create(device->StackSize, IrpOrigin::Threaded, origin.c_str());
    if (irp == nullptr) {
        return nullptr;
    }
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->UserIosb = status_block;
    irp->UserEvent = event;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return irp;
}

void want_output(PIRP irp, PVOID buffer, ULONG length) {
    irp_with_shadow(irp, [&](IrpShadow &shadow) {
        shadow.output_buffer = buffer;
        shadow.output_length = length;
        shadow.copy_output = buffer != nullptr && length != 0;
    });
}

} // namespace

// Frees what the I/O manager attached to a threaded request (called when it finishes).
void release_threaded_resources(PIRP irp) {
    if (irp->AssociatedIrp.SystemBuffer != nullptr && (irp->Flags & IRP_DEALLOCATE_BUFFER)) {
        pool_free(irp->AssociatedIrp.SystemBuffer, kBuilderTag, false, "I/O manager");
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    while (irp->MdlAddress != nullptr) {
        PMDL mdl = irp->MdlAddress;
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
    }
}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer,
                                         ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                         PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    check_irql_at_most(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (DeviceObject == nullptr) {
        return nullptr;
    }
    PIRP irp = new_threaded(DeviceObject, "IoBuildDeviceIoControlRequest", Event, IoStatusBlock);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (size != 0) {
            irp->AssociatedIrp.SystemBuffer = io_buffer(size);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                irp_destroy(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr && InputBufferLength != 0) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            }
            irp->Flags =
                IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBuffer != nullptr ? IRP_INPUT_OPERATION : 0);
            want_output(irp, OutputBuffer, OutputBufferLength);
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer != nullptr && InputBufferLength != 0) {
            irp->AssociatedIrp.SystemBuffer = io_buffer(InputBufferLength);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != nullptr && OutputBufferLength != 0) {
            locked_mdl(OutputBuffer, OutputBufferLength, irp,
                       METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess
                                                                               : IoWriteAccess);
        }
        break;
    default:
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}

static PIRP build_fsd(const char *api, ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                      ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                      PIO_STATUS_BLOCK IoStatusBlock) {
    if (DeviceObject == nullptr) {
        return nullptr;
    }
    PIRP irp = new_threaded(DeviceObject, api, Event, IoStatusBlock);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        next->Parameters.Read.ByteOffset.QuadPart = StartingOffset != nullptr ? StartingOffset->QuadPart : 0;
        bool read = MajorFunction == IRP_MJ_READ;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            irp->AssociatedIrp.SystemBuffer = io_buffer(Length);
            if (!read && Length != 0) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
            }
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
            if (read) {
                want_output(irp, Buffer, Length);
            }
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            if (Length != 0) {
                locked_mdl(Buffer, Length, irp, read ? IoWriteAccess : IoReadAccess);
            }
        } else {
            irp->UserBuffer = Buffer;
        }
        irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    }
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                        ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                        PIO_STATUS_BLOCK IoStatusBlock) {
    check_irql_at_most(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    return build_fsd("IoBuildSynchronousFsdRequest", MajorFunction, DeviceObject, Buffer, Length,
                     StartingOffset, Event, IoStatusBlock);
}

PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                         ULONG Length, PLARGE_INTEGER StartingOffset,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    check_irql_at_most(DISPATCH_LEVEL, "IoBuildAsynchronousFsdRequest");
    return build_fsd("IoBuildAsynchronousFsdRequest", MajorFunction, DeviceObject, Buffer, Length,
                     StartingOffset, nullptr, IoStatusBlock);
}

} // extern "C"
