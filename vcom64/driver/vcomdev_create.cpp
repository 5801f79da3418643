#include "kernel_api.h"

#include "vcomdev_create.h"
#include "vcompwr.h"
#include "vcomser_close.h"
#include "vcomser_read.h"
#include "vcom_driver.h"
#include "vcomdev.h"
#include "vcomnam.h"
#include "vcomsvc.h"
#include "vcomusb.h"

namespace {

// The device object is always a serial port device, whatever the setup class says.
constexpr DEVICE_TYPE kCreatedDeviceType = 27;
// Name collisions tolerated before the creation is given up.
constexpr int kMaxNameAttempts = 4096;

PVOID AllocateZeroed(SIZE_T Bytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, VCOM_POOL_TAG);
    if (block != NULL)
        RtlZeroMemory(block, Bytes);
    return block;
}

template <typename T> VOID FreeBlock(T *&Block) {
    if (Block != NULL)
        ExFreePoolWithTag(Block, VCOM_POOL_TAG);
    Block = NULL;
}

VOID FreeSerialRecords(PVCOM_DEVICE_EXTENSION Ext) {
    FreeBlock(Ext->PerfStats);
    FreeBlock(Ext->CommProp);
    FreeBlock(Ext->CommStatus);
    FreeBlock(Ext->HandFlow);
    FreeBlock(Ext->Timeouts);
    FreeBlock(Ext->SpecialChars);
}

// The receive ring (halved once when the full size is not available), the bulk-in slot table and
// the six serial records.
BOOLEAN AllocateBuffers(PVCOM_DEVICE_EXTENSION Ext) {
    LONG size = static_cast<LONG>(Ext->Defaults.RxRingSize);
    Ext->RxRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size + 2, VCOM_POOL_TAG));
    if (Ext->RxRing == NULL) {
        size /= 2;
        Ext->Defaults.RxRingSize = static_cast<ULONG>(size);
        Ext->RxRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size + 2, VCOM_POOL_TAG));
        if (Ext->RxRing == NULL)
            return FALSE;
    }
    Ext->RxSize = size;
    Ext->BulkInSlots = static_cast<PBULKIN_SLOT>(AllocateZeroed(sizeof(BULKIN_SLOT)));
    if (Ext->BulkInSlots == NULL)
        return FALSE;
    Ext->PerfStats = static_cast<PSERIALPERF_STATS>(AllocateZeroed(sizeof(SERIALPERF_STATS)));
    Ext->CommProp = static_cast<PSERIAL_COMMPROP>(AllocateZeroed(sizeof(SERIAL_COMMPROP)));
    Ext->CommStatus = static_cast<PSERIAL_STATUS>(AllocateZeroed(sizeof(SERIAL_STATUS)));
    Ext->HandFlow = static_cast<PSERIAL_HANDFLOW>(AllocateZeroed(sizeof(SERIAL_HANDFLOW)));
    Ext->Timeouts = static_cast<PSERIAL_TIMEOUTS>(AllocateZeroed(sizeof(SERIAL_TIMEOUTS)));
    Ext->SpecialChars = static_cast<PSERIAL_CHARS>(AllocateZeroed(sizeof(SERIAL_CHARS)));
    return Ext->PerfStats != NULL && Ext->CommProp != NULL && Ext->CommStatus != NULL &&
           Ext->HandFlow != NULL && Ext->Timeouts != NULL && Ext->SpecialChars != NULL;
}

VOID FreeNodeList(PLIST_ENTRY List) {
    if (List->Flink == NULL)
        return; // never initialised
    while (!IsListEmpty(List))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(List), TRANSFER_NODE, Link), VCOM_POOL_TAG);
}

USHORT WdmLevel() {
    if (IoIsWdmVersionAvailable(6, 0x00))
        return 3;
    if (IoIsWdmVersionAvailable(1, 0x20))
        return 2;
    if (IoIsWdmVersionAvailable(1, 0x10))
        return 1;
    return 0;
}

} // namespace

