// The bench's USB bus driver: a root-enumerated function driver whose one child is the simulated
// handset of the USB bus stand-in. The child's PDO, its URB handling and the device behind it are
// the stand-in's own kernel-side code (sim_device, urb_handler, bus_pdo), built here into a real
// kernel image so that a real function driver can be judged by an independent kernel.
//
// What the bench checks afterwards goes to a plain text file: every control request the device
// saw and, at removal, the counters of the data endpoints. The handset loops its bytes back, or,
// with HostPath set in the service key, exchanges them with a host file (host_bridge.h).
#include "kernel_api.h"
#include "usb_api.h"

#include "usbbus/sim_bus.h"
#include "usbbus/sim_device.h"

#include "bench_log.h"
#include "host_bridge.h"
#include "handset_descriptors.h"

namespace {

constexpr ULONG kFdoSignature = 0x4F444642u; // "BFDO"
constexpr ULONG kBenchTag = 0x68426257u;     // "WbBh"

struct BENCH_FDO {
    ULONG Signature;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;   // the root-enumerated device we were added for
    PDEVICE_OBJECT Lower; // where requests are passed down
    PSIMUSB_DEVICE Handset;
    PDEVICE_OBJECT ChildPdo; // while it exists
    BOOLEAN Started;
    // The worker completes finished transfers and writes the control log.
    HANDLE WorkerHandle;
    PVOID WorkerThread;
    KEVENT WorkEvent;
    volatile LONG StopWorker;
    BENCH_LOG Log;
};

BENCH_FDO *FdoOf(PDEVICE_OBJECT DeviceObject) {
    BENCH_FDO *fdo = (BENCH_FDO *)DeviceObject->DeviceExtension;
    return fdo != nullptr && fdo->Signature == kFdoSignature ? fdo : nullptr;
}

// The bus driver's child, for the URB path to find its FDO's worker.
BENCH_FDO *g_fdo = nullptr;
// Set up at load from the service key; used by the one handset.
HOST_BRIDGE g_bridge;
bool g_bridged = false;

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PassDown(BENCH_FDO *fdo, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(fdo->Lower, Irp);
}

NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits until the lower drivers are done with it.
NTSTATUS ForwardAndWait(BENCH_FDO *fdo, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(fdo->Lower, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

// ---- the worker ----

void LogControls(BENCH_FDO *fdo) {
    SIMUSB_CONTROL_RECORD records[16];
    ULONG count;
    while ((count = SimUsbTakeControls(fdo->Handset, records, 16)) != 0) {
        for (ULONG i = 0; i < count; i++)
            BenchLogControl(&fdo->Log, &records[i]);
    }
}

void LogEndpointCounters(BENCH_FDO *fdo) {
    const UCHAR endpoints[] = {0x80, 0x00};
    for (UCHAR endpoint : endpoints) {
        SIMUSB_ENDPOINT_STATS stats;
        if (NT_SUCCESS(SimUsbEndpointStats(fdo->Handset, endpoint, &stats)))
            BenchLogEndpoint(&fdo->Log, SimUsbResolveEndpoint(fdo->Handset, endpoint), &stats);
    }
}

// Runs at passive level. The device's own completion pass runs from its DPC; the worker runs it
// as well after every URB and at least every 10 ms, so that transfers also finish on a kernel
// that queues DPCs late or not at all.
VOID NTAPI Worker(PVOID Context) {
    BENCH_FDO *fdo = (BENCH_FDO *)Context;
    LARGE_INTEGER period;
    period.QuadPart = -10 * 10000; // 10 ms
    while (InterlockedCompareExchange(&fdo->StopWorker, 0, 0) == 0) {
        KeWaitForSingleObject(&fdo->WorkEvent, Executive, KernelMode, FALSE, &period);
        SimUsbRunCompletions(fdo->Handset, nullptr);
        if (g_bridged)
            HostBridgePump(&g_bridge);
        LogControls(fdo);
    }
    SimUsbRunCompletions(fdo->Handset, nullptr);
    LogControls(fdo);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID HandsetChanged(PVOID Context) {
    KeSetEvent(&((BENCH_FDO *)Context)->WorkEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS StartWorker(BENCH_FDO *fdo) {
    fdo->StopWorker = 0;
    NTSTATUS status =
        PsCreateSystemThread(&fdo->WorkerHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, fdo);
    if (!NT_SUCCESS(status)) {
        fdo->WorkerHandle = nullptr;
        return status;
    }
    status = ObReferenceObjectByHandle(fdo->WorkerHandle, THREAD_ALL_ACCESS, nullptr, KernelMode,
                                       &fdo->WorkerThread, nullptr);
    if (!NT_SUCCESS(status))
        fdo->WorkerThread = nullptr;
    return STATUS_SUCCESS;
}

void StopWorker(BENCH_FDO *fdo) {
    if (fdo->WorkerHandle == nullptr)
        return;
    InterlockedExchange(&fdo->StopWorker, 1);
    KeSetEvent(&fdo->WorkEvent, IO_NO_INCREMENT, FALSE);
    if (fdo->WorkerThread != nullptr) {
        KeWaitForSingleObject(fdo->WorkerThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(fdo->WorkerThread);
    } else {
        // No object to wait on: give the worker its period to see the flag.
        LARGE_INTEGER pause;
        pause.QuadPart = -100 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    ZwClose(fdo->WorkerHandle);
    fdo->WorkerHandle = nullptr;
    fdo->WorkerThread = nullptr;
}

// ---- the handset ----

NTSTATUS CreateHandset(BENCH_FDO *fdo) {
    SIMUSB_DEVICE_CONFIG cfg;
    RtlZeroMemory(&cfg, sizeof cfg);
    cfg.DeviceDescriptor = kHandsetDeviceDescriptor;
    cfg.ConfigDescriptor = kHandsetConfigDescriptor;
    cfg.ConfigLength = sizeof kHandsetConfigDescriptor;
    const UCHAR *strings[4] = {kHandsetString0, kHandsetString1, kHandsetString2, kHandsetString3};
    const ULONG lengths[4] = {kHandsetString0Length, kHandsetString1Length, kHandsetString2Length,
                              kHandsetString3Length};
    for (int i = 0; i < 4; i++) {
        cfg.Strings[i] = lengths[i] != 0 ? strings[i] : nullptr;
        cfg.StringLengths[i] = lengths[i];
    }
    // Bridged, the device keeps what it receives for the bridge; otherwise it loops it back.
    cfg.Mode = g_bridged ? SimUsbModeRecord : SimUsbModeLoopback;
    cfg.ControlReplyCount = kHandsetControlReplyCount;
    cfg.ControlReplies = kHandsetControlReplies;
    NTSTATUS status = SimUsbCreate(&cfg, &fdo->Handset);
    if (!NT_SUCCESS(status)) {
        fdo->Handset = nullptr;
        return status;
    }
    SimUsbSetNotify(fdo->Handset, HandsetChanged, fdo);
    return STATUS_SUCCESS;
}

// Whether this kernel runs deferred procedure calls at all (found at load).
bool g_dpcs_run = true;
KDPC g_dpc_check;
volatile LONG g_dpc_ran = 0;

VOID NTAPI DpcCheck(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    (void)Dpc;
    (void)Context;
    (void)Argument1;
    (void)Argument2;
    InterlockedExchange(&g_dpc_ran, 1);
}

// Queues a DPC and gives it 500 ms. On the platform it runs at once; a kernel whose
// KeInsertQueueDpc does nothing never runs it (the record is static, so a late run is harmless).
bool DpcsRun() {
    KeInitializeDpc(&g_dpc_check, DpcCheck, nullptr);
    KeInsertQueueDpc(&g_dpc_check, nullptr, nullptr);
    LARGE_INTEGER pause;
    pause.QuadPart = -10 * 10000;
    for (int i = 0; i < 50 && InterlockedCompareExchange(&g_dpc_ran, 0, 0) == 0; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    return InterlockedCompareExchange(&g_dpc_ran, 0, 0) != 0;
}

// The simulated device takes its completion DPC out of the queue as it goes. A kernel that runs
// no DPCs lacks that routine too (Wine aborts the process when it is called), so the device's
// memory is kept there instead.
void DestroyHandset(BENCH_FDO *fdo) {
    SimUsbSetPresent(fdo->Handset, FALSE);
    if (g_dpcs_run)
        SimUsbDestroy(fdo->Handset);
    else
        BenchLogText(&fdo->Log, "bus: handset memory kept, this kernel runs no DPCs\n");
    fdo->Handset = nullptr;
}

void StopBus(BENCH_FDO *fdo) {
    if (fdo->Handset == nullptr)
        return;
    // The handset goes away first, so that nothing waits on it when the worker stops.
    SimUsbSetPresent(fdo->Handset, FALSE);
    if (fdo->ChildPdo != nullptr) {
        SimBusDeletePdo(fdo->Handset);
        fdo->ChildPdo = nullptr;
    }
    StopWorker(fdo);
    if (g_bridged)
        HostBridgeStop(&g_bridge);
    LogEndpointCounters(fdo);
    BenchLogText(&fdo->Log, "bus: stop\n");
    DestroyHandset(fdo);
    fdo->Started = FALSE;
}

NTSTATUS StartBus(BENCH_FDO *fdo) {
    if (fdo->Started)
        return STATUS_SUCCESS;
    BenchLogText(&fdo->Log, "bus: start\n");
    NTSTATUS status = CreateHandset(fdo);
    if (!NT_SUCCESS(status)) {
        BenchLogStatus(&fdo->Log, "bus: handset not created", status);
        return status;
    }
    if (g_bridged) {
        status = HostBridgeStart(&g_bridge, fdo->Handset);
        BenchLogStatus(&fdo->Log, "bus: host bridge", status);
        if (!NT_SUCCESS(status)) {
            DestroyHandset(fdo);
            return status;
        }
    }
    status = StartWorker(fdo);
    if (!NT_SUCCESS(status)) {
        BenchLogStatus(&fdo->Log, "bus: worker not started", status);
        if (g_bridged)
            HostBridgeStop(&g_bridge);
        DestroyHandset(fdo);
        return status;
    }
    status = SimBusCreatePdo(fdo->Self->DriverObject, fdo->Handset, 1, &fdo->ChildPdo);
    if (!NT_SUCCESS(status)) {
        BenchLogStatus(&fdo->Log, "bus: child not created", status);
        fdo->ChildPdo = nullptr;
        StopBus(fdo);
        return status;
    }
    fdo->Started = TRUE;
    BenchLogText(&fdo->Log, "bus: child created\n");
    IoInvalidateDeviceRelations(fdo->Pdo, BusRelations);
    return STATUS_SUCCESS;
}

NTSTATUS AnswerBusRelations(BENCH_FDO *fdo, PIRP Irp) {
    PDEVICE_RELATIONS old = (PDEVICE_RELATIONS)Irp->IoStatus.Information;
    ULONG oldCount = old != nullptr ? old->Count : 0;
    ULONG count = oldCount + (fdo->ChildPdo != nullptr ? 1 : 0);
    ULONG size = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, size, kBenchTag);
    if (relations == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    relations->Count = 0;
    for (ULONG i = 0; i < oldCount; i++)
        relations->Objects[relations->Count++] = old->Objects[i];
    if (fdo->ChildPdo != nullptr) {
        ObReferenceObject(fdo->ChildPdo);
        relations->Objects[relations->Count++] = fdo->ChildPdo;
    }
    if (old != nullptr)
        ExFreePool(old);
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS FdoPnp(PDEVICE_OBJECT DeviceObject, BENCH_FDO *fdo, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ForwardAndWait(fdo, Irp);
        if (NT_SUCCESS(status))
            status = StartBus(fdo);
        return Complete(Irp, status, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            status = AnswerBusRelations(fdo, Irp);
            if (!NT_SUCCESS(status))
                return Complete(Irp, status, 0);
        }
        return PassDown(fdo, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, Irp);
    case IRP_MN_REMOVE_DEVICE: {
        StopBus(fdo);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(fdo, Irp);
        IoDetachDevice(fdo->Lower);
        g_fdo = nullptr;
        fdo->Signature = 0;
        IoDeleteDevice(DeviceObject);
        return status;
    }
    default:
        return PassDown(fdo, Irp);
    }
}

NTSTATUS FdoDispatch(PDEVICE_OBJECT DeviceObject, BENCH_FDO *fdo, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return FdoPnp(DeviceObject, fdo, Irp);
    case IRP_MJ_POWER:
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(fdo->Lower, Irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(fdo, Irp);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS NTAPI BenchDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BENCH_FDO *fdo = FdoOf(DeviceObject);
    if (fdo != nullptr)
        return FdoDispatch(DeviceObject, fdo, Irp);
    // The child: the stand-in's PDO code serves it.
    BENCH_FDO *parent = g_fdo;
    NTSTATUS status = SimBusDispatch(DeviceObject, Irp);
    if (parent != nullptr)
        KeSetEvent(&parent->WorkEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS NTAPI BenchAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
    if (g_fdo != nullptr)
        return STATUS_DEVICE_BUSY; // one handset per bench
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(BENCH_FDO), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    BENCH_FDO *fdo = (BENCH_FDO *)device->DeviceExtension;
    RtlZeroMemory(fdo, sizeof *fdo);
    fdo->Signature = kFdoSignature;
    fdo->Self = device;
    fdo->Pdo = Pdo;
    KeInitializeEvent(&fdo->WorkEvent, SynchronizationEvent, FALSE);
    fdo->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
    if (fdo->Lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    g_fdo = fdo;
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID NTAPI BenchUnload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    g_bridged = HostBridgeConfigure(&g_bridge, RegistryPath);
    g_dpcs_run = DpcsRun();
    if (!g_dpcs_run) {
        BENCH_LOG log = {nullptr, 0, 0};
        BenchLogText(&log, "bus: this kernel runs no DPCs; the worker completes the transfers\n");
    }
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        DriverObject->MajorFunction[i] = BenchDispatch;
    DriverObject->DriverExtension->AddDevice = BenchAddDevice;
    DriverObject->DriverUnload = BenchUnload;
    return STATUS_SUCCESS;
}
