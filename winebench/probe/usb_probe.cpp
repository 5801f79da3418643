// A function driver for the bench's handset that does, once at start, each kind of USB request
// the port driver relies on: both descriptors, select configuration, the line-state class
// request (on and off), a bulk OUT block and its return on bulk IN, a bulk IN pipe reset. Each
// step writes a line to C:\windows\usbprobe.log ("probe: <step>: ok ..." or, on failure,
// "probe: <step>: status <hex>" and "  usbd: status <hex>"), and "probe: done" ends the run, so
// that the bench's bus driver is judged on the independent kernel before the port driver's USB
// side is.
#include "kernel_api.h"
// The cross-compiler's usbdlib.h declares the USBD routines without C linkage; included here in
// a C block first, so that usb_api.h finds it already there and C++ calls link to the platform's.
extern "C" {
#include <usb.h>
#include <usbdlib.h>
}
#include "usb_api.h"

#include "bench_log.h"

namespace {

// Marks the probe's own pool blocks; allocation and ExFreePoolWithTag must use the same tag.
constexpr ULONG kProbeTag = 0x72506257u; // "WbPr"
constexpr ULONG kBlockBytes = 100;

// The device extension, created by ProbeAddDevice and gone with the device object. Lower is the
// next device down the stack, which receives the probe's own requests as well as the forwarded
// ones.
struct PROBE_DEVICE {
    PDEVICE_OBJECT Lower;
    BENCH_LOG Log;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the IRP belongs to the
// probe again and ProbeDispatch has to complete it a second time through Complete.
NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and returns once the lower drivers are done with it, without completing it.
// The caller still owns the IRP and must finish it.
NTSTATUS ForwardAndWait(PROBE_DEVICE *probe, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied rather than skipped because the completion routine is stored in the
    // next one. The three TRUE values call it on success, error and cancellation; a case left out
    // would never signal the event.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(probe->Lower, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

// One URB down the stack; waits at most 5 s, then cancels and waits for the cancellation.
NTSTATUS Submit(PROBE_DEVICE *probe, PURB urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, probe->Lower, nullptr, 0, nullptr,
                                             0, TRUE, &done, &io);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This control code carries its URB in Argument1 of the next stack location, not in the input
    // or output buffer, which is why both are passed as null above.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(probe->Lower, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER limit;
        limit.QuadPart = -5000LL * 10000;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            // This wait has no limit because the event, the status block and the caller's URB stay
            // in use until the request completes; returning earlier would leave the stack below
            // writing to dead stack memory.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        // The I/O manager frees this IRP on completion, so the final status is read from io and
        // not from the IRP.
        status = io.Status;
    }
    return status;
}

// Success needs both results: the status of the IRP and the USBD status inside the URB. Details
// follow directly after "ok" and so bring their own leading space, as in "probe: device
// descriptor: ok ids=3d5a:0101".
void Report(PROBE_DEVICE *probe, const char *step, NTSTATUS status, PURB urb, const char *details) {
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
        BenchLogText(&probe->Log, "probe: ");
        BenchLogText(&probe->Log, step);
        BenchLogText(&probe->Log, ": ok");
        BenchLogText(&probe->Log, details);
        BenchLogText(&probe->Log, "\n");
        return;
    }
    char text[64] = "probe: ";
    ULONG n = 7;
    // The step name is cut so that the text stays below 54 characters plus terminator. The longest
    // name used here, "configuration descriptor", has 24 and ends at 31.
    for (const char *s = step; *s != 0 && n < sizeof text - 10; s++)
        text[n++] = *s;
    text[n] = 0;
    BenchLogStatus(&probe->Log, text, status);
    BenchLogStatus(&probe->Log, "  usbd", (NTSTATUS)urb->UrbHeader.Status);
}

// Sends a class request to interface 0 with no data stage, since the zeroed URB has neither buffer
// nor length and the flags leave the direction as host to device. The value alone tells the two
// uses apart.
NTSTATUS ClassRequest(PROBE_DEVICE *probe, USHORT value, const char *step) {
    URB urb;
    RtlZeroMemory(&urb, sizeof urb);
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_CLASS_INTERFACE;
    urb.UrbControlVendorClassRequest.TransferFlags = 0;
    urb.UrbControlVendorClassRequest.Request = 0x22;
    urb.UrbControlVendorClassRequest.Value = value;
    urb.UrbControlVendorClassRequest.Index = 0;
    NTSTATUS status = Submit(probe, &urb);
    Report(probe, step, status, &urb, "");
    return status;
}

