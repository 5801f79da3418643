// The PDO of a simulated device and its dispatch routines, as a USB hub serves its children.
#include "usbbus/sim_bus.h"

#include "sim_internal.h"

namespace {

PSIMBUS_PDO_EXTENSION PdoExtension(PDEVICE_OBJECT DeviceObject) {
    PSIMBUS_PDO_EXTENSION ext = (PSIMBUS_PDO_EXTENSION)DeviceObject->DeviceExtension;
    return ext != nullptr && ext->Signature == SIMBUS_PDO_SIGNATURE ? ext : nullptr;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A growing wide string of at most 200 characters, for ids and texts.
struct IdText {
    WCHAR Chars[200];
    ULONG Length = 0;

    void Text(const char *s) {
        while (*s != 0 && Length < 199) {
            Chars[Length++] = (WCHAR)*s++;
        }
    }
    void Hex(ULONG value, int digits) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (int i = digits - 1; i >= 0 && Length < 199; i--) {
            Chars[Length++] = (WCHAR)kDigits[(value >> (4 * i)) & 0xF];
        }
    }
    void End() { Chars[Length < 199 ? Length++ : 199] = 0; } // one string of a multi-string ends
};

// The ids and texts go to the Plug and Play manager in paged pool, which it frees.
NTSTATUS Hand(const IdText &text, bool multi, ULONG_PTR *information) {
    ULONG chars = text.Length + (multi ? 1 : 0);
    PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), SIMUSB_TAG);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, text.Chars, text.Length * sizeof(WCHAR));
    if (multi) {
        copy[text.Length] = 0;
    }
    *information = (ULONG_PTR)copy;
    return STATUS_SUCCESS;
}

void VidPid(IdText &t, const USB_DEVICE_DESCRIPTOR *d) {
    t.Text("USB\\VID_");
    t.Hex(d->idVendor, 4);
    t.Text("&PID_");
    t.Hex(d->idProduct, 4);
}

NTSTATUS QueryId(PSIMBUS_PDO_EXTENSION ext, BUS_QUERY_ID_TYPE type, ULONG_PTR *information) {
    const USB_DEVICE_DESCRIPTOR *d = (const USB_DEVICE_DESCRIPTOR *)ext->Device->DeviceDescriptor;
    IdText t;
    switch (type) {
    case BusQueryDeviceID:
        VidPid(t, d);
        t.End();
        return Hand(t, false, information);
    case BusQueryHardwareIDs:
        VidPid(t, d);
        t.Text("&REV_");
        t.Hex(d->bcdDevice, 4);
        t.End();
        VidPid(t, d);
        t.End();
        return Hand(t, true, information);
    case BusQueryCompatibleIDs: {
        // From the first interface, as the hub reports a single-function device.
        const PSIMUSB_DEVICE dev = ext->Device;
        ULONG length = UsbDescConfigLength(dev->Config, dev->ConfigLength);
        ULONG offset = UsbDescFindInterface(dev->Config, length, 0, -1, -1, -1, -1, -1);
        if (offset < length) {
            const UCHAR *i = dev->Config + offset;
            t.Text("USB\\Class_");
            t.Hex(i[5], 2);
            t.Text("&SubClass_");
            t.Hex(i[6], 2);
            t.Text("&Prot_");
            t.Hex(i[7], 2);
            t.End();
            t.Text("USB\\Class_");
            t.Hex(i[5], 2);
            t.End();
        }
        return Hand(t, true, information);
    }
    case BusQueryInstanceID:
        t.Text("PORT");
        t.Hex(ext->Port, 4);
        t.End();
        return Hand(t, false, information);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS QueryText(PSIMBUS_PDO_EXTENSION ext, DEVICE_TEXT_TYPE type, ULONG_PTR *information) {
    IdText t;
    if (type == DeviceTextDescription) {
        // The product string descriptor, when the device has one.
        const PSIMUSB_DEVICE dev = ext->Device;
        if (dev->Strings[2] != nullptr && dev->StringLengths[2] > 2) {
            for (ULONG i = 2; i + 1 < dev->StringLengths[2] && t.Length < 199; i += 2) {
                t.Chars[t.Length++] = (WCHAR)(dev->Strings[2][i] | (dev->Strings[2][i + 1] << 8));
            }
        } else {
            t.Text("USB device");
        }
    } else if (type == DeviceTextLocationInformation) {
        t.Text("Port_#");
        t.Hex(ext->Port, 4);
        t.Text(".Hub_#0001");
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    t.End();
    return Hand(t, false, information);
}

NTSTATUS Pnp(PDEVICE_OBJECT DeviceObject, PSIMBUS_PDO_EXTENSION ext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    ULONG_PTR information = Irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        ext->Started = TRUE;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        ext->Started = FALSE;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        ext->SurpriseRemoved = TRUE;
        SimUsbSetPresent(ext->Device, FALSE);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        ext->Started = FALSE;
        if (ext->Missing || ext->SurpriseRemoved) {
            // Gone for good: nothing may reach the device again, and the PDO goes with it.
            SimUsbSetPresent(ext->Device, FALSE);
            ext->Deleted = TRUE;
            Complete(Irp, STATUS_SUCCESS, 0);
            if (!ext->HostDeletes) {
                ext->Device->Pdo = nullptr;
                IoDeleteDevice(DeviceObject);
            }
            return STATUS_SUCCESS;
        }
        // Still plugged in: the PDO stays for the next driver; its transfers end.
        {
            KIRQL irql;
            KeAcquireSpinLock(&ext->Device->Lock, &irql);
            for (ULONG i = 1; i < SIMUSB_MAX_ENDPOINTS; i++) {
                SimUsbFlushEndpointLocked(ext->Device, &ext->Device->Endpoints[i], STATUS_CANCELLED,
                                          USBD_STATUS_CANCELED);
                ext->Device->Endpoints[i].Open = FALSE;
            }
            ext->Device->Configured = FALSE;
            KeReleaseSpinLock(&ext->Device->Lock, irql);
            SimUsbRunCompletions(ext->Device, nullptr);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        status = QueryId(ext, stack->Parameters.QueryId.IdType, &information);
        if (status == STATUS_NOT_SUPPORTED) {
            status = Irp->IoStatus.Status;
            information = Irp->IoStatus.Information;
        }
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = QueryText(ext, stack->Parameters.QueryDeviceText.DeviceTextType, &information);
        if (status == STATUS_NOT_SUPPORTED) {
            status = Irp->IoStatus.Status;
            information = Irp->IoStatus.Information;
        }
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        caps->Removable = TRUE;
        caps->SurpriseRemovalOK = FALSE;
        caps->UniqueID = FALSE;
        caps->Address = ext->Port;
        caps->UINumber = ext->Port;
        caps->DeviceD1 = FALSE;
        caps->DeviceD2 = FALSE;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) {
            caps->DeviceState[s] = PowerDeviceD3;
        }
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS relations =
                (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), SIMUSB_TAG);
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = DeviceObject;
            ObReferenceObject(DeviceObject);
            information = (ULONG_PTR)relations;
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
    return Complete(Irp, status, information);
}

NTSTATUS Power(PSIMBUS_PDO_EXTENSION ext, PIRP Irp) {
    (void)ext;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
    }
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

extern "C" NTSTATUS NTAPI SimBusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PSIMBUS_PDO_EXTENSION ext = PdoExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (ext == nullptr) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return SimUsbInternalDeviceControl(ext->Device, DeviceObject, Irp);
    case IRP_MJ_PNP:
        return Pnp(DeviceObject, ext, Irp);
    case IRP_MJ_POWER:
        return Power(ext, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return Complete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS, 0);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// The bus holds nothing driver-wide: its PDOs go with their devices, and it is unloaded only
// when none is left.
static void NTAPI SimBusUnload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
}

extern "C" void SimBusInitializeDriver(PDRIVER_OBJECT DriverObject) {
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        DriverObject->MajorFunction[i] = SimBusDispatch;
    }
    DriverObject->DriverUnload = SimBusUnload;
}

