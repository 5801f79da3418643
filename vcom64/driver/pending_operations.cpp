// Interim forms of the operations declared in pending_operations.h.
//
// Every operation here does the least that is still true to its contract, so that a device can
// be added, started, opened, closed, stopped and removed, and the driver unloaded, before the
// full behaviour exists. Each says what it leaves out. They are replaced one by one by the
// modules that own them; nothing outside this file depends on their present shortcuts.
#include "kernel_api.h"

#include "pending_operations.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomdsp.h"
#include "vcomlog.h"
#include "vcomser_close.h"
#include "vcomsvc.h"

namespace {

constexpr USHORT kNameBufferBytes = 1024;
constexpr ULONG kDeviceTypeSerialPort = 27;
constexpr LONGLONG kFailedForwardWait = 1000 * VCOM_MS;

// ---- counted wide strings with pool buffers ----------------------------------------------------

BOOLEAN AllocateName(PUNICODE_STRING Name, USHORT Bytes) {
    Name->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, Bytes, VCOM_POOL_TAG));
    Name->Length = 0;
    Name->MaximumLength = Name->Buffer != NULL ? Bytes : 0;
    if (Name->Buffer != NULL)
        RtlZeroMemory(Name->Buffer, Bytes);
    return Name->Buffer != NULL;
}

VOID FreeName(PUNICODE_STRING Name) {
    if (Name->Buffer != NULL)
        ExFreePoolWithTag(Name->Buffer, VCOM_POOL_TAG);
    Name->Buffer = NULL;
    Name->Length = 0;
    Name->MaximumLength = 0;
}

VOID AppendChar(PUNICODE_STRING Name, WCHAR Char) {
    if (Name->Length + sizeof(WCHAR) < Name->MaximumLength) { // keep room for a terminator
        Name->Buffer[Name->Length / sizeof(WCHAR)] = Char;
        Name->Length = static_cast<USHORT>(Name->Length + sizeof(WCHAR));
    }
}

VOID AppendWide(PUNICODE_STRING Name, PCWSTR Text) {
    for (; *Text != 0; ++Text)
        AppendChar(Name, *Text);
}

VOID AppendCounted(PUNICODE_STRING Name, PCUNICODE_STRING Text) {
    for (USHORT i = 0; i < Text->Length / sizeof(WCHAR); ++i)
        AppendChar(Name, Text->Buffer[i]);
}

VOID AppendNarrow(PUNICODE_STRING Name, const char *Text) {
    for (; *Text != '\0'; ++Text)
        AppendChar(Name, static_cast<WCHAR>(static_cast<UCHAR>(*Text)));
}

VOID AppendDecimal(PUNICODE_STRING Name, ULONG Value) {
    WCHAR digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(L'0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (n > 0)
        AppendChar(Name, digits[--n]);
}

// ---- requests ---------------------------------------------------------------------------------

NTSTATUS SignalEventDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request to the lower driver and waits until it comes back; the request is then
// ours again. A lower call that fails at once is waited for at most 1 s.
NTSTATUS ForwardAndWait(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Ext->LowerDeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kFailedForwardWait;
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout);
        return status;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}

NTSTATUS CompleteAdmitted(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
    VCOMDEV_Release(Ext, Irp, VCOM_KIND_GENERAL);
    return VCOMDEV_Complete(Irp, Status, 0);
}

NTSTATUS PassDownWithStatus(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    return VCOMDEV_PassDown(Ext, Irp);
}

// ---- device creation --------------------------------------------------------------------------

// Reads PortName from the device's hardware key into a new counted string.
BOOLEAN ReadPortName(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING PortName) {
    HANDLE key = NULL;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return FALSE;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"PortName");
    ULONG needed = 0;
    ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &needed);
    BOOLEAN ok = FALSE;
    if (needed != 0) {
        auto *info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, needed, VCOM_POOL_TAG));
        if (info != NULL) {
            if (NT_SUCCESS(
                    ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed)) &&
                info->Type == REG_SZ && info->DataLength >= 2 * sizeof(WCHAR) &&
                AllocateName(PortName, 2048)) {
                const auto *chars = reinterpret_cast<const WCHAR *>(info->Data);
                for (ULONG i = 0; i < info->DataLength / sizeof(WCHAR) && chars[i] != 0; ++i)
                    AppendChar(PortName, chars[i]);
                ok = PortName->Length != 0;
                if (!ok)
                    FreeName(PortName);
            }
            ExFreePoolWithTag(info, VCOM_POOL_TAG);
        }
    }
    ZwClose(key);
    return ok;
}