NTSTATUS Bulk(PROBE_DEVICE *probe, USBD_PIPE_HANDLE pipe, PUCHAR buffer, ULONG length, bool in, ULONG *moved,
              const char *step) {
    URB urb;
    RtlZeroMemory(&urb, sizeof urb);
    // An IN transfer may end early and still succeed, so success alone does not mean that the
    // whole block came back. The caller has to compare the count in moved.
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr, length,
        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
    NTSTATUS status = Submit(probe, &urb);
    *moved = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    Report(probe, step, status, &urb, "");
    return status;
}

void RunProbe(PROBE_DEVICE *probe) {
    URB urb;
    USB_DEVICE_DESCRIPTOR device;
    RtlZeroMemory(&urb, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &device, nullptr, sizeof device, nullptr);
    NTSTATUS status = Submit(probe, &urb);
    // Other ids only leave out the detail; the step still counts as ok and the run goes on.
    Report(probe, "device descriptor", status, &urb,
           NT_SUCCESS(status) && device.idVendor == 0x3D5A && device.idProduct == 0x0101 ? " ids=3d5a:0101"
                                                                                         : "");
    if (!NT_SUCCESS(status))
        return;

    // The configuration is read twice: first its 9-byte head, which holds the total length, then
    // the whole set with its interfaces and endpoints into a buffer of that size.
    USB_CONFIGURATION_DESCRIPTOR head;
    RtlZeroMemory(&urb, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, nullptr, sizeof head,
                                 nullptr);
    status = Submit(probe, &urb);
    // A total smaller than the head cannot be valid. The request itself succeeded then, so
    // STATUS_UNSUCCESSFUL is put in its place to make Report log a failure.
    if (!NT_SUCCESS(status) || head.wTotalLength < sizeof head) {
        Report(probe, "configuration descriptor", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status, &urb,
               "");
        return;
    }
    ULONG total = head.wTotalLength;
    PUSB_CONFIGURATION_DESCRIPTOR config =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, total, kProbeTag);
    if (config == nullptr)
        return;
    RtlZeroMemory(&urb, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr, total, nullptr);
    status = Submit(probe, &urb);
    Report(probe, "configuration descriptor", status, &urb, "");

    // Every interface with its first setting, as a port driver selects them.
    USBD_INTERFACE_LIST_ENTRY list[8];
    // The request builder stops at the first entry without an interface descriptor. The list is
    // cleared and at most 7 of its 8 entries are filled, so that end mark is always present.
    RtlZeroMemory(list, sizeof list);
    ULONG count = 0;
    for (PUCHAR at = (PUCHAR)config; NT_SUCCESS(status) && count < 7;) {
        // Looks from the current position for any interface number with alternate setting 0; -1
        // means that a field is not compared.
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(config, at, -1, 0, -1, -1, -1);
        if (found == nullptr)
            break;
        list[count++].InterfaceDescriptor = found;
        // Moves past the descriptor just found; otherwise the next search would return the same
        // one again.
        at = (PUCHAR)found + found->bLength;
    }
    PURB select = NT_SUCCESS(status) ? USBD_CreateConfigurationRequestEx(config, list) : nullptr;
    USBD_PIPE_HANDLE bulkIn = nullptr, bulkOut = nullptr;
    if (select != nullptr) {
        status = Submit(probe, select);
        if (NT_SUCCESS(status)) {
            for (ULONG i = 0; i < count; i++) {
                // Interface points into the select request's own memory, where the bus driver has
                // filled in the pipes. They must be read before select is freed; the pipe handles
                // copied out stay usable afterwards.
                PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
                for (ULONG p = 0; info != nullptr && p < info->NumberOfPipes; p++) {
                    if (info->Pipes[p].PipeType != UsbdPipeTypeBulk)
                        continue;
                    // Bit 7 of an endpoint address gives the direction: 0x81 is IN, 0x02 is OUT.
                    // The first bulk pipe of each direction is kept.
                    if (info->Pipes[p].EndpointAddress & 0x80)
                        bulkIn = bulkIn != nullptr ? bulkIn : info->Pipes[p].PipeHandle;
                    else
                        bulkOut = bulkOut != nullptr ? bulkOut : info->Pipes[p].PipeHandle;
                }
            }
        }
        Report(probe, "select configuration", status, select,
               bulkIn != nullptr && bulkOut != nullptr ? " bulk-pair" : "");
        ExFreePool(select);
    }
    ExFreePoolWithTag(config, kProbeTag);
    // Without a pair the remaining steps are skipped, yet ProbeDispatch still writes "probe:
    // done". That line marks the end of the run, not its success.
    if (bulkIn == nullptr || bulkOut == nullptr)
        return;

    ClassRequest(probe, 0x0201, "channel on");
    PUCHAR out = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 2 * kBlockBytes, kProbeTag);
    if (out != nullptr) {
        // One allocation serves both directions: bytes 0 to 99 are sent and bytes 100 to 199
        // receive.
        PUCHAR in = out + kBlockBytes;
        for (ULONG i = 0; i < kBlockBytes; i++) {
            // Since 7 is odd, the 100 values all differ modulo 256 (index 36 gives 255, index 37
            // gives 6), so shifted or swapped bytes show up. None of them is 0, so a byte that was
            // never received cannot match.
            out[i] = (UCHAR)(i * 7 + 3);
            in[i] = 0;
        }
        ULONG sent = 0, received = 0;
        // The block must go out before it can come back. If nothing returns, the IN request runs
        // into the time limit in Submit and is reported as failed.
        Bulk(probe, bulkOut, out, kBlockBytes, false, &sent, "bulk out");
        Bulk(probe, bulkIn, in, kBlockBytes, true, &received, "bulk in");
        BenchLogText(&probe->Log, sent == kBlockBytes && received == kBlockBytes &&
                                          RtlCompareMemory(out, in, kBlockBytes) == kBlockBytes
                                      ? "probe: loop: intact\n"
                                      : "probe: loop: not intact\n");
        ExFreePoolWithTag(out, kProbeTag);
    }
    URB reset;
    RtlZeroMemory(&reset, sizeof reset);
    reset.UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = bulkIn;
    // The argument is evaluated before Report runs, so the URB already holds its final status when
    // Report reads it. No transfer is pending on the pipe at this point, because Submit returns
    // only after completion.
    Report(probe, "reset bulk in", Submit(probe, &reset), &reset, "");
    ClassRequest(probe, 0x0100, "channel off");
}

