#include "sent_irp.h"

#include "gate_bus.h"

#include <chrono>
#include <cstring>

namespace vcomtest {
namespace {

NTSTATUS RecordCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *sent = static_cast<SentIrp *>(Context);
    std::lock_guard lock(sent->mutex);
    sent->status = Irp->IoStatus.Status;
    sent->information = Irp->IoStatus.Information;
    sent->sequence = next_sequence();
    sent->completing_thread = KeGetCurrentThread();
    sent->done = true;
    sent->changed.notify_all();
    return STATUS_MORE_PROCESSING_REQUIRED; // the request is ours again; release() frees it
}

// Builds a request with the first stack location filled by `fill`, and sends it.
template <typename Fill> SentIrp *Send(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, Fill fill) {
    auto *sent = new SentIrp;
    sent->irp = IoAllocateIrp(top->StackSize, FALSE);
    sent->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent->irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->DeviceObject = top;
    fill(sent, next);
    IoSetCompletionRoutine(sent->irp, RecordCompletion, sent, TRUE, TRUE, TRUE);
    if (major == IRP_MJ_POWER)
        sent->dispatch_status = PoCallDriver(top, sent->irp);
    else
        sent->dispatch_status = IoCallDriver(top, sent->irp);
    return sent;
}

} // namespace

bool SentIrp::wait(unsigned timeout_ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; });
}

bool SentIrp::is_done() {
    std::lock_guard lock(mutex);
    return done;
}

SentIrp *send_device_control(PDEVICE_OBJECT top, ULONG code, ULONG output_length) {
    return Send(top, IRP_MJ_DEVICE_CONTROL, 0, [&](SentIrp *sent, PIO_STACK_LOCATION next) {
        sent->irp->AssociatedIrp.SystemBuffer = sent->buffer;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = 0;
        next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    });
}

SentIrp *send_device_control_in(PDEVICE_OBJECT top, ULONG code, const void *input, ULONG input_length,
                                ULONG output_length, UCHAR major) {
    return Send(top, major, 0, [&](SentIrp *sent, PIO_STACK_LOCATION next) {
        if (input_length != 0)
            std::memcpy(sent->buffer, input, input_length);
        sent->irp->AssociatedIrp.SystemBuffer = sent->buffer;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = input_length;
        next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    });
}

SentIrp *send_pnp(PDEVICE_OBJECT top, UCHAR minor) {
    return Send(top, IRP_MJ_PNP, minor, [](SentIrp *, PIO_STACK_LOCATION) {});
}

SentIrp *send_system_control(PDEVICE_OBJECT top) {
    return Send(top, IRP_MJ_SYSTEM_CONTROL, 0, [](SentIrp *, PIO_STACK_LOCATION) {});
}

SentIrp *send_create(PDEVICE_OBJECT top, PFILE_OBJECT file) {
    return send_plain(top, IRP_MJ_CREATE, file);
}

SentIrp *send_plain(PDEVICE_OBJECT top, UCHAR major, PFILE_OBJECT file) {
    return Send(top, major, 0, [&](SentIrp *, PIO_STACK_LOCATION next) { next->FileObject = file; });
}

SentIrp *send_power(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return Send(top, IRP_MJ_POWER, minor, [&](SentIrp *, PIO_STACK_LOCATION next) {
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State = state;
    });
}

SentIrp *send_wait_wake(PDEVICE_OBJECT top) {
    return Send(top, IRP_MJ_POWER, IRP_MN_WAIT_WAKE, [](SentIrp *, PIO_STACK_LOCATION next) {
        next->Parameters.WaitWake.PowerState = PowerSystemWorking;
    });
}

void release(SentIrp *sent) {
    if (sent == nullptr)
        return;
    IoFreeIrp(sent->irp);
    delete sent;
}

} // namespace vcomtest
