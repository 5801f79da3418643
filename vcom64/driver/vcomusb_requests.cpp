// Submitting URBs, the pipe resets and the channel switch.
#include "kernel_api.h"

#include "vcomusb.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomlog.h"

namespace {

constexpr int kBulkInResetTries = 3;
constexpr LONGLONG kResetPause = 5 * VCOM_MS;
// A handset that does not answer a request on its default pipe within this is given up on: the
// request is cancelled and fails, and the open, close or start that sent it goes on as it does
// after any failed request.
constexpr LONGLONG kControlTimeout = 5000 * VCOM_MS;

PURB AllocateUrb(SIZE_T Bytes) {
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, Bytes, VCOM_POOL_TAG));
    if (urb != NULL)
        RtlZeroMemory(urb, Bytes);
    return urb;
}

VOID FreeUrb(PURB Urb) {
    ExFreePoolWithTag(Urb, VCOM_POOL_TAG);
}

NTSTATUS SubmitDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the request stays this driver's until it frees it
}

// Sends the URB down in a request of this driver's own and waits for it, at most
// kControlTimeout: a request that has not ended by then is cancelled, waited for (a cancelled
// request ends), and fails with STATUS_IO_TIMEOUT. The request is freed only after its completion
// routine has run, so the cancellation never meets a freed request. *Pended says whether the
// lower driver kept the request pending.
NTSTATUS SubmitAndWait(PDEVICE_OBJECT LowerDeviceObject, PURB Urb, PBOOLEAN Pended) {
    *Pended = FALSE;
    PIRP irp = IoAllocateIrp(LowerDeviceObject->StackSize, FALSE);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(irp, SubmitDone, &done, TRUE, TRUE, TRUE);
    // Every outcome arrives through the completion routine.
    *Pended = IoCallDriver(LowerDeviceObject, irp) == STATUS_PENDING;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kControlTimeout;
    BOOLEAN timedOut = FALSE;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        timedOut = TRUE;
        IoCancelIrp(irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (timedOut && !NT_SUCCESS(status))
        return STATUS_IO_TIMEOUT;
    return status;
}

BOOLEAN Succeeded(NTSTATUS Status, PURB Urb) {
    return NT_SUCCESS(Status) && USBD_SUCCESS(Urb->UrbHeader.Status);
}

NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, UCHAR Index, int Tries, BOOLEAN PauseAfterFailure) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    PUSBD_PIPE_INFORMATION pipe = VCOMUSB_DataPipe(ext, Index);
    if (pipe == NULL)
        return STATUS_UNSUCCESSFUL;
    PURB urb = AllocateUrb(sizeof(struct _URB_PIPE_REQUEST));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (int attempt = 0; attempt < Tries; ++attempt) {
        urb->UrbHeader.Length = static_cast<USHORT>(sizeof(struct _URB_PIPE_REQUEST));
        urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
        status = VCOMUSB_Submit(DeviceObject, urb);
        if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status))
            status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status))
            break;
        if (PauseAfterFailure)
            VCOMDEV_Sleep(ext, kResetPause);
    }
    FreeUrb(urb);
    return status;
}

} // namespace

NTSTATUS VCOMUSB_SubmitPlain(PDEVICE_OBJECT LowerDeviceObject, PURB Urb) {
    BOOLEAN pended = FALSE;
    NTSTATUS status = SubmitAndWait(LowerDeviceObject, Urb, &pended);
    return status == STATUS_INSUFFICIENT_RESOURCES ? STATUS_NO_MEMORY : status;
}

NTSTATUS VCOMUSB_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    if (!(VCOMDEV_Flags(ext) & DF_PRESENT) || VCOMDEV_Gone(ext) == 1 || ext->SurpriseStopped == 1)
        return STATUS_DELETE_PENDING;
    BOOLEAN pended = FALSE;
    NTSTATUS status = SubmitAndWait(ext->LowerDeviceObject, Urb, &pended);
    // A request the bus kept pending and answered in time counts as sent: the callers read what
    // became of it from the URB's status.
    if (pended && status != STATUS_IO_TIMEOUT)
        status = STATUS_SUCCESS;
    return status;
}

