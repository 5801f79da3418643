// wktest: a small loopback port driver that proves the kernel stand-in before real drivers land
// on it. Bytes written to the port are kept in a small buffer and handed to reads; a read that
// finds no data waits in a cancelable queue until a write arrives, it is cancelled, or the handle
// is cleaned up. Plug and Play start is forwarded synchronously with a completion routine,
// removal waits on the remove lock, and power requests are passed down.
//
// The same source builds against the stand-in and, with FT_REAL_KERNEL, as a real driver image.
#include "kernel_api.h"
#include "wktest_driver.h"

#define WKTEST_TAG ((ULONG)'W' | ((ULONG)'k' << 8) | ((ULONG)'T' << 16) | ((ULONG)'d' << 24))
#define WKTEST_BUFFER_SIZE 256

typedef struct _WKTEST_DEVICE {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    IO_REMOVE_LOCK RemoveLock;
    KSPIN_LOCK QueueLock; // ReadQueue, Buffer, BufferCount
    LIST_ENTRY ReadQueue;
    UCHAR Buffer[WKTEST_BUFFER_SIZE];
    ULONG BufferCount;
    LONG OpenCount;
    LONG Started;
    WKTEST_STATS Stats;
    UNICODE_STRING LinkName;
    WCHAR LinkBuffer[32];
} WKTEST_DEVICE, *PWKTEST_DEVICE;

typedef struct _WKTEST_GLOBALS {
    PVOID Scratch; // driver-wide pool block, freed at unload
    LONG DeviceCounter;
} WKTEST_GLOBALS;

static WKTEST_GLOBALS WkGlobals;

extern "C" DRIVER_INITIALIZE DriverEntry;
static DRIVER_ADD_DEVICE WkAddDevice;
static DRIVER_UNLOAD WkUnload;
static DRIVER_DISPATCH WkCreateClose;
static DRIVER_DISPATCH WkCleanup;
static DRIVER_DISPATCH WkRead;
static DRIVER_DISPATCH WkWrite;
static DRIVER_DISPATCH WkDeviceControl;
static DRIVER_DISPATCH WkPnp;
static DRIVER_DISPATCH WkPower;
static DRIVER_CANCEL WkCancelRead;
static IO_COMPLETION_ROUTINE WkSignalCompletion;

static NTSTATUS WkComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Moves up to `Length` buffered bytes into `Target`; the queue lock must be held.
static ULONG WkTakeBytes(PWKTEST_DEVICE Dev, PUCHAR Target, ULONG Length) {
    ULONG n = Dev->BufferCount < Length ? Dev->BufferCount : Length;
    RtlCopyMemory(Target, Dev->Buffer, n);
    RtlMoveMemory(Dev->Buffer, Dev->Buffer + n, Dev->BufferCount - n);
    Dev->BufferCount -= n;
    return n;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    WkGlobals.Scratch = ExAllocatePoolWithTag(NonPagedPool, 64, WKTEST_TAG);
    if (WkGlobals.Scratch == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WkGlobals.DeviceCounter = 0;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = WkCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = WkCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = WkCleanup;
    DriverObject->MajorFunction[IRP_MJ_READ] = WkRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = WkWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = WkDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = WkPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = WkPower;
    DriverObject->DriverExtension->AddDevice = WkAddDevice;
    DriverObject->DriverUnload = WkUnload;
    return STATUS_SUCCESS;
}

static VOID WkUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    if (WkGlobals.Scratch != NULL) {
        ExFreePoolWithTag(WkGlobals.Scratch, WKTEST_TAG);
        WkGlobals.Scratch = NULL;
    }
}

static NTSTATUS WkAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    LONG number = InterlockedIncrement(&WkGlobals.DeviceCounter) - 1;
    WCHAR nameBuffer[32];
    UNICODE_STRING name;
    NTSTATUS status = RtlStringCchPrintfW(nameBuffer, 32, L"\\Device\\WkTest%ld", number);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlInitUnicodeString(&name, nameBuffer);
    PDEVICE_OBJECT device = NULL;
    status = IoCreateDevice(DriverObject, sizeof(WKTEST_DEVICE), &name, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)device->DeviceExtension;
    RtlZeroMemory(dev, sizeof(*dev));
    dev->Self = device;
    dev->PhysicalDeviceObject = PhysicalDeviceObject;
    IoInitializeRemoveLock(&dev->RemoveLock, WKTEST_TAG, 0, 0);
    KeInitializeSpinLock(&dev->QueueLock);
    InitializeListHead(&dev->ReadQueue);

    status = RtlStringCbPrintfW(dev->LinkBuffer, sizeof(dev->LinkBuffer), L"\\DosDevices\\WKTEST%ld", number);
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&dev->LinkName, dev->LinkBuffer);
        status = IoCreateSymbolicLink(&dev->LinkName, &name);
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    dev->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (dev->LowerDeviceObject == NULL) {
        IoDeleteSymbolicLink(&dev->LinkName);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static NTSTATUS WkCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        NTSTATUS status = IoAcquireRemoveLock(&dev->RemoveLock, Irp);
        if (!NT_SUCCESS(status)) {
            return WkComplete(Irp, status, 0);
        }
        if (!dev->Started) {
            IoReleaseRemoveLock(&dev->RemoveLock, Irp);
            return WkComplete(Irp, STATUS_DEVICE_NOT_READY, 0);
        }
        InterlockedIncrement(&dev->OpenCount);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
    } else {
        InterlockedDecrement(&dev->OpenCount);
    }
    return WkComplete(Irp, STATUS_SUCCESS, 0);
}

