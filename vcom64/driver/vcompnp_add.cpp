// Adding a port.
#include "kernel_api.h"

#include "vcompnp.h"
#include "vcompwr.h"
#include "vcomusb_threads.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomdev_create.h"
#include "vcomdev_settings.h"
#include "vcomdsp.h"
#include "vcomnam.h"

namespace {

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}, the platform's COM port interface class.
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// {FFEC96A1-E012-4A30-B46B-C74E0A5836E0}, the interface class a modem-class port registers.
const GUID kModemInterface = {0xFFEC96A1, 0xE012, 0x4A30, {0xB4, 0x6B, 0xC7, 0x4E, 0x0A, 0x58, 0x36, 0xE0}};

VOID RegisterInterface(PVCOM_DEVICE_EXTENSION Ext) {
    const GUID *interfaceClass = NULL;
    if (Ext->DeviceType == VCOM_DEVICE_TYPE_SERIAL_PORT)
        interfaceClass = &kComPortInterface;
    else if (Ext->DeviceType == VCOM_DEVICE_TYPE_MODEM)
        interfaceClass = &kModemInterface;
    if (interfaceClass == NULL)
        return;
    // A port without its interface still works through its link; failures are not fatal.
    if (NT_SUCCESS(IoRegisterDeviceInterface(Ext->PhysicalDeviceObject, interfaceClass, NULL,
                                             &Ext->InterfaceLinkName)))
        IoSetDeviceInterfaceState(&Ext->InterfaceLinkName, TRUE);
    else
        RtlZeroMemory(&Ext->InterfaceLinkName, sizeof(Ext->InterfaceLinkName));
}

// Undoes an add that got as far as a slot: the record's resources, the names, the interface, the
// slot (with the dispatch thread if one runs), the attachment and the device object.
VOID DestroyDevice(PDEVICE_OBJECT Device) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(Device);
    if (ext->InterfaceLinkName.Buffer != NULL)
        IoSetDeviceInterfaceState(&ext->InterfaceLinkName, FALSE);
    VCOMDEV_FreeResources(Device);
    if (ext->NamesCreated)
        VCOMNAM_DeleteLink(Device);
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

} // namespace

NTSTATUS VCOMPNP_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    VCOMDRV_SetCreationDefaults();

    UNICODE_STRING portName;
    if (!VCOMNAM_ReadPortName(PhysicalDeviceObject, &portName))
        return STATUS_UNSUCCESSFUL;
    CHAR narrow[VCOM_PORT_NAME_A_CHARS + 1];
    VCOMNAM_NarrowPortName(&portName, narrow);
    PDEVICE_OBJECT device = VCOMDEV_Create(DriverObject, PhysicalDeviceObject, &portName, narrow);
    VCOMNAM_FreeName(&portName); // empty once the record took it
    if (device == NULL)
        return STATUS_UNSUCCESSFUL;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(device);
    // Before the bulk-in slot is made: its buffer takes the configured transfer size.
    VCOMDEV_ReadDeviceSettings(ext, PhysicalDeviceObject);
    ext->SlotIndex = VCOMDRV_AllocSlot();
    if (ext->SlotIndex < 0) {
        DestroyDevice(device);
        return STATUS_UNSUCCESSFUL;
    }

    ext->DeviceType = VCOMNAM_DeviceClass(PhysicalDeviceObject);
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (ext->LowerDeviceObject == NULL) {
        DestroyDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    ext->Self = device;
    ext->PhysicalDeviceObject = PhysicalDeviceObject;
    VCOMDEV_SetGone(ext, 0);
    ext->SurpriseStopped = 0;
    VCOMDEV_AssignFlags(ext, 0);

    VCOMPWR_QueryCapabilities(ext);

    if (ext->LowerDeviceObject->Flags & DO_POWER_PAGABLE)
        device->Flags |= DO_POWER_PAGABLE;
    else
        device->Flags &= ~DO_POWER_PAGABLE;
    device->StackSize = static_cast<CCHAR>(ext->LowerDeviceObject->StackSize + 1);

    RegisterInterface(ext);

    NTSTATUS status = VCOMUSB_AllocBulkInSlot(ext);
    if (NT_SUCCESS(status))
        status = VCOMUSB_AllocBulkOutSlot(ext);
    if (NT_SUCCESS(status))
        status = VCOMPWR_ReservePowerUp(ext);
    if (!NT_SUCCESS(status)) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        DestroyDevice(device);
        return status;
    }

    ext->DevicePowerState = PowerDeviceD0;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(device, DevicePowerState, state);

    status = VCOMDSP_StartThread(device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(status)) {
        DestroyDevice(device);
        return status;
    }
    VCOMDEV_AssignFlags(ext, DF_PRESENT);
    return STATUS_SUCCESS;
}