PUSBD_PIPE_INFORMATION VCOMUSB_DataPipe(PVCOM_DEVICE_EXTENSION Ext, UCHAR Index) {
    if (Ext->DataInterface >= VCOM_MAX_INTERFACES || Index == VCOM_NO_PIPE)
        return NULL;
    PUSBD_INTERFACE_INFORMATION info = Ext->InterfaceInfo[Ext->DataInterface];
    if (info == NULL || Index >= info->NumberOfPipes)
        return NULL;
    return &info->Pipes[Index];
}

VOID VCOMUSB_FreeInterfaceInfo(PVCOM_DEVICE_EXTENSION Ext) {
    for (ULONG i = 0; i < VCOM_MAX_INTERFACES; ++i) {
        if (Ext->InterfaceInfo[i] != NULL)
            ExFreePoolWithTag(Ext->InterfaceInfo[i], VCOM_POOL_TAG);
        Ext->InterfaceInfo[i] = NULL;
    }
}

NTSTATUS VCOMUSB_ResetBulkInPipe(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        return STATUS_SUCCESS; // no usable data pipes: nothing to reset
    if (!(VCOMDEV_Flags(ext) & DF_PRESENT) || !(VCOMDEV_Flags(ext) & DF_CONFIGURED))
        return STATUS_UNSUCCESSFUL;
    return ResetPipe(DeviceObject, ext->BulkInPipe, kBulkInResetTries, TRUE);
}

NTSTATUS VCOMUSB_ResetBulkOutPipe(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        return STATUS_SUCCESS;
    if (!(VCOMDEV_Flags(ext) & DF_PRESENT) || !(VCOMDEV_Flags(ext) & DF_CONFIGURED) ||
        ext->SurpriseStopped == 1)
        return STATUS_UNSUCCESSFUL;
    return ResetPipe(DeviceObject, ext->BulkOutPipe, 1, FALSE);
}

NTSTATUS Usb_VendorRequest(PVCOM_DEVICE_EXTENSION Ext, UCHAR Request, USHORT Value) {
    NTSTATUS status;
    PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == NULL) {
        status = STATUS_NO_MEMORY;
    } else {
        UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE,
                              sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, Request, Value, 0,
                              NULL, NULL, 0, NULL);
        status = VCOMUSB_SubmitPlain(Ext->LowerDeviceObject, urb);
        if (NT_SUCCESS(status) && !Succeeded(status, urb))
            status = STATUS_UNSUCCESSFUL;
        FreeUrb(urb);
    }
    VCOMLOG_Print("Vendor Request: Status(%08x), Req(%02x), Value(%04x), Index(%04x)\n",
                  static_cast<unsigned>(status), static_cast<unsigned>(Request), static_cast<unsigned>(Value),
                  0u);
    return status;
}

NTSTATUS Usb_EnableDevice(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->VendorEnabled == 1) {
        VCOMLOG_Print("the device is already opened.\n");
        return STATUS_SUCCESS;
    }
    // A port without data pipes has no endpoint to name; the request then carries endpoint 0.
    PUSBD_PIPE_INFORMATION out = VCOMUSB_DataPipe(Ext, Ext->BulkOutPipe);
    USHORT value = static_cast<USHORT>(((out != NULL ? out->EndpointAddress : 0) << 8) + 1);
    if (NT_SUCCESS(Usb_VendorRequest(Ext, VCOM_CHANNEL_REQUEST, value)))
        Ext->VendorEnabled = 1;
    return STATUS_SUCCESS;
}

NTSTATUS Usb_DisableDevice(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->VendorEnabled != 1)
        return STATUS_SUCCESS;
    PUSBD_PIPE_INFORMATION in = VCOMUSB_DataPipe(Ext, Ext->BulkInPipe);
    UCHAR endpoint = static_cast<UCHAR>(in != NULL ? in->EndpointAddress & ~USB_ENDPOINT_DIRECTION_MASK : 0);
    Usb_VendorRequest(Ext, VCOM_CHANNEL_REQUEST, static_cast<USHORT>(endpoint << 8));
    Ext->VendorEnabled = 0;
    return STATUS_SUCCESS;
}