// The status is handed back from the parameter because the IRP must not be touched once it has
// been completed.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS NTAPI ProbeDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PROBE_DEVICE *probe = (PROBE_DEVICE *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        // Power IRPs have their own protocol: the next one is released first, and this one goes
        // down through PoCallDriver instead of IoCallDriver.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(probe->Lower, Irp);
    }
    if (stack->MajorFunction != IRP_MJ_PNP) {
        if (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLOSE ||
            stack->MajorFunction == IRP_MJ_CLEANUP)
            return Complete(Irp, STATUS_SUCCESS);
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(probe->Lower, Irp);
    }
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        // The lower drivers must have started the device before it can take requests, so the probe
        // runs on the way back up. The start is held until the run ends and keeps the lower
        // drivers' status; failed steps appear only in the log.
        NTSTATUS status = ForwardAndWait(probe, Irp);
        if (NT_SUCCESS(status)) {
            RunProbe(probe);
            BenchLogText(&probe->Log, "probe: done\n");
        }
        return Complete(Irp, status);
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        // The IRP goes down while the device is still attached; detaching and deleting follow. The
        // result is saved first because probe lies in the extension, which goes away with the
        // device.
        NTSTATUS status = IoCallDriver(probe->Lower, Irp);
        IoDetachDevice(probe->Lower);
        IoDeleteDevice(DeviceObject);
        return status;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(probe->Lower, Irp);
}

NTSTATUS NTAPI ProbeAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(PROBE_DEVICE), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    PROBE_DEVICE *probe = (PROBE_DEVICE *)device->DeviceExtension;
    RtlZeroMemory(probe, sizeof *probe);
    // Overrides the default path in Append, which keeps the probe's lines apart from the bus
    // driver's.
    probe->Log.Path = L"\\??\\C:\\windows\\usbprobe.log";
    probe->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
    if (probe->Lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager does not clear this flag for devices created in AddDevice. It goes last,
    // once the extension is filled and the device attached.
    device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing is left to release, as each device object is deleted on its remove request.
VOID NTAPI ProbeUnload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)RegistryPath;
    // The table has one entry more than the constant, hence "<=". Every major function goes
    // through ProbeDispatch, so requests the probe does not handle reach the lower driver.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        DriverObject->MajorFunction[i] = ProbeDispatch;
    DriverObject->DriverExtension->AddDevice = ProbeAddDevice;
    DriverObject->DriverUnload = ProbeUnload;
    return STATUS_SUCCESS;
}