PDEVICE_OBJECT VCOMDEV_Create(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                              PUNICODE_STRING PortName, const CHAR *PortNameA) {
    UNICODE_STRING deviceName;
    if (!VCOMNAM_AllocateName(&deviceName, VCOM_NAME_BUFFER_BYTES))
        return NULL;
    UNICODE_STRING linkName;
    if (!VCOMNAM_AllocateName(&linkName, VCOM_NAME_BUFFER_BYTES)) {
        VCOMNAM_FreeName(&deviceName);
        return NULL;
    }
    PDEVICE_OBJECT device = NULL;
    // A port name too long for the link buffer cannot be named at all.
    BOOLEAN named = VCOMNAM_AppendWide(&linkName, L"\\??\\") && VCOMNAM_AppendCounted(&linkName, PortName);
    for (int attempt = 0; named && attempt < kMaxNameAttempts; ++attempt) {
        deviceName.Length = 0;
        ULONG number = static_cast<ULONG>(InterlockedIncrement(&VcomDriver.DeviceCounter));
        if (!VCOMNAM_AppendWide(&deviceName, L"\\Device\\KXVCOM_") ||
            !VCOMNAM_AppendNarrow(&deviceName, PortNameA) || !VCOMNAM_AppendWide(&deviceName, L"_") ||
            !VCOMNAM_AppendDecimal(&deviceName, number))
            break;
        NTSTATUS status = IoCreateDevice(DriverObject, sizeof(VCOM_DEVICE_EXTENSION), &deviceName,
                                         kCreatedDeviceType, 0, FALSE, &device);
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            device = NULL;
            continue;
        }
        if (!NT_SUCCESS(status))
            device = NULL;
        break;
    }
    if (device == NULL) {
        VCOMNAM_FreeName(&deviceName);
        VCOMNAM_FreeName(&linkName);
        return NULL;
    }
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_EXCLUSIVE;

    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(device);
    RtlZeroMemory(ext, sizeof(*ext));
    VCOMDEV_InitializeRecord(ext);
    ext->PhysicalDeviceObject = PhysicalDeviceObject;
    RtlCopyMemory(ext->PortNameA, PortNameA, sizeof(ext->PortNameA));
    ext->PortNameA[VCOM_PORT_NAME_A_CHARS] = '\0';
    ext->Self = device;
    ext->NamesCreated = 1;
    ext->Defaults = VcomDriver.CreationDefaults;
    if (ext->Defaults.ErrorLimit < 2)
        ext->Defaults.ErrorLimit = 2;
    ext->MaxPacketSize = ext->Defaults.MaxPacketSize;

    if (!AllocateBuffers(ext)) {
        FreeSerialRecords(ext);
        FreeBlock(ext->BulkInSlots);
        FreeBlock(ext->RxRing);
        VCOMNAM_FreeName(&deviceName);
        VCOMNAM_FreeName(&linkName);
        IoDeleteDevice(device);
        return NULL;
    }

    ext->DeviceName = deviceName;
    ext->SymbolicLinkName = linkName;
    ext->PortName = *PortName;
    PortName->Buffer = NULL;
    PortName->Length = 0;
    PortName->MaximumLength = 0;

    ext->RxRead = ext->RxRing;
    ext->RxWrite = ext->RxRing;
    ext->RxEmpty = 1;
    ext->RxAcceptLimit = ext->RxSize * 9 / 10;
    ext->RxHighWater = ext->RxSize * 4 / 5;
    ext->WdmLevel = WdmLevel();

    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

VOID VCOMDEV_FreeResources(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    VCOMSER_FlushQueuedNodes(ext);
    // A node timer that expired just as its request completed may still have its routine
    // queued; it must have run before the nodes go.
    KeFlushQueuedDpcs();
    FreeNodeList(&ext->ReadNodeFreeList);
    FreeNodeList(&ext->WriteNodeFreeList);
    FreeBlock(ext->ConfigDescriptor);
    FreeSerialRecords(ext);
    VCOMUSB_FreeInterfaceInfo(ext);
    if (ext->InterfaceLinkName.Buffer != NULL)
        RtlFreeUnicodeString(&ext->InterfaceLinkName);
    ext->InterfaceLinkName.Buffer = NULL;
    ext->InterfaceLinkName.Length = 0;
    ext->InterfaceLinkName.MaximumLength = 0;
    FreeBlock(ext->RxRing);
    ext->RxRead = NULL;
    ext->RxWrite = NULL;

    if (ext->BulkInSlots != NULL) {
        FreeBlock(ext->BulkInSlots->Buffer);
        if (ext->BulkInSlots->Irp != NULL)
            IoFreeIrp(ext->BulkInSlots->Irp);
        FreeBlock(ext->BulkInSlots);
    }
    PBULKOUT_SLOT out = ext->BulkOutSlotTable;
    if (out != NULL) {
        if (out->Irp != NULL)
            IoFreeIrp(out->Irp);
        InitializeListHead(&ext->BulkOutFreeSlots);
        ext->BulkOutSlotTable = NULL;
        ExFreePoolWithTag(out, VCOM_POOL_TAG);
    }
    VCOMSVC_CompleteAllLists(ext);
    VCOMPWR_ReleasePowerUp(ext);
}
