// Costs of the framework on the kernel stand-in (not a test): a request's round trip through the
// parallel queue and a serialized callback, a cancelable request parked and released, and the
// continuous reader's delivery of bulk-in data.
//     ./kmdf_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "fx_testdriver.h"
#include "kmdf/fx_verifier.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

namespace {

struct Bench {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<usbsim::Device> usb;
    wk::File *file = nullptr;

    explicit Bench(bool withUsb) {
        wk::reset();
        std::memset(&g_Fxt, 0, sizeof(g_Fxt));
        wk::set_violation_echo(false);
        wk::load_driver("fxbench", FxtDriverEntry, &driver);
        if (withUsb) {
            g_Fxt.UseUsb = TRUE;
            usb = usbsim::Device::create("cdc");
            usb->plug(driver);
        } else {
            wk::PdoDescription description;
            pdo = wk::pnp_create_pdo(nullptr, description);
            wk::pnp_add_device(driver, pdo);
            wk::pnp_start(pdo);
            wk::io_open("\\\\.\\FXTEST1", &file);
        }
    }
    ~Bench() {
        if (file != nullptr) {
            wk::io_close(file);
        }
        if (usb != nullptr) {
            usb->unplug();
            usb.reset();
        } else {
            wk::pnp_orderly_remove(pdo);
            wk::pnp_delete_pdo(pdo);
        }
        wk::unload_driver(driver);
        if (g_Fxt.UseUsb) {
            usbsim::unload_bus_driver();
        }
    }
};

void BM_RequestRoundTrip(benchmark::State &state) {
    Bench bench(false);
    for (auto _ : state) {
        ULONG returned = 0;
        wk::io_control(bench.file, IOCTL_FXT_PING, nullptr, 0, nullptr, 0, &returned);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

void BM_ParkAndRelease(benchmark::State &state) {
    Bench bench(false);
    for (auto _ : state) {
        wk::AsyncIo *io = wk::io_control_async(bench.file, IOCTL_FXT_PARK, nullptr, 0, 0);
        ULONG returned = 0;
        wk::io_control(bench.file, IOCTL_FXT_RELEASE, nullptr, 0, nullptr, 0, &returned);
        wk::io_wait(io, 5000);
        wk::io_release(io);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParkAndRelease)->UseRealTime();

void BM_ContinuousReader(benchmark::State &state) {
    Bench bench(true);
    std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x41);
    LONG expected = 0;
    for (auto _ : state) {
        if (expected + (LONG)chunk.size() > FXT_RECEIVE_CAPACITY) {
            state.PauseTiming();
            InterlockedExchange(&g_Fxt.ReceivedCount, 0);
            expected = 0;
            state.ResumeTiming();
        }
        bench.usb->send(chunk);
        expected += (LONG)chunk.size();
        while (InterlockedCompareExchange(&g_Fxt.ReceivedCount, 0, 0) < expected) {
            std::this_thread::yield();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_ContinuousReader)->Arg(64)->Arg(4096)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