VOID NarrowPortName(PCUNICODE_STRING PortName, char *Narrow) {
    USHORT chars = PortName->Length / sizeof(WCHAR);
    USHORT n = 0;
    for (; n < chars && n < VCOM_PORT_NAME_A_CHARS; ++n)
        Narrow[n] = static_cast<char>(PortName->Buffer[n] & 0xFF);
    Narrow[n] = '\0';
}

// Creates the device object "\Device\KXVCOM_<port>_<n>", taking the next number on a name
// collision, and fills the names of the record.
PDEVICE_OBJECT CreateDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PUNICODE_STRING PortName) {
    char narrow[VCOM_PORT_NAME_A_CHARS + 1];
    NarrowPortName(PortName, narrow);

    UNICODE_STRING deviceName;
    if (!AllocateName(&deviceName, kNameBufferBytes))
        return NULL;
    PDEVICE_OBJECT device = NULL;
    for (;;) {
        deviceName.Length = 0;
        AppendWide(&deviceName, L"\\Device\\KXVCOM_");
        AppendNarrow(&deviceName, narrow);
        AppendChar(&deviceName, L'_');
        AppendDecimal(&deviceName, static_cast<ULONG>(InterlockedIncrement(&VcomDriver.DeviceCounter)));
        NTSTATUS status = IoCreateDevice(DriverObject, sizeof(VCOM_DEVICE_EXTENSION), &deviceName,
                                         kDeviceTypeSerialPort, 0, FALSE, &device);
        if (status == STATUS_OBJECT_NAME_COLLISION)
            continue;
        if (!NT_SUCCESS(status)) {
            FreeName(&deviceName);
            return NULL;
        }
        break;
    }
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_EXCLUSIVE;

    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(device);
    RtlZeroMemory(ext, sizeof(*ext));
    VCOMDEV_InitializeRecord(ext);
    ext->PhysicalDeviceObject = PhysicalDeviceObject;
    ext->Self = device;
    RtlCopyMemory(ext->PortNameA, narrow, sizeof(narrow));
    ext->NamesCreated = 1;
    ext->Defaults = VcomDriver.CreationDefaults;
    if (ext->Defaults.ErrorLimit < 2)
        ext->Defaults.ErrorLimit = 2;
    ext->MaxPacketSize = ext->Defaults.MaxPacketSize;

    if (!AllocateName(&ext->SymbolicLinkName, kNameBufferBytes)) {
        FreeName(&deviceName);
        IoDeleteDevice(device);
        return NULL;
    }
    AppendWide(&ext->SymbolicLinkName, L"\\??\\");
    AppendCounted(&ext->SymbolicLinkName, PortName);
    ext->DeviceName = deviceName;
    ext->PortName = *PortName;
    PortName->Buffer = NULL; // moved into the record
    device->Flags |= DO_POWER_PAGABLE;
    return device;
}

// Undoes an add that got as far as a device object.
VOID DestroyDevice(PDEVICE_OBJECT Device) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(Device);
    if (ext->NamesCreated)
        VCOMNAM_DeleteLink(Device);
    VCOMDEV_FreeResources(Device);
    if (ext->SlotIndex >= 0) {
        PDISPATCH_SLOT slot = VCOMDRV_Slot(ext->SlotIndex);
        if (slot->ThreadHandle != NULL || slot->ThreadObject != NULL) {
            VCOMDRV_StopSlotThread(ext->SlotIndex);
        } else {
            KIRQL irql = VCOMDEV_Lock(&VcomDriver.SlotTableLock);
            slot->InUse = 0;
            VCOMDEV_Unlock(&VcomDriver.SlotTableLock, irql);
        }
    }
    if (ext->LowerDeviceObject != NULL)
        IoDetachDevice(ext->LowerDeviceObject);
    IoDeleteDevice(Device);
}

