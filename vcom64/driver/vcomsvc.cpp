#include "kernel_api.h"

#include "vcomsvc.h"
#include "vcomdev.h"
#include "vcom_driver.h"
#include "vcomser.h"

namespace {

constexpr LONGLONG kIdleWait = 5000 * VCOM_MS;
constexpr LONGLONG kStopPoll = 300 * VCOM_MS;

enum ServiceObject : ULONG {
    kExit = 0,
    kStop,
    kReadDone,
    kWriteDone,
    kGeneralDone,
    kEventDone,
};

// Takes one reference off ReadsAwaitingCompletion, never below 0.
VOID DecrementAwaiting(volatile LONG *Count) {
    for (;;) {
        LONG current = InterlockedCompareExchange(Count, 0, 0); // read atomically, as others add
        if (current <= 0)
            return;
        if (InterlockedCompareExchange(Count, current - 1, current) == current)
            return;
    }
}

} // namespace

NTSTATUS StartInterruptService(PDEVICE_OBJECT DeviceObject) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->ServiceHandle != NULL || ext->ServiceThread != NULL)
        return STATUS_SUCCESS;

    return VCOMDEV_StartThread(VCOMSVC_Thread, ext, &ext->ServiceStartedEvent, &ext->ServiceStartOk,
                               &ext->ServiceHandle, &ext->ServiceThread);
}

VOID StopInterruptService(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->ServiceHandle == NULL && Ext->ServiceThread == NULL)
        return;
    KeClearEvent(&Ext->ServiceStopAckEvent);
    KeSetEvent(&Ext->ServiceStopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Ext->ServiceStopAckEvent, Executive, KernelMode, FALSE, NULL);
    KeClearEvent(&Ext->ServiceStopAckEvent);
}

VOID VCOMSVC_Thread(PVOID Context) {
    auto *ext = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        VCOMDEV_FailThreadStart(&ext->ServiceStartOk, &ext->ServiceStartedEvent, STATUS_UNSUCCESSFUL);
        return;
    }
    auto *waitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * VCOM_SERVICE_WAIT_OBJECTS, VCOM_POOL_TAG));
    if (waitBlocks == NULL) {
        VCOMDEV_FailThreadStart(&ext->ServiceStartOk, &ext->ServiceStartedEvent, STATUS_NO_MEMORY);
        return;
    }
    KeClearEvent(&ext->ServiceExitEvent);
    KeClearEvent(&ext->ServiceStopEvent);
    KeSetEvent(&ext->ServiceStartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kIdleWait;
        NTSTATUS status = KeWaitForMultipleObjects(VCOM_SERVICE_WAIT_OBJECTS, ext->ServiceWaitTable, WaitAny,
                                                   Executive, KernelMode, FALSE, &timeout, waitBlocks);
        if (status == STATUS_TIMEOUT)
            continue;
        switch (static_cast<ULONG>(status - STATUS_WAIT_0)) {
        case kExit:
            KeClearEvent(&ext->ServiceExitEvent);
            ExFreePoolWithTag(waitBlocks, VCOM_POOL_TAG);
            // A pending wait-on-mask request completes with the events gathered so far; what
            // is still on the lists is completed when the record's resources are released.
            if (VCOMDEV_PortOpen(ext) == 1)
                VCOMSER_UpdateEventState(ext, 0, 0, FALSE);
            KeSetEvent(&ext->ServiceExitedEvent, IO_NO_INCREMENT, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        case kStop:
            KeClearEvent(&ext->ServiceStopEvent);
            KeSetEvent(&ext->ServiceStopAckEvent, IO_NO_INCREMENT, FALSE);
            break;
        case kReadDone:
            KeClearEvent(&ext->ReadDoneEvent);
            VCOMSVC_CompleteList(ext, &ext->ReadDoneList, &ext->ReadLock, VCOM_KIND_READ);
            break;
        case kWriteDone:
            KeClearEvent(&ext->WriteDoneEvent);
            VCOMSVC_CompleteList(ext, &ext->WriteDoneList, &ext->WriteLock, VCOM_KIND_WRITE);
            break;
        case kGeneralDone:
            KeClearEvent(&ext->GeneralDoneEvent);
            VCOMSVC_CompleteList(ext, &ext->GeneralDoneList, &ext->QueueLock, VCOM_KIND_GENERAL);
            break;
        case kEventDone:
            KeClearEvent(&ext->EventDoneEvent);
            VCOMSVC_CompleteList(ext, &ext->EventDoneList, &ext->EventLock, VCOM_KIND_GENERAL);
            break;
        default:
            break;
        }
    }
}

VOID VCOMSVC_CompleteList(PVCOM_DEVICE_EXTENSION Ext, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind) {
    for (;;) {
        KIRQL irql = VCOMDEV_Lock(Lock);
        if (IsListEmpty(List)) {
            VCOMDEV_Unlock(Lock, irql);
            break;
        }
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(List), IRP, Tail.Overlay.ListEntry);
        VCOMDEV_Unlock(Lock, irql);

        if (Kind == VCOM_KIND_READ)
            DecrementAwaiting(&Ext->ReadsAwaitingCompletion);
        VCOMDEV_Release(Ext, irp, Kind);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    if (Kind == VCOM_KIND_READ)
        KeSetEvent(&Ext->ReadsDrainedEvent, IO_NO_INCREMENT, FALSE);
}

VOID VCOMSVC_CompleteAllLists(PVCOM_DEVICE_EXTENSION Ext) {
    VCOMSVC_CompleteList(Ext, &Ext->ReadDoneList, &Ext->ReadLock, VCOM_KIND_READ);
    VCOMSVC_CompleteList(Ext, &Ext->WriteDoneList, &Ext->WriteLock, VCOM_KIND_WRITE);
    VCOMSVC_CompleteList(Ext, &Ext->GeneralDoneList, &Ext->QueueLock, VCOM_KIND_GENERAL);
    VCOMSVC_CompleteList(Ext, &Ext->EventDoneList, &Ext->EventLock, VCOM_KIND_GENERAL);
}

VOID VCOMSVC_EndThread(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->ServiceStopping) {
        while (Ext->ServiceHandle != NULL || Ext->ServiceThread != NULL)
            VCOMDEV_Sleep(Ext, kStopPoll);
        return;
    }
    if (Ext->ServiceHandle == NULL && Ext->ServiceThread == NULL)
        return;
    Ext->ServiceStopping = 1;
    KeClearEvent(&Ext->ServiceExitedEvent);
    KeSetEvent(&Ext->ServiceExitEvent, IO_NO_INCREMENT, FALSE);
    if (Ext->ServiceThread != NULL) {
        KeWaitForSingleObject(Ext->ServiceThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Ext->ServiceThread);
        Ext->ServiceThread = NULL;
    } else {
        KeWaitForSingleObject(&Ext->ServiceExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    if (Ext->ServiceHandle != NULL) {
        ZwClose(Ext->ServiceHandle);
        Ext->ServiceHandle = NULL;
    }
    Ext->ServiceStopping = 0;
}
