#include "kernel_api.h"

#include "vcomser_close.h"
#include "vcomdev.h"
#include "vcomlog.h"
#include "vcomsvc.h"
#include "vcomser.h"
#include "vcomser_read.h"
#include "vcomser_write.h"
#include "vcomusb_threads.h"
#include "vcompnp.h"
#include "vcomusb.h"

namespace {

constexpr UCHAR kDtrOn = 0x01;
constexpr UCHAR kRtsOn = 0x02;
constexpr ULONG kStopForClose = 0;

} // namespace

VOID VCOMSER_FlushQueuedNodes(PVCOM_DEVICE_EXTENSION Ext) {
    VCOMSER_FlushReadQueue(Ext);
    VCOMSER_FlushWriteQueue(Ext);
}

NTSTATUS VCOMSER_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    VCOMSER_EmptyRing(ext);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->QueueLock);
    if (ext->CleanupBusy) {
        KeReleaseSpinLock(&ext->QueueLock, irql);
        return STATUS_SUCCESS;
    }
    ext->CleanupBusy = 1;
    KeReleaseSpinLock(&ext->QueueLock, irql);

    CancelReadThread(ext, kStopForClose);
    CancelWriteThread(ext, kStopForClose);
    VCOMSER_AbortWait(DeviceObject);
    VCOMSER_FlushQueuedNodes(ext);
    if (Irp != NULL)
        Irp->IoStatus.Information = 0;

    irql = KeAcquireSpinLockRaiseToDpc(&ext->QueueLock);
    ext->CleanupBusy = 0;
    KeReleaseSpinLock(&ext->QueueLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VCOMSER_Close(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    const char *port = ext->PortNameA;

    ext->DtrRts &= static_cast<UCHAR>(~(kDtrOn | kRtsOn));
    VCOMLOG_Print("<%s> -> CancelReadThread\n", port);
    CancelReadThread(ext, kStopForClose);
    VCOMLOG_Print("<%s> -> CancelWriteThread\n", port);
    CancelWriteThread(ext, kStopForClose);
    VCOMLOG_Print("<%s> -> StopInterruptService\n", port);
    StopInterruptService(ext);
    VCOMDEV_ClearFlags(ext, DF_OPEN_ACTIVE);
    VCOMDEV_SetPortOpen(ext, 0);
    VCOMSER_AbortWait(DeviceObject);
    VCOMSER_FlushQueuedNodes(ext);
    ext->TxHolding = 0;
    ext->RxHolding = 0;
    InterlockedExchange(&ext->ReadsAwaitingCompletion, 0);
    VCOMLOG_Print("<%s> -> Usb_DisableDevice\n", port);
    Usb_DisableDevice(ext);
    VCOMLOG_Print("<%s> -> Usb_DisableDevice end\n", port);
    return STATUS_SUCCESS;
}
