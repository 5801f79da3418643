// The device capabilities the power code works from, and the reserved power-up work item.
#include "kernel_api.h"

#include "vcomdev.h"
#include "vcompwr.h"
#include "vcompwr_rules.h"

NTSTATUS VCOMPWR_QueryCapabilities(PVCOM_DEVICE_EXTENSION Ext) {
    // Asks the bus for the capabilities into the record itself; the answer shapes the power map.
    PDEVICE_OBJECT pdo = Ext->PhysicalDeviceObject;
    DEVICE_CAPABILITIES &caps = Ext->Capabilities;
    RtlZeroMemory(&caps, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    caps.Removable = 0;
    caps.SurpriseRemovalOK = 1;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
    if (irp != NULL) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        next->Parameters.DeviceCapabilities.Capabilities = &caps;
        IoSetCompletionRoutine(irp, VCOMDEV_SignalDone, &done, TRUE, TRUE, TRUE);
        (void)IoCallDriver(pdo, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
        IoFreeIrp(irp);
    }
    caps.D1Latency = VCOM_D1_LATENCY;
    caps.D2Latency = VCOM_D2_LATENCY;
    VCOMPWR_NormaliseStates(Ext);
    return status;
}

VOID VCOMPWR_NormaliseStates(PVCOM_DEVICE_EXTENSION Ext) {
    VCOMPWR_NormaliseMap(Ext->Capabilities.DeviceState);
}

NTSTATUS VCOMPWR_ReservePowerUp(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->PowerUpWorkItem == NULL)
        Ext->PowerUpWorkItem = IoAllocateWorkItem(Ext->Self);
    return Ext->PowerUpWorkItem != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID VCOMPWR_ReleasePowerUp(PVCOM_DEVICE_EXTENSION Ext) {
    // Every set to D0 holds a remove-lock reference until its power-up work has finished with
    // it, so the removal that releases the record finds the item idle.
    if (Ext->PowerUpWorkItem != NULL)
        IoFreeWorkItem(Ext->PowerUpWorkItem);
    Ext->PowerUpWorkItem = NULL;
}