// ---- Plug and Play ------------------------------------------------------------------------------

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    NTSTATUS status = ForwardAndWait(Ext, Irp);
    if (NT_SUCCESS(status))
        status = VCOMUSB_Configure(DeviceObject);
    if (NT_SUCCESS(status)) {
        Ext->Gone = 0;
        Ext->SurpriseStopped = 0;
        Ext->DeviceFlags |= DF_PRESENT | DF_STARTED;
        Ext->ReadErrorCount = 0;
        Ext->WriteErrorCount = 0;
        Ext->ReadStopRequested = 0;
        Ext->BulkInPaused = 0;
        Ext->BulkOutPaused = 0;
        if (Ext->PortOpen == 1)
            StartServices(Ext);
        KeSetEvent(&Ext->NewReadEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&Ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
        if (!VCOMNAM_CreateLink(DeviceObject))
            VCOMLOG_Print("%s-%d\n", "VCOMDSP_Dispatch", 1699);
    }
    return CompleteAdmitted(Ext, Irp, status);
}

// Stops the data threads; a pending wait learns that DSR dropped once the wait path exists.
VOID StopDataServices(PVCOM_DEVICE_EXTENSION Ext) {
    CancelReadThread(Ext, 0);
    CancelWriteThread(Ext, 0);
}

// Finishes what the queue still holds at removal and frees its entries.
VOID DrainQueue(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
    while (!IsListEmpty(&Ext->EntryFreeList))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&Ext->EntryFreeList), DISPATCH_ENTRY, Link),
                          VCOM_POOL_TAG);
    PLIST_ENTRY link = Ext->DispatchQueue.Flink;
    while (link != &Ext->DispatchQueue) {
        PDISPATCH_ENTRY entry = CONTAINING_RECORD(link, DISPATCH_ENTRY, Link);
        link = link->Flink;
        if (IoSetCancelRoutine(entry->Irp, NULL) == NULL)
            continue; // being cancelled: its cancel routine finishes it
        RemoveEntryList(&entry->Link);
        KeReleaseSpinLock(&Ext->QueueLock, irql);
        VCOMDEV_Release(Ext, entry->Irp, VCOM_KIND_GENERAL);
        VCOMDEV_Complete(entry->Irp, STATUS_CANCELLED, 0);
        ExFreePoolWithTag(entry, VCOM_POOL_TAG);
        irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
        link = Ext->DispatchQueue.Flink;
    }
    KeReleaseSpinLock(&Ext->QueueLock, irql);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PUCHAR Removed) {
    VCOMLOG_Print("<%s> -> IRP_MN_REMOVE_DEVICE\n", Ext->PortNameA);
    StopInterruptService(Ext);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Ext->QueueLock);
    Ext->DeviceFlags &= static_cast<USHORT>(~(DF_PRESENT | DF_CONFIGURED | DF_STARTED));
    Ext->DeviceFlags |= DF_REMOVED;
    KeReleaseSpinLock(&Ext->QueueLock, irql);
    VCOMSER_Cleanup(DeviceObject, Irp);
    *Removed = 1;
    if (Ext->NamesCreated)
        VCOMNAM_DeleteLink(DeviceObject);

    // The reaper stops the dispatch thread once this request has been handled.
    VCOMDRV_ReleaseSlot(Ext->SlotIndex);
    InterlockedDecrement(&Ext->OutstandingCount);
    IoReleaseRemoveLockAndWait(Ext->RemoveLockRef, Irp);
    VCOMSVC_EndThread(Ext);
    DrainQueue(Ext);
    VCOMDEV_FreeResources(DeviceObject);

    ForwardAndWait(Ext, Irp);
    IoDetachDevice(Ext->LowerDeviceObject);
    VCOMLOG_Print("<- IRP_MN_REMOVE_DEVICE, ntStatus(%08x)\n", 0u);
    // The request leaves the device before the device object goes.
    VCOMDEV_Complete(Irp, STATUS_SUCCESS, 0);
    IoDeleteDevice(DeviceObject); // the record is gone from here on
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS VCOMPNP_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Full form to come: device class and interface registration, capability query, bulk slots,
    // serial records and the receive ring.
    VCOMDRV_SetCreationDefaults();
    UNICODE_STRING portName = {0, 0, NULL};
    if (!ReadPortName(PhysicalDeviceObject, &portName))
        return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device = CreateDevice(DriverObject, PhysicalDeviceObject, &portName);
    FreeName(&portName); // empty unless the device could not take it
    if (device == NULL)
        return STATUS_UNSUCCESSFUL;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(device);

    ext->SlotIndex = VCOMDRV_AllocSlot();
    if (ext->SlotIndex < 0) {
        DestroyDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    ext->DeviceType = kDeviceTypeSerialPort;
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (ext->LowerDeviceObject == NULL) {
        DestroyDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    ext->Gone = 0;
    ext->SurpriseStopped = 0;
    ext->DeviceFlags = 0;
    if (ext->LowerDeviceObject->Flags & DO_POWER_PAGABLE)
        device->Flags |= DO_POWER_PAGABLE;
    device->StackSize = static_cast<CCHAR>(ext->LowerDeviceObject->StackSize + 1);

    ext->DevicePowerState = PowerDeviceD0;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(device, DevicePowerState, state);

    NTSTATUS status = VCOMDSP_StartThread(device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(status)) {
        DestroyDevice(device);
        return status;
    }
    ext->DeviceFlags = DF_PRESENT;
    return STATUS_SUCCESS;
}

NTSTATUS VCOMPNP_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR Removed) {
    // Full form to come: stop and restart with reconfiguration, capability adjustment, DSR drop
    // for a pending wait at surprise removal, interface state.
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    *Removed = 0;
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(DeviceObject, ext, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->QueueLock);
        if (ext->PortOpen == 1) {
            KeReleaseSpinLock(&ext->QueueLock, irql);
            return CompleteAdmitted(ext, Irp, STATUS_UNSUCCESSFUL);
        }
        ext->DeviceFlags |= DF_REMOVE_PENDING;
        KeReleaseSpinLock(&ext->QueueLock, irql);
        return PassDownWithStatus(ext, Irp, STATUS_SUCCESS);
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        NTSTATUS status = ForwardAndWait(ext, Irp);
        if (ext->DeviceFlags & DF_REMOVE_PENDING)
            ext->DeviceFlags &= static_cast<USHORT>(~DF_REMOVE_PENDING);
        else
            status = STATUS_SUCCESS;
        return CompleteAdmitted(ext, Irp, status);
    }
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(DeviceObject, ext, Irp, Removed);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        if (!(ext->DeviceFlags & DF_STOPPED)) {
            StopInterruptService(ext);
            StopDataServices(ext);
            VCOMUSB_Unconfigure(DeviceObject);
            ext->DeviceFlags &= static_cast<USHORT>(~DF_STARTED);
            ext->DeviceFlags |= DF_STOPPED;
        }
        return PassDownWithStatus(ext, Irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        VCOMLOG_Print("<%s> -> IRP_MN_SURPRISE_REMOVAL\n", ext->PortNameA);
        ext->DeviceFlags &= static_cast<USHORT>(~(DF_PRESENT | DF_STARTED));
        ext->DeviceFlags |= DF_SURPRISE_REMOVED;
        StopInterruptService(ext);
        VCOMLOG_Print("<%s> interrupt service stopped.\n", ext->PortNameA);
        ext->Gone = 1;
        ext->SurpriseStopped = 1;
        StopDataServices(ext);
        if (ext->NamesCreated)
            VCOMNAM_DeleteLink(DeviceObject);
        VCOMLOG_Print("<%s> <- IRP_MN_SURPRISE_REMOVAL\n", ext->PortNameA);
        return PassDownWithStatus(ext, Irp, STATUS_SUCCESS);
    default:
        return VCOMDEV_PassDown(ext, Irp);
    }
}

