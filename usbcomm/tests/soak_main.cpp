// tallicom_soak: long runs of tallicom on the kernel, framework and USB bus stand-ins.
//
//   tallicom_soak --bytes N      N bytes each way through each port to a loopback device, written and
//                                read back at once by two threads per port, checked against the ordered
//                                stream both sides produce (nothing lost, repeated or reordered)
//   tallicom_soak --removals N   N surprise removals of each port, each with a read, a write and a wait
//                                pending; the other ports' requests stay pending meanwhile
//   --sleep-wake                 with --bytes: the system sleeps and wakes again once half of the bytes
//                                were written, while the threads go on
//   --devices K                  K ports at once (COM7, COM8, ...; default 1)
//   --receive own|continuous|both  the receive mode: the driver's own bulk read request, the framework's
//                                continuous reader, or one run of each (the default); the continuous
//                                reader drops what finds the ring full, so its writer keeps no more than
//                                half the ring in flight
//
// Every run checks at the end that the stand-ins saw no rule broken and that no pool of the driver or the
// framework is left after close, removal and unload. Exit 0 when everything held, 1 otherwise. The full runs
// are `--bytes 104857600`, `--removals 1000`, `--bytes 10485760 --sleep-wake`, each also with `--devices 8`;
// ctest runs reduced sizes.
#include "kmdf/fx_verifier.h"
#include "usbcomm_accepted.h"
#include "usbcomm_ops.h"

#include "usbbus/sim_bus.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kBulkOut = 0x01;

// The byte stream both sides produce and check; each port's stream starts from its own seed, so bytes
// crossing from one port to another are caught too.
struct Stream {
    uint64_t state;
    explicit Stream(unsigned port) : state(0x9E3779B97F4A7C15ull + 0x100000001B3ull * (port + 1)) {}
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state >> 24);
    }
};

struct Checksum {
    uint64_t value = 0xCBF29CE484222325ull; // FNV-1a: order matters
    void add(const uint8_t *bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            value ^= bytes[i];
            value *= 0x100000001B3ull;
        }
    }
};

double MiBPerSecond(uint64_t bytes, Clock::duration spent) {
    double seconds = std::chrono::duration<double>(spent).count();
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0;
}

bool Fail(const std::string &what) {
    std::fprintf(stderr, "tallicom_soak: %s\n", what.c_str());
    return false;
}

std::string PortName(unsigned index) {
    return "COM" + std::to_string(7 + index);
}

struct Port {
    unsigned index = 0;
    std::unique_ptr<usbsim::Device> device;
    wk::File *file = nullptr;
};

bool PlugAndOpen(PDRIVER_OBJECT driver, unsigned index, bool continuous, Port *port) {
    std::optional<usbsim::DeviceSpec> spec = usbsim::find_builtin("vendor");
    if (!spec)
        return Fail("the bus stand-in has no vendor device");
    spec->vendor_id = HandsetVendorId;
    spec->product_id = HandsetSerialProductId;
    spec->mode = usbsim::DataMode::Loopback;
    port->index = index;
    port->device = usbsim::Device::create(*spec);
    if (port->device == nullptr || port->device->attach() != STATUS_SUCCESS)
        return Fail("the device did not attach");
    std::string key = wk::device_hardware_key_path(port->device->pdo());
    wk::reg_create_key(key);
    wk::reg_set_string(key, "PortName", PortName(index));
    wk::reg_set_dword(key, "UseContinuousRead", continuous ? 1 : 0);
    usbsim::PlugResult plugged = port->device->plug(driver);
    if (plugged.add != STATUS_SUCCESS || plugged.start != STATUS_SUCCESS)
        return Fail("tallicom did not start on " + PortName(index));
    if (wk::io_open("\\\\.\\" + PortName(index), &port->file) != STATUS_SUCCESS)
        return Fail(PortName(index) + " did not open");
    return true;
}

// One port's two directions at once.
struct Flow {
    uint64_t total = 0;
    Checksum sent, received;
    uint64_t received_bytes = 0;
    uint64_t first_difference = UINT64_MAX;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> read_so_far{0};
    // The bytes the writer may be ahead of the reader (0: no limit).
    uint64_t window = 0;
    std::atomic<bool> write_failed{false}, read_failed{false};
    Clock::duration write_time{}, read_time{};
};

