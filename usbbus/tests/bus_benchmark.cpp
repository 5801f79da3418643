// Throughput of the bus: bulk transfers against a source and a sink device, one transfer in
// flight at a time as the drivers keep them.
#include <benchmark/benchmark.h>

#include "usb_client.h"
#include "usbbus/usbbus.h"

namespace {

void BulkIn(benchmark::State &state) {
    usbsim::DeviceSpec spec = *usbsim::find_builtin("vendor");
    spec.mode = usbsim::DataMode::Source;
    auto dev = usbsim::Device::create(spec);
    dev->attach();
    usbtest::UsbClient client(dev->pdo());
    client.configure();
    ULONG size = (ULONG)state.range(0);
    for (auto _ : state) {
        auto t = client.bulk(client.pipe(0x82), true, size);
        t->wait(5000);
        benchmark::DoNotOptimize(t->moved());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}
BENCHMARK(BulkIn)->Arg(512)->Arg(4096)->UseRealTime();

void BulkOut(benchmark::State &state) {
    usbsim::DeviceSpec spec = *usbsim::find_builtin("vendor");
    spec.mode = usbsim::DataMode::Sink;
    auto dev = usbsim::Device::create(spec);
    dev->attach();
    usbtest::UsbClient client(dev->pdo());
    client.configure();
    ULONG size = (ULONG)state.range(0);
    std::vector<UCHAR> data(size, 0x5A);
    for (auto _ : state) {
        auto t = client.bulk(client.pipe(0x01), false, size, data.data(), 0);
        t->wait(5000);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}
BENCHMARK(BulkOut)->Arg(512)->Arg(4096)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