extern "C" NTSTATUS SimBusCreatePdo(PDRIVER_OBJECT DriverObject, PSIMUSB_DEVICE Device, ULONG Port,
                                    PDEVICE_OBJECT *Pdo) {
    *Pdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(SIMBUS_PDO_EXTENSION), nullptr, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PSIMBUS_PDO_EXTENSION ext = (PSIMBUS_PDO_EXTENSION)pdo->DeviceExtension;
    RtlZeroMemory(ext, sizeof *ext);
    ext->Signature = SIMBUS_PDO_SIGNATURE;
    ext->Device = Device;
    ext->Port = Port;
    Device->Pdo = pdo;
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    *Pdo = pdo;
    return STATUS_SUCCESS;
}

extern "C" void SimBusDeferDeletion(PDEVICE_OBJECT Pdo) {
    PSIMBUS_PDO_EXTENSION ext = PdoExtension(Pdo);
    if (ext != nullptr) {
        ext->HostDeletes = TRUE;
    }
}

extern "C" BOOLEAN SimBusPdoRemoved(PDEVICE_OBJECT Pdo) {
    PSIMBUS_PDO_EXTENSION ext = PdoExtension(Pdo);
    return ext != nullptr && ext->Deleted;
}

extern "C" void SimBusMarkMissing(PDEVICE_OBJECT Pdo) {
    PSIMBUS_PDO_EXTENSION ext = PdoExtension(Pdo);
    if (ext == nullptr) {
        return;
    }
    ext->Missing = TRUE;
    SimUsbSetPresent(ext->Device, FALSE);
}

extern "C" void SimBusDeletePdo(PSIMUSB_DEVICE Device) {
    PDEVICE_OBJECT pdo = Device->Pdo;
    if (pdo == nullptr) {
        return;
    }
    PSIMBUS_PDO_EXTENSION ext = PdoExtension(pdo);
    Device->Pdo = nullptr;
    SimUsbSetPresent(Device, FALSE);
    if (ext != nullptr) {
        ext->Deleted = TRUE;
    }
    IoDeleteDevice(pdo);
}