// Completes every queued read of the file object (every queued read when FileObject is NULL).
static VOID WkFlushReads(PWKTEST_DEVICE Dev, PFILE_OBJECT FileObject, NTSTATUS Status) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&Dev->QueueLock, &irql);
    PLIST_ENTRY entry = Dev->ReadQueue.Flink;
    while (entry != &Dev->ReadQueue) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (FileObject != NULL && IoGetCurrentIrpStackLocation(irp)->FileObject != FileObject) {
            continue;
        }
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            continue; // its cancel routine is running and owns it
        }
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&Dev->QueueLock, irql);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        WkComplete(irp, Status, 0);
        IoReleaseRemoveLock(&Dev->RemoveLock, irp);
    }
}

static NTSTATUS WkCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    WkFlushReads(dev, IoGetCurrentIrpStackLocation(Irp)->FileObject, STATUS_CANCELLED);
    return WkComplete(Irp, STATUS_SUCCESS, 0);
}

static VOID WkCancelRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&dev->QueueLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    dev->Stats.ReadsCancelled++;
    KeReleaseSpinLock(&dev->QueueLock, irql);
    WkComplete(Irp, STATUS_CANCELLED, 0);
    IoReleaseRemoveLock(&dev->RemoveLock, Irp);
}

static NTSTATUS WkRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&dev->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return WkComplete(Irp, status, 0);
    }
    ULONG length = stack->Parameters.Read.Length;
    KIRQL irql;
    KeAcquireSpinLock(&dev->QueueLock, &irql);
    if (length == 0 || dev->BufferCount != 0) {
        ULONG n = WkTakeBytes(dev, (PUCHAR)Irp->AssociatedIrp.SystemBuffer, length);
        dev->Stats.ReadsCompleted++;
        KeReleaseSpinLock(&dev->QueueLock, irql);
        WkComplete(Irp, STATUS_SUCCESS, n);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
        return STATUS_SUCCESS;
    }
    IoMarkIrpPending(Irp);
    InsertTailList(&dev->ReadQueue, &Irp->Tail.Overlay.ListEntry);
    dev->Stats.ReadsQueued++;
    (void)IoSetCancelRoutine(Irp, WkCancelRead);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        // Cancelled before the routine was in place: finish it here.
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&dev->QueueLock, irql);
        WkComplete(Irp, STATUS_CANCELLED, 0);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&dev->QueueLock, irql);
    return STATUS_PENDING;
}

static NTSTATUS WkWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&dev->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return WkComplete(Irp, status, 0);
    }
    ULONG length = stack->Parameters.Write.Length;
    PUCHAR data = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&dev->QueueLock, &irql);
    ULONG room = WKTEST_BUFFER_SIZE - dev->BufferCount;
    ULONG accepted = length < room ? length : room;
    RtlCopyMemory(dev->Buffer + dev->BufferCount, data, accepted);
    dev->BufferCount += accepted;
    dev->Stats.BytesWritten += accepted;
    // Hand the bytes to waiting reads, oldest first; they are completed after the lock is gone.
    while (dev->BufferCount != 0 && !IsListEmpty(&dev->ReadQueue)) {
        PIRP read = CONTAINING_RECORD(dev->ReadQueue.Flink, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(read, NULL) == NULL) {
            break; // being cancelled; its cancel routine unlinks it
        }
        RemoveEntryList(&read->Tail.Overlay.ListEntry);
        PIO_STACK_LOCATION readStack = IoGetCurrentIrpStackLocation(read);
        read->IoStatus.Information =
            WkTakeBytes(dev, (PUCHAR)read->AssociatedIrp.SystemBuffer, readStack->Parameters.Read.Length);
        dev->Stats.ReadsCompleted++;
        InsertTailList(&done, &read->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&dev->QueueLock, irql);
    while (!IsListEmpty(&done)) {
        PIRP read = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        WkComplete(read, STATUS_SUCCESS, read->IoStatus.Information);
        IoReleaseRemoveLock(&dev->RemoveLock, read);
    }
    WkComplete(Irp, STATUS_SUCCESS, accepted);
    IoReleaseRemoveLock(&dev->RemoveLock, Irp);
    return STATUS_SUCCESS;
}