BOOLEAN VCOMNAM_CreateLink(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->SymbolicLinkName.Buffer == NULL || ext->DeviceName.Buffer == NULL ||
        ext->PortName.Buffer == NULL)
        return FALSE;
    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&ext->SymbolicLinkName, &ext->DeviceName);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION)
        return FALSE;
    // The buffers were zero-filled and keep a spare character, so both names are terminated.
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->DeviceName.Buffer, REG_SZ,
                                   ext->PortName.Buffer, ext->PortName.Length + sizeof(WCHAR));
    return NT_SUCCESS(status);
}

VOID VCOMNAM_DeleteLink(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->SymbolicLinkName.Buffer != NULL)
        IoDeleteSymbolicLink(&ext->SymbolicLinkName);
    FreeName(&ext->SymbolicLinkName);
    if (ext->DeviceName.Buffer != NULL)
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->DeviceName.Buffer);
    FreeName(&ext->DeviceName);
    FreeName(&ext->PortName);
    ext->NamesCreated = 0;
}

VOID VCOMDEV_FreeResources(PDEVICE_OBJECT DeviceObject) {
    // Full form to come: transfer nodes, descriptors, serial records, ring and bulk slots. None
    // of them is allocated yet; what waits on the completion lists is completed.
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    VCOMSER_FlushQueuedNodes(ext);
    VCOMSVC_CompleteAllLists(ext);
}