void Write(Port &port, Flow &flow, Clock::time_point start) {
    constexpr ULONG kChunk = 64 * 1024;
    Stream stream(port.index);
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t done = 0; done < flow.total && !flow.write_failed;) {
        ULONG length = static_cast<ULONG>(std::min<uint64_t>(kChunk, flow.total - done));
        if (flow.window > 0) {
            length = static_cast<ULONG>(std::min<uint64_t>(length, flow.window));
            // Waits for the reader to take what is in flight; it ends when the reader does.
            while (done + length - flow.read_so_far.load() > flow.window && !flow.read_failed)
                std::this_thread::yield();
        }
        for (ULONG i = 0; i < length; ++i)
            chunk[i] = stream.next();
        flow.sent.add(chunk.data(), length);
        ULONG moved = 0;
        if (wk::io_write(port.file, chunk.data(), length, &moved) != STATUS_SUCCESS || moved != length)
            flow.write_failed = true;
        done += moved;
        flow.written.store(done);
    }
    flow.write_time = Clock::now() - start;
}

void Read(Port &port, Flow &flow, Clock::time_point start) {
    constexpr ULONG kChunk = 64 * 1024;
    Stream expected(port.index);
    std::vector<uint8_t> chunk(kChunk);
    while (flow.received_bytes < flow.total && !flow.read_failed) {
        ULONG length = static_cast<ULONG>(std::min<uint64_t>(kChunk, flow.total - flow.received_bytes));
        ULONG got = 0;
        if (wk::io_read(port.file, chunk.data(), length, &got) != STATUS_SUCCESS || got == 0) {
            flow.read_failed = true;
            break;
        }
        flow.received.add(chunk.data(), got);
        for (ULONG i = 0; i < got; ++i)
            if (chunk[i] != expected.next() && flow.first_difference == UINT64_MAX)
                flow.first_difference = flow.received_bytes + i;
        flow.received_bytes += got;
        flow.read_so_far.store(flow.received_bytes);
    }
    flow.read_time = Clock::now() - start;
}

bool Transfer(PDRIVER_OBJECT driver, unsigned devices, bool continuous, uint64_t total, bool sleep_wake) {
    std::vector<Port> ports(devices);
    for (unsigned i = 0; i < devices; ++i)
        if (!PlugAndOpen(driver, i, continuous, &ports[i]))
            return false;
    std::vector<std::unique_ptr<Flow>> flows;
    for (unsigned i = 0; i < devices; ++i) {
        flows.push_back(std::make_unique<Flow>());
        flows.back()->total = total;
        // The continuous reader never stops reception: bytes that find the ring full are dropped (and
        // counted as buffer overruns). Like a station's protocol, the writer then keeps no more in flight
        // than half the ring holds; the driver's own bulk read request pauses reception itself.
        if (continuous) {
            SERIAL_COMMPROP properties = {};
            ULONG returned = 0;
            if (wk::io_control(ports[i].file, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &properties,
                               sizeof(properties), &returned) != STATUS_SUCCESS ||
                properties.CurrentRxQueue < 2)
                return Fail(PortName(i) + ": the port gives no receive queue size");
            flows.back()->window = properties.CurrentRxQueue / 2;
        }
    }
    Clock::time_point start = Clock::now();
    std::vector<NTSTATUS> slept(devices, STATUS_SUCCESS), woke(devices, STATUS_SUCCESS);
    std::thread power([&] {
        if (!sleep_wake)
            return;
        // Once every port is half way, with reads and writes in flight on each.
        auto halfway = [&] {
            for (auto &f : flows)
                if (f->written.load() < total / 2 && !f->read_failed && !f->write_failed)
                    return false;
            return true;
        };
        while (!halfway())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (unsigned i = 0; i < devices; ++i)
            slept[i] = wk::power_set_system(ports[i].device->pdo(), PowerSystemSleeping3, PowerActionSleep);
        for (unsigned i = 0; i < devices; ++i)
            woke[i] = wk::power_set_system(ports[i].device->pdo(), PowerSystemWorking, PowerActionSleep);
    });
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < devices; ++i) {
        threads.emplace_back([&, i] { Write(ports[i], *flows[i], start); });
        threads.emplace_back([&, i] { Read(ports[i], *flows[i], start); });
    }
    for (std::thread &t : threads)
        t.join();
    power.join();

    bool ok = true;
    std::printf("receive mode: %s; %u port(s), %llu bytes each way on each\n",
                continuous ? "the framework's continuous reader" : "the driver's own bulk read request",
                devices, static_cast<unsigned long long>(total));
    for (unsigned i = 0; i < devices; ++i) {
        Flow &f = *flows[i];
        const std::string name = PortName(i);
        std::printf(
            "  %s: out %.1f MiB/s, in %.1f MiB/s, checksum sent %016llx, received %016llx\n", name.c_str(),
            MiBPerSecond(total, f.write_time), MiBPerSecond(f.received_bytes, f.read_time),
            static_cast<unsigned long long>(f.sent.value), static_cast<unsigned long long>(f.received.value));
        if (sleep_wake && (slept[i] != STATUS_SUCCESS || woke[i] != STATUS_SUCCESS))
            ok = Fail(name + ": the sleep or the wake failed");
        if (f.write_failed)
            ok = Fail(name + ": a write failed or was cut short");
        if (f.read_failed || f.received_bytes != total)
            ok = Fail(name + ": the read side did not get every byte");
        if (f.sent.value != f.received.value || f.first_difference != UINT64_MAX)
            ok = Fail(name + ": the bytes read back differ from the bytes written, first at offset " +
                      std::to_string(f.first_difference));
        ULONG status[5] = {};
        ULONG returned = 0;
        wk::io_control(ports[i].file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, status, sizeof(status),
                       &returned);
        if (status[0] & SERIAL_ERROR_QUEUEOVERRUN)
            ok = Fail(name + ": the receive ring overran");
        SERIALPERF_STATS stats = {};
        wk::io_control(ports[i].file, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof(stats), &returned);
        if (stats.BufferOverrunErrorCount != 0)
            ok = Fail(name + ": " + std::to_string(stats.BufferOverrunErrorCount) +
                      " bytes were dropped on a full ring");
        if (wk::io_close(ports[i].file) != STATUS_SUCCESS)
            ok = Fail(name + ": close failed");
    }
    if (sleep_wake)
        std::printf("  sleep and wake with every port half way: %s\n", ok ? "held" : "failed");
    ports.clear(); // unplugged: surprise removal and removal
    return ok;
}

