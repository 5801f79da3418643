// Handling of one request: create, close, cleanup and the file-information requests are
// answered here; serial control, power and Plug and Play requests go to their handlers, which
// complete or forward them themselves; anything else is passed down.
#include "kernel_api.h"

#include "vcomdsp.h"
#include "vcomdev.h"
#include "vcomlog.h"
#include "vcomser_close.h"
#include "vcompwr.h"
#include "vcomser.h"
#include "vcomusb_threads.h"
#include "vcompnp.h"
#include "vcomusb.h"

namespace {

constexpr ULONG kStandardInformationSize = 24;
constexpr ULONG kPositionInformationSize = 8;

// Answers IRP_MJ_QUERY_INFORMATION. A serial port has no size or position: both records read
// as zero.
NTSTATUS QueryInformation(PIRP Irp, PIO_STACK_LOCATION Stack) {
    Irp->IoStatus.Information = 0;
    ULONG needed;
    switch (Stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
        needed = kStandardInformationSize;
        break;
    case FilePositionInformation:
        needed = kPositionInformationSize;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (Stack->Parameters.QueryFile.Length < needed)
        return STATUS_BUFFER_TOO_SMALL;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    if (buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(buffer, needed);
    Irp->IoStatus.Information = needed;
    return STATUS_SUCCESS;
}

NTSTATUS SetInformation(PIRP Irp, PIO_STACK_LOCATION Stack) {
    Irp->IoStatus.Information = 0;
    switch (Stack->Parameters.SetFile.FileInformationClass) {
    case FileAllocationInformation:
    case FileEndOfFileInformation:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Opens the port: it is exclusive, and refused while a removal is pending.
NTSTATUS Create(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, const char *Port) {
    VCOMLOG_Print("<%s> -> IRP_MJ_CREATE\n", Port);
    Irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (VCOMDEV_Flags(Ext) & DF_REMOVE_PENDING) {
        status = STATUS_DELETE_PENDING;
    } else if (!(VCOMDEV_Flags(Ext) & DF_PRESENT) || Ext->SurpriseStopped) {
        // The device is gone (an open by the device's own name after the cable was pulled):
        // there is no handset to switch the channel on for.
        status = STATUS_DELETE_PENDING;
    } else if (VCOMDEV_PortOpen(Ext) == 1) {
        status = STATUS_DEVICE_BUSY;
    } else {
        InterlockedExchange(&Ext->PurgePending, 0);
        VCOMDEV_SetFlags(Ext, DF_LINE_STATE_UNREPORTED | DF_OPEN_ACTIVE);
        Usb_EnableDevice(Ext);
        Ext->RxEventsReported = 0;
        VCOMDEV_SetPortOpen(Ext, 1);
        StartServices(Ext);
        status = STATUS_SUCCESS;
    }
    VCOMLOG_Print("<%s> <- IRP_MJ_CREATE, ntStatus(%08x)\n", Port, static_cast<unsigned>(status));
    return status;
}

NTSTATUS Close(PDEVICE_OBJECT DeviceObject, PIRP Irp, const char *Port) {
    VCOMLOG_Print("<%s> -> IRP_MJ_CLOSE\n", Port);
    Irp->IoStatus.Information = 0;
    VCOMLOG_Print("<%s> -> VCOMSER_Close\n", Port);
    NTSTATUS closed = VCOMSER_Close(DeviceObject);
    VCOMLOG_Print("<%s> <- IRP_MJ_CLOSE, ntStatus(%08x)\n", Port, static_cast<unsigned>(closed));
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS VCOMDSP_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Removed) {
    *Removed = 0;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    // The record may be gone before the last log line of a removal.
    char port[VCOM_PORT_NAME_A_CHARS + 1];
    RtlCopyMemory(port, ext->PortNameA, sizeof(port));
    port[VCOM_PORT_NAME_A_CHARS] = '\0';

    UCHAR major = stack->MajorFunction;
    if ((major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL) &&
        !VCOMDEV_IsRunning(ext)) {
        VCOMDEV_Release(ext, Irp, VCOM_KIND_GENERAL);
        return VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);
    }

    NTSTATUS status;
    switch (major) {
    case IRP_MJ_CREATE:
        status = Create(ext, Irp, port);
        break;
    case IRP_MJ_CLOSE:
        status = Close(DeviceObject, Irp, port);
        break;
    case IRP_MJ_QUERY_INFORMATION:
        status = QueryInformation(Irp, stack);
        break;
    case IRP_MJ_SET_INFORMATION:
        status = SetInformation(Irp, stack);
        break;
    case IRP_MJ_CLEANUP:
        Irp->IoStatus.Information = 0;
        status = VCOMSER_Cleanup(DeviceObject, Irp);
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return VCOMSER_Control(DeviceObject, Irp, KeGetCurrentIrql() > PASSIVE_LEVEL);
    case IRP_MJ_POWER:
        return VCOMPWR_Dispatch(ext, Irp, stack);
    case IRP_MJ_PNP:
        return VCOMPNP_Dispatch(DeviceObject, Irp, stack, Removed);
    default:
        return VCOMDEV_PassDown(ext, Irp);
    }

    if (status == STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        return status;
    }
    // A successful create keeps its remove-lock reference and OpenCount until the handle's close.
    if (!(major == IRP_MJ_CREATE && NT_SUCCESS(status)))
        VCOMDEV_Release(ext, Irp, VCOM_KIND_GENERAL);
    return VCOMDEV_Complete(Irp, status, Irp->IoStatus.Information);
}