// ---- power --------------------------------------------------------------------------------------

namespace {

NTSTATUS WaitWakeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    PoStartNextPowerIrp(Irp);
    InterlockedDecrement(&ext->OutstandingCount);
    IoReleaseRemoveLock(ext->RemoveLockRef, Irp);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS VCOMPWR_Dispatch(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack) {
    // Full form to come: the system-to-device state map, power-down and power-up sequences.
    // Until then every request but a wait-wake is passed down as it is.
    if (Stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        // Holds its admission until the lower drivers complete it.
        IoMarkIrpPending(Irp);
        PoStartNextPowerIrp(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, WaitWakeDone, Ext, TRUE, TRUE, TRUE);
        PoCallDriver(Ext->LowerDeviceObject, Irp);
        return STATUS_PENDING;
    }
    return VCOMDEV_PassDownPower(Ext, Irp);
}

BOOLEAN VCOMPWR_NeedsWake(PVCOM_DEVICE_EXTENSION Ext, PIRP Irp) {
    if (Irp != NULL) {
        UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
        if (major != IRP_MJ_CREATE && major != IRP_MJ_WRITE && major != IRP_MJ_CLEANUP)
            return FALSE;
    }
    if (!Ext->Suspended)
        return FALSE;
    PDISPATCH_SLOT slot = VCOMDRV_Slot(Ext->SlotIndex);
    if (slot != NULL)
        KeSetEvent(&slot->PowerRetryEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

// ---- USB ----------------------------------------------------------------------------------------

NTSTATUS VCOMUSB_Configure(PDEVICE_OBJECT DeviceObject) {
    // Full form to come: descriptors, configuration selection and pipe choice. Until then the
    // device is configured without data pipes (LinkMode 4): the port opens, data services
    // do not start, and reads and writes are refused.
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    ext->DeviceFlags = DF_PRESENT;
    ext->BulkInPipe = VCOM_NO_PIPE;
    ext->BulkOutPipe = VCOM_NO_PIPE;
    ext->DataInterface = 0;
    ext->LinkMode = VCOM_LINK_NO_PIPES;
    ext->DeviceFlags |= DF_CONFIGURED;
    ext->Gone = 0;
    ext->SurpriseStopped = 0;
    StartInterruptService(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS VCOMUSB_Unconfigure(PDEVICE_OBJECT DeviceObject) {
    // Nothing was selected on the device, so there is nothing to deselect.
    (void)DeviceObject;
    return STATUS_SUCCESS;
}

NTSTATUS VCOMUSB_ResetBulkInPipe(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        return STATUS_SUCCESS; // no usable data pipes: nothing to reset
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS VCOMUSB_ResetBulkOutPipe(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        return STATUS_SUCCESS;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS Usb_EnableDevice(PVCOM_DEVICE_EXTENSION Ext) {
    // Full form to come: the class request that switches the handset's channel on. Always 0.
    (void)Ext;
    return STATUS_SUCCESS;
}

NTSTATUS Usb_DisableDevice(PVCOM_DEVICE_EXTENSION Ext) {
    (void)Ext;
    return STATUS_SUCCESS;
}

// ---- data threads -------------------------------------------------------------------------------

NTSTATUS StartServices(PVCOM_DEVICE_EXTENSION Ext) {
    // Full form to come: the read, bulk-in and write threads.
    if (Ext->LinkMode > VCOM_LINK_BULK_PAIR)
        return STATUS_UNSUCCESSFUL;
    return StartInterruptService(Ext->Self);
}

NTSTATUS CancelReadThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason) {
    // No read thread is ever started yet, so there is none to stop.
    (void)Ext;
    (void)Reason;
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CancelWriteThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason) {
    (void)Ext;
    (void)Reason;
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VCOMUSB_PauseBulkIn(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->BulkInThreadHandle == NULL && Ext->BulkInThreadObject == NULL)
        return STATUS_UNSUCCESSFUL; // no thread to pause
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS VCOMUSB_PauseBulkOut(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->WriteThreadHandle == NULL && Ext->WriteThreadObject == NULL)
        return STATUS_UNSUCCESSFUL;
    return STATUS_NOT_IMPLEMENTED;
}

// ---- serial control, read, write and wait -------------------------------------------------------

NTSTATUS VCOMSER_Control(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN AtRaisedLevel) {
    // Full form to come: every supported serial control code. Until then each code is answered
    // as an unsupported one.
    (void)AtRaisedLevel;
    return CompleteAdmitted(VCOMDEV_Record(DeviceObject), Irp, STATUS_NOT_SUPPORTED);
}

namespace {

// The checks every data request passes before it is admitted; the data path itself is to come.
NTSTATUS RefuseData(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Kind) {
    if (DeviceObject == NULL)
        return VCOMDEV_Complete(Irp, STATUS_DELETE_PENDING, 0);
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->PortOpen == 0)
        return VCOMDEV_Complete(Irp, STATUS_UNSUCCESSFUL, 0);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockRef, Irp);
    if (!NT_SUCCESS(status))
        return VCOMDEV_Complete(Irp, status, 0);
    InterlockedIncrement(VCOMDEV_KindCounter(ext, Kind));
    if (ext->LinkMode >= VCOM_LINK_NO_PIPES)
        status = STATUS_UNSUCCESSFUL;
    else if (!VCOMDEV_IsRunning(ext) || ext->Gone)
        status = STATUS_DELETE_PENDING;
    else
        status = STATUS_NOT_IMPLEMENTED;
    VCOMDEV_Release(ext, Irp, Kind);
    return VCOMDEV_Complete(Irp, status, 0);
}

} // namespace

NTSTATUS VCOMSER_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return RefuseData(DeviceObject, Irp, VCOM_KIND_READ);
}

NTSTATUS VCOMSER_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return RefuseData(DeviceObject, Irp, VCOM_KIND_WRITE);
}

VOID VCOMSER_EmptyRing(PVCOM_DEVICE_EXTENSION Ext) {
    KIRQL irql = VCOMDEV_Lock(&Ext->ReadLock);
    Ext->RxEmpty = 1;
    Ext->RxRead = Ext->RxRing;
    Ext->RxWrite = Ext->RxRing;
    VCOMDEV_Unlock(&Ext->ReadLock, irql);
}

VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext) {
    // No transfer node is queued before the read and write paths exist.
    (void)Ext;
}

VOID VCOMSER_AbortWait(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    KIRQL irql = VCOMDEV_Lock(&ext->EventLock);
    PIRP wait = ext->PendingWait;
    if (wait != NULL && IoSetCancelRoutine(wait, NULL) != NULL) {
        ext->PendingWait = NULL;
        wait->IoStatus.Information = 0;
        wait->IoStatus.Status = STATUS_CANCELLED;
        InsertTailList(&ext->EventDoneList, &wait->Tail.Overlay.ListEntry);
        KeSetEvent(&ext->EventDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    VCOMDEV_Unlock(&ext->EventLock, irql);
}

USHORT VCOMSER_UpdateEventState(PVCOM_DEVICE_EXTENSION Ext, USHORT Value, USHORT Mask, BOOLEAN ReportOnly) {
    // Full form to come with the wait path; no wait can be parked yet, so there is none to
    // complete. The event word itself is kept as it will be.
    constexpr USHORT kCts = 0x0008, kDsr = 0x0010, kLineStates = 0x01F8, kPendingEvents = 0xFE07;
    constexpr USHORT kParityError = 0x0200;
    USHORT previous = Ext->EventState;
    USHORT next = static_cast<USHORT>((Value & Mask) | (previous & ~Mask));
    next = static_cast<USHORT>((next & kDsr) ? (next | kCts) : (next & ~kCts));
    USHORT changes = static_cast<USHORT>((previous ^ next) & kLineStates);
    USHORT events = static_cast<USHORT>(changes | (next & kPendingEvents));
    next = static_cast<USHORT>(next & ~kParityError);
    events = static_cast<USHORT>(events & ~kParityError);
    Ext->EventState = next;
    return ReportOnly ? events : 0;
}