struct Pending {
    wk::AsyncIo *read = nullptr;
    wk::AsyncIo *write = nullptr;
    wk::AsyncIo *wait = nullptr;
};

bool Removals(PDRIVER_OBJECT driver, unsigned devices, bool continuous, unsigned count) {
    bool ok = true;
    Clock::time_point start = Clock::now();
    for (unsigned round = 0; round < count && ok; ++round) {
        std::vector<Port> ports(devices);
        std::vector<Pending> pending(devices);
        for (unsigned i = 0; i < devices; ++i) {
            if (!PlugAndOpen(driver, i, continuous, &ports[i]))
                return false;
            Port &port = ports[i];
            // A read that waits for bytes which never come, a write the handset never takes, a wait for an
            // event that never happens.
            SERIAL_TIMEOUTS none = {};
            ULONG returned = 0;
            wk::io_control(port.file, IOCTL_SERIAL_SET_TIMEOUTS, &none, sizeof(none), nullptr, 0, &returned);
            ULONG mask = SERIAL_EV_RXFLAG;
            wk::io_control(port.file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0, &returned);
            port.device->fault(usbsim::FaultKind::HangOut);
            pending[i].read = wk::io_read_async(port.file, 16);
            pending[i].write = wk::io_write_async(port.file, "pending", 7);
            pending[i].wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
            if (!port.device->wait_pending(kBulkOut, 1, std::chrono::milliseconds(20000)))
                ok = Fail(PortName(i) + ": the write never reached the device");
            for (wk::AsyncIo *io : {pending[i].read, pending[i].write, pending[i].wait})
                if (wk::io_status(io) != STATUS_PENDING)
                    ok = Fail(PortName(i) + ": a request that should wait completed at once");
        }
        // One port after another goes; the ports still there keep their requests pending.
        for (unsigned i = 0; i < devices; ++i) {
            Port &port = ports[i];
            PDEVICE_OBJECT pdo = port.device->pdo();
            SimBusMarkMissing(pdo);
            if (wk::pnp_surprise_removal(pdo) != STATUS_SUCCESS)
                ok = Fail(PortName(i) + ": surprise removal failed");
            for (wk::AsyncIo *io : {pending[i].read, pending[i].write, pending[i].wait}) {
                if (!wk::io_wait(io, 20000))
                    ok = Fail(PortName(i) + ": a request pending at surprise removal never completed");
                else if (wk::io_status(io) == STATUS_PENDING)
                    ok = Fail(PortName(i) + ": a request completed with STATUS_PENDING");
                wk::io_release(io);
            }
            for (unsigned j = i + 1; j < devices; ++j)
                for (wk::AsyncIo *io : {pending[j].read, pending[j].write, pending[j].wait})
                    if (wk::io_status(io) != STATUS_PENDING)
                        ok = Fail(PortName(j) + ": a request ended when " + PortName(i) + " was removed");
            if (wk::io_close(port.file) != STATUS_SUCCESS)
                ok = Fail(PortName(i) + ": close after surprise removal failed");
            if (wk::pnp_remove(pdo) != STATUS_SUCCESS)
                ok = Fail(PortName(i) + ": removal failed");
            if (SimBusPdoRemoved(pdo)) {
                port.device->raw()->Pdo = nullptr;
                wk::pnp_delete_pdo(pdo);
            }
        }
        ports.clear();
        wk::drain_deferred_work();
        if (wk::violation_count() != 0)
            ok = Fail("a rule was broken in round " + std::to_string(round));
        if (FxVerifierCount(FxRuleNone) != 0)
            ok = Fail(std::string("a framework rule was broken: ") + FxVerifierLastText());
        if (wk::pool_bytes(wk::pool_tag("Ucom")) != 0) {
            ok = Fail("round " + std::to_string(round) + " left " +
                      std::to_string(wk::pool_bytes(wk::pool_tag("Ucom"))) + " bytes of the driver's pool");
        }
    }
    std::printf("receive mode: %s; surprise removals: %u of each of %u port(s) in %.1f s\n",
                continuous ? "the framework's continuous reader" : "the driver's own bulk read request",
                count, devices, std::chrono::duration<double>(Clock::now() - start).count());
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t bytes = 0;
    unsigned removals = 0, devices = 1;
    bool sleep_wake = false;
    std::vector<bool> modes = {false, true};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bytes" && i + 1 < argc) {
            bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--sleep-wake") {
            sleep_wake = true;
        } else if (arg == "--removals" && i + 1 < argc) {
            removals = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--devices" && i + 1 < argc) {
            devices = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--receive" && i + 1 < argc) {
            std::string mode = argv[++i];
            if (mode == "own")
                modes = {false};
            else if (mode == "continuous")
                modes = {true};
            else if (mode != "both")
                devices = 0;
        } else {
            devices = 0;
        }
    }
    if (devices == 0 || devices > 64 || (bytes == 0 && removals == 0)) {
        std::fprintf(stderr, "usage: tallicom_soak [--bytes N [--sleep-wake]] [--removals N] [--devices K]\n"
                             "                     [--receive own|continuous|both]\n");
        return 2;
    }
    wk::reset();
    FxVerifierReset();
    wk::reg_create_key(wk::service_key_path("tallicom"));
    PDRIVER_OBJECT driver = nullptr;
    if (wk::load_driver("tallicom", DriverEntry, &driver) != STATUS_SUCCESS) {
        std::fprintf(stderr, "tallicom_soak: the driver did not load\n");
        return 1;
    }
    bool ok = true;
    for (bool continuous : modes) {
        if (bytes > 0)
            ok = Transfer(driver, devices, continuous, bytes, sleep_wake) && ok;
        if (removals > 0)
            ok = Removals(driver, devices, continuous, removals) && ok;
    }
    if (wk::unload_driver(driver) != STATUS_SUCCESS)
        ok = Fail("unload failed");
    usbsim::unload_bus_driver();
    if (wk::violation_count() != 0) {
        std::fprintf(stderr, "%s\n", wk::violations_report().c_str());
        ok = Fail("the stand-ins saw rules broken");
    }
    if (FxVerifierCount(FxRuleNone) != 0)
        ok = Fail(std::string("the framework stand-in saw rules broken: ") + FxVerifierLastText());
    size_t left = wk::pool_bytes(wk::pool_tag("Ucom")) + wk::pool_bytes(wk::pool_tag("FxWd"));
    if (left != 0)
        ok = Fail("pool of the driver or the framework left after unload");
    std::printf("violations: %zu, framework rule reports: %lu, pool left: %zu bytes\n",
                static_cast<size_t>(wk::violation_count()),
                static_cast<unsigned long>(FxVerifierCount(FxRuleNone)), left);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