static NTSTATUS WkDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&dev->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return WkComplete(Irp, status, 0);
    }
    ULONG_PTR information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_WKTEST_GET_STATS:
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(WKTEST_STATS)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        {
            KIRQL irql;
            KeAcquireSpinLock(&dev->QueueLock, &irql);
            RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &dev->Stats, sizeof(WKTEST_STATS));
            KeReleaseSpinLock(&dev->QueueLock, irql);
        }
        information = sizeof(WKTEST_STATS);
        status = STATUS_SUCCESS;
        break;
    case IOCTL_SERIAL_GET_BAUD_RATE:
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SERIAL_BAUD_RATE)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        ((PSERIAL_BAUD_RATE)Irp->AssociatedIrp.SystemBuffer)->BaudRate = 115200;
        information = sizeof(SERIAL_BAUD_RATE);
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    WkComplete(Irp, status, information);
    IoReleaseRemoveLock(&dev->RemoveLock, Irp);
    return status;
}

static NTSTATUS WkSignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the lower drivers to finish it; the caller owns it again.
static NTSTATUS WkForwardAndWait(PWKTEST_DEVICE Dev, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, WkSignalCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Dev->LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

static NTSTATUS WkPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&dev->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return WkComplete(Irp, status, 0);
    }
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = WkForwardAndWait(dev, Irp);
        if (NT_SUCCESS(status)) {
            InterlockedExchange(&dev->Started, 1);
        }
        WkComplete(Irp, status, 0);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        if (dev->OpenCount > 0) {
            // A port in use refuses to go away.
            WkComplete(Irp, STATUS_DEVICE_BUSY, 0);
            IoReleaseRemoveLock(&dev->RemoveLock, Irp);
            return STATUS_DEVICE_BUSY;
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        InterlockedExchange(&dev->Started, 0);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = WkForwardAndWait(dev, Irp);
        if (NT_SUCCESS(status)) {
            InterlockedExchange(&dev->Started, 1);
        }
        WkComplete(Irp, status, 0);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
        return status;
    case IRP_MN_SURPRISE_REMOVAL:
        InterlockedExchange(&dev->Started, 0);
        WkFlushReads(dev, NULL, STATUS_DELETE_PENDING);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        InterlockedExchange(&dev->Started, 0);
        WkFlushReads(dev, NULL, STATUS_DELETE_PENDING);
        IoReleaseRemoveLockAndWait(&dev->RemoveLock, Irp);
        IoDeleteSymbolicLink(&dev->LinkName);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(dev->LowerDeviceObject, Irp);
        IoDetachDevice(dev->LowerDeviceObject);
        IoDeleteDevice(DeviceObject);
        return status;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(dev->LowerDeviceObject, Irp);
    IoReleaseRemoveLock(&dev->RemoveLock, Irp);
    return status;
}

#ifndef FT_REAL_KERNEL
static WKTEST_POWER_MODE WkPowerMode = WkTestPowerCorrect;
static LONG WkPowerDispatchCount = 0;
static PIRP WkHeldPower = NULL;

extern "C" void WkTestSetPowerMode(WKTEST_POWER_MODE Mode) {
    WkPowerMode = Mode;
    InterlockedExchange(&WkPowerDispatchCount, 0);
}

extern "C" LONG WkTestPowerDispatches(void) {
    return InterlockedCompareExchange(&WkPowerDispatchCount, 0, 0);
}

extern "C" BOOLEAN WkTestReleaseHeldPower(void) {
    PIRP irp = (PIRP)InterlockedExchangePointer((PVOID *)&WkHeldPower, NULL);
    if (irp == NULL) {
        return FALSE;
    }
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)IoGetCurrentIrpStackLocation(irp)->DeviceObject->DeviceExtension;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    PoCallDriver(dev->LowerDeviceObject, irp);
    IoReleaseRemoveLock(&dev->RemoveLock, irp);
    return TRUE;
}
#endif

static NTSTATUS WkPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWKTEST_DEVICE dev = (PWKTEST_DEVICE)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&dev->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        return WkComplete(Irp, status, 0);
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
    }
#ifndef FT_REAL_KERNEL
    InterlockedIncrement(&WkPowerDispatchCount);
    switch (WkPowerMode) {
    case WkTestPowerWithIoCallDriver:
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(dev->LowerDeviceObject, Irp);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
        return status;
    case WkTestPowerWithoutStartNext:
        IoSkipCurrentIrpStackLocation(Irp);
        status = PoCallDriver(dev->LowerDeviceObject, Irp);
        IoReleaseRemoveLock(&dev->RemoveLock, Irp);
        return status;
    case WkTestPowerHoldDeviceSet:
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            IoMarkIrpPending(Irp);
            InterlockedExchangePointer((PVOID *)&WkHeldPower, Irp);
            return STATUS_PENDING;
        }
        break;
    default:
        break;
    }
#endif
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(dev->LowerDeviceObject, Irp);
    IoReleaseRemoveLock(&dev->RemoveLock, Irp);
    return status;
}
