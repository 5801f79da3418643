// Starting, stopping and pausing the data threads.
#include "kernel_api.h"

#include "vcomdev.h"
#include "vcomser_read.h"
#include "vcomsvc.h"
#include "vcomusb_threads.h"

namespace {

constexpr LONGLONG kStopPoll = 300 * VCOM_MS;
constexpr LONGLONG kPauseLimit = 5000 * VCOM_MS;

BOOLEAN Exists(HANDLE Handle, PVOID Object) {
    return Handle != NULL || Object != NULL;
}

// Stops one data thread: its stop event, then its end. TRUE when there was a thread.
BOOLEAN StopThread(PVCOM_DEVICE_EXTENSION Ext, PHANDLE Handle, PVOID *Object, UCHAR *Stopping, PKEVENT Stop,
                   PKEVENT Stopped) {
    if (*Stopping) {
        // Another caller is stopping it: wait until it is gone.
        while (Exists(*Handle, *Object))
            VCOMDEV_Sleep(Ext, kStopPoll);
        return FALSE;
    }
    *Stopping = 1;
    BOOLEAN stopped = FALSE;
    if (Exists(*Handle, *Object)) {
        KeClearEvent(Stopped);
        KeSetEvent(Stop, IO_NO_INCREMENT, FALSE);
        VCOMUSB_AwaitThreadEnd(Handle, Object, Stopped);
        stopped = TRUE;
    }
    *Stopping = 0;
    return stopped;
}

NTSTATUS Pause(HANDLE Handle, PVOID Object, PKEVENT Request, PKEVENT Ack) {
    if (!Exists(Handle, Object))
        return STATUS_UNSUCCESSFUL;
    KeClearEvent(Ack);
    KeSetEvent(Request, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER limit;
    limit.QuadPart = -kPauseLimit;
    NTSTATUS status = KeWaitForSingleObject(Ack, Executive, KernelMode, FALSE, &limit);
    if (status == STATUS_TIMEOUT)
        KeClearEvent(Request);
    KeClearEvent(Ack);
    return status;
}

} // namespace

NTSTATUS StartServices(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->LinkMode > VCOM_LINK_BULK_PAIR)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = StartInterruptService(Ext->Self);
    status = VCOMUSB_StartReadThread(Ext);
    if (NT_SUCCESS(status))
        status = VCOMUSB_StartWriteThread(Ext);
    KeSetEvent(&Ext->NewReadEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Ext->NewWriteEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS VCOMUSB_StartThread(PVCOM_DEVICE_EXTENSION Ext, PKSPIN_LOCK Lock, PHANDLE Handle, PVOID *Object,
                             UCHAR *Starting, PKEVENT Started, PKSTART_ROUTINE Routine) {
    KIRQL irql = VCOMDEV_Lock(Lock);
    if (Exists(*Handle, *Object)) {
        VCOMDEV_Unlock(Lock, irql);
        return STATUS_SUCCESS;
    }
    if (irql > PASSIVE_LEVEL) {
        VCOMDEV_Unlock(Lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    if (*Starting) {
        VCOMDEV_Unlock(Lock, irql);
        return STATUS_SUCCESS;
    }
    KeClearEvent(Started);
    *Starting = 1;
    VCOMDEV_Unlock(Lock, irql);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, VCOM_THREAD_ACCESS, &attributes, NULL, NULL, Routine, Ext);
    if (!NT_SUCCESS(status) || handle == NULL) {
        *Starting = 0;
        *Handle = NULL;
        *Object = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    *Handle = handle;
    KeWaitForSingleObject(Started, Executive, KernelMode, FALSE, NULL);
    if (!*Starting) {
        // The thread could not run and has ended; its handle is the starter's to close.
        ZwClose(handle);
        *Handle = NULL;
        *Object = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, VCOM_THREAD_ACCESS, NULL, KernelMode, &object, NULL);
    if (NT_SUCCESS(status)) {
        *Object = object;
        ZwClose(handle);
        *Handle = NULL;
    } else {
        *Object = NULL; // the handle stays, so the thread can still be stopped and waited for
    }
    *Starting = 0;
    return status;
}

VOID VCOMUSB_AwaitThreadEnd(PHANDLE Handle, PVOID *Object, PKEVENT Stopped) {
    if (*Object != NULL) {
        KeWaitForSingleObject(*Object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(*Object);
        KeClearEvent(Stopped);
    } else {
        KeWaitForSingleObject(Stopped, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(Stopped);
    }
    if (*Handle != NULL)
        ZwClose(*Handle);
    *Handle = NULL;
    *Object = NULL;
}

NTSTATUS VCOMUSB_StartReadThread(PVCOM_DEVICE_EXTENSION Ext) {
    return VCOMUSB_StartThread(Ext, &Ext->ReadLock, &Ext->ReadThreadHandle, &Ext->ReadThreadObject,
                               &Ext->ReadThreadStarting, &Ext->ReadThreadStartedEvent, VCOMUSB_ReadThread);
}

NTSTATUS VCOMUSB_StartWriteThread(PVCOM_DEVICE_EXTENSION Ext) {
    return VCOMUSB_StartThread(Ext, &Ext->WriteLock, &Ext->WriteThreadHandle, &Ext->WriteThreadObject,
                               &Ext->WriteThreadStarting, &Ext->WriteThreadStartedEvent, VCOMUSB_WriteThread);
}

NTSTATUS CancelReadThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason) {
    (void)Reason;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (StopThread(Ext, &Ext->ReadThreadHandle, &Ext->ReadThreadObject, &Ext->ReadThreadStopping,
                   &Ext->ReadThreadStopEvent, &Ext->ReadThreadStoppedEvent))
        VCOMSER_EmptyRing(Ext);
    return STATUS_SUCCESS;
}

NTSTATUS CancelWriteThread(PVCOM_DEVICE_EXTENSION Ext, ULONG Reason) {
    (void)Reason;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    StopThread(Ext, &Ext->WriteThreadHandle, &Ext->WriteThreadObject, &Ext->WriteThreadStopping,
               &Ext->WriteThreadStopEvent, &Ext->WriteThreadStoppedEvent);
    return STATUS_SUCCESS;
}

NTSTATUS VCOMUSB_PauseBulkIn(PVCOM_DEVICE_EXTENSION Ext) {
    return Pause(Ext->BulkInThreadHandle, Ext->BulkInThreadObject, &Ext->BulkInFailureEvent,
                 &Ext->BulkInPauseAckEvent);
}

NTSTATUS VCOMUSB_PauseBulkOut(PVCOM_DEVICE_EXTENSION Ext) {
    return Pause(Ext->WriteThreadHandle, Ext->WriteThreadObject, &Ext->WritePauseEvent,
                 &Ext->WritePauseAckEvent);
}
