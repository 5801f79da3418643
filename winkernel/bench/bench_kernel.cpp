// Costs of the stand-in's hot paths, as drivers on it pay them: a request sent down and
// completed back, a spin lock round trip, a pool block, an event handed between two threads.
#include "winkernel/harness.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

NTSTATUS NTAPI reclaim(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void BM_IrpSendAndComplete(benchmark::State &state) {
    wk::reset();
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, wk::PdoDescription());
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    for (auto _ : state) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_START_DEVICE;
        IoSetCompletionRoutine(irp, reclaim, nullptr, TRUE, TRUE, TRUE);
        benchmark::DoNotOptimize(IoCallDriver(pdo, irp));
        IoReuseIrp(irp, STATUS_SUCCESS);
    }
    IoFreeIrp(irp);
    wk::pnp_delete_pdo(pdo);
}
BENCHMARK(BM_IrpSendAndComplete);

void BM_SpinLock(benchmark::State &state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        KeReleaseSpinLock(&lock, irql);
    }
}
BENCHMARK(BM_SpinLock);

void BM_PoolBlock(benchmark::State &state) {
    const ULONG tag = wk::pool_tag("Bnch");
    for (auto _ : state) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 512, tag);
        benchmark::DoNotOptimize(block);
        ExFreePoolWithTag(block, tag);
    }
}
BENCHMARK(BM_PoolBlock);

void BM_EventPingPong(benchmark::State &state) {
    KEVENT ping;
    KEVENT pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop.load()) {
                break;
            }
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop.store(true);
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    partner.join();
}
BENCHMARK(BM_EventPingPong);

} // namespace

BENCHMARK_MAIN();
