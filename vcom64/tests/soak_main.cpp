// brevicom_soak: long runs of brevicom on the kernel stand-in.
//
//   brevicom_soak --bytes N      N bytes each way through the port to a loopback device, written
//                                and read back at once by two threads, compared by checksum
//   brevicom_soak --removals N   N surprise removals, each with a read, a write and a wait pending
//
// Both check at the end that the stand-in saw no rule broken and that no pool of the driver is
// left after close, removal and unload. Exit 0 when everything held, 1 otherwise. The full runs
// are `--bytes 104857600` and `--removals 1000`; ctest runs reduced sizes.
#include "kernel_api.h"
#include "vcom_device.h"
#include "vcom_driver.h"

#include "usbbus/sim_bus.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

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

// The byte stream both sides produce and check: reordered, repeated or lost bytes change the
// checksum, and the first differing offset is reported.
struct Stream {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state >> 24);
    }
};

struct Checksum {
    uint64_t value = 0xCBF29CE484222325ull; // FNV-1a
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

struct Port {
    std::unique_ptr<usbsim::Device> device;
    wk::File *file = nullptr;
};

bool PlugAndOpen(PDRIVER_OBJECT driver, Port *port) {
    port->device = usbsim::Device::create("loopback");
    if (port->device == nullptr || port->device->attach() != STATUS_SUCCESS)
        return false;
    wk::reg_set_string(wk::device_hardware_key_path(port->device->pdo()), "PortName", "COM7");
    if (port->device->add_driver(driver) != STATUS_SUCCESS || port->device->start() != STATUS_SUCCESS)
        return false;
    return wk::io_open("\\\\.\\COM7", &port->file) == STATUS_SUCCESS;
}

bool Fail(const char *what) {
    std::fprintf(stderr, "brevicom_soak: %s\n", what);
    return false;
}

bool Transfer(PDRIVER_OBJECT driver, uint64_t total) {
    Port port;
    if (!PlugAndOpen(driver, &port))
        return Fail("the loopback port did not open");
    constexpr ULONG kChunk = 64 * 1024;
    Checksum sent_sum, received_sum;
    uint64_t received = 0;
    uint64_t first_difference = UINT64_MAX;
    bool write_failed = false, read_failed = false;
    Clock::duration write_time{}, read_time{};
    Clock::time_point start = Clock::now();

    std::thread writer([&] {
        Stream stream;
        std::vector<uint8_t> chunk(kChunk);
        for (uint64_t done = 0; done < total && !write_failed;) {
            ULONG length = static_cast<ULONG>(std::min<uint64_t>(kChunk, total - done));
            for (ULONG i = 0; i < length; ++i)
                chunk[i] = stream.next();
            sent_sum.add(chunk.data(), length);
            ULONG moved = 0;
            if (wk::io_write(port.file, chunk.data(), length, &moved) != STATUS_SUCCESS || moved != length)
                write_failed = true;
            done += moved;
        }
        write_time = Clock::now() - start;
    });
    std::thread reader([&] {
        Stream expected;
        std::vector<uint8_t> chunk(kChunk);
        while (received < total && !read_failed) {
            ULONG length = static_cast<ULONG>(std::min<uint64_t>(kChunk, total - received));
            ULONG got = 0;
            if (wk::io_read(port.file, chunk.data(), length, &got) != STATUS_SUCCESS || got == 0) {
                read_failed = true;
                break;
            }
            received_sum.add(chunk.data(), got);
            for (ULONG i = 0; i < got; ++i) {
                if (chunk[i] != expected.next() && first_difference == UINT64_MAX)
                    first_difference = received + i;
            }
            received += got;
        }
        read_time = Clock::now() - start;
    });
    writer.join();
    reader.join();

    ULONG overrun_check[5] = {};
    ULONG returned = 0;
    wk::io_control(port.file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, overrun_check, sizeof(overrun_check),
                   &returned);
    bool ok = true;
    std::printf("bytes each way: %llu\n", static_cast<unsigned long long>(total));
    std::printf("out (write): %.1f MiB/s, in (read): %.1f MiB/s\n", MiBPerSecond(total, write_time),
                MiBPerSecond(received, read_time));
    std::printf("checksum sent %016llx, received %016llx\n", static_cast<unsigned long long>(sent_sum.value),
                static_cast<unsigned long long>(received_sum.value));
    if (write_failed)
        ok = Fail("a write failed or was cut short");
    if (read_failed || received != total)
        ok = Fail("the read side did not get every byte");
    if (sent_sum.value != received_sum.value || first_difference != UINT64_MAX) {
        std::fprintf(stderr, "brevicom_soak: first differing byte at offset %llu\n",
                     static_cast<unsigned long long>(first_difference));
        ok = Fail("the bytes read back differ from the bytes written");
    }
    if (overrun_check[0] & SERIAL_ERROR_QUEUEOVERRUN)
        ok = Fail("the receive ring overran");
    if (wk::io_close(port.file) != STATUS_SUCCESS)
        ok = Fail("close failed");
    port.device.reset(); // unplugged: surprise removal and removal
    return ok;
}

bool Removals(PDRIVER_OBJECT driver, unsigned count) {
    bool ok = true;
    Clock::time_point start = Clock::now();
    // What the loaded driver keeps for itself (slot table, reaper); every device gives back the rest.
    size_t baseline = wk::pool_blocks(wk::pool_tag("eMxK"));
    for (unsigned round = 0; round < count && ok; ++round) {
        Port port;
        if (!PlugAndOpen(driver, &port))
            return Fail("the port did not open");
        ULONG mask = SERIAL_EV_RXFLAG;
        ULONG returned = 0;
        wk::io_control(port.file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0, &returned);
        // The write stays in flight: the handset takes nothing.
        port.device->fault(usbsim::FaultKind::HangOut);
        wk::AsyncIo *read = wk::io_read_async(port.file, 16);
        wk::AsyncIo *write = wk::io_write_async(port.file, "pending", 7);
        wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
        port.device->wait_pending(0x01, 1, std::chrono::milliseconds(20000));
        SimBusMarkMissing(port.device->pdo());
        if (wk::pnp_surprise_removal(port.device->pdo()) != STATUS_SUCCESS)
            ok = Fail("surprise removal failed");
        for (wk::AsyncIo *io : {read, write, wait}) {
            if (!wk::io_wait(io, 20000))
                ok = Fail("a request pending at surprise removal never completed");
            else if (wk::io_status(io) == STATUS_PENDING)
                ok = Fail("a request completed with STATUS_PENDING");
            wk::io_release(io);
        }
        if (wk::io_close(port.file) != STATUS_SUCCESS)
            ok = Fail("close after surprise removal failed");
        PDEVICE_OBJECT pdo = port.device->pdo();
        if (wk::pnp_remove(pdo) != STATUS_SUCCESS)
            ok = Fail("removal failed");
        if (SimBusPdoRemoved(pdo)) {
            port.device->raw()->Pdo = nullptr;
            wk::pnp_delete_pdo(pdo);
        }
        wk::drain_deferred_work();
        if (wk::violation_count() != 0)
            ok = Fail("a rule was broken");
        // The reaper ends the removed device's dispatch thread and frees its last blocks.
        Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        while (wk::pool_blocks(wk::pool_tag("eMxK")) != baseline && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (wk::pool_blocks(wk::pool_tag("eMxK")) != baseline) {
            std::fprintf(stderr, "brevicom_soak: round %u left %zu pool blocks\n", round,
                         wk::pool_blocks(wk::pool_tag("eMxK")) - baseline);
            ok = false;
        }
    }
    std::printf("surprise removals: %u in %.1f s\n", count,
                std::chrono::duration<double>(Clock::now() - start).count());
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t bytes = 0;
    unsigned removals = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bytes" && i + 1 < argc) {
            bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--removals" && i + 1 < argc) {
            removals = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: brevicom_soak [--bytes N] [--removals N]\n");
            return 2;
        }
    }
    wk::reset();
    wk::reg_create_key(wk::service_key_path("brevicom"));
    PDRIVER_OBJECT driver = nullptr;
    if (wk::load_driver("brevicom", DriverEntry, &driver) != STATUS_SUCCESS) {
        std::fprintf(stderr, "brevicom_soak: the driver did not load\n");
        return 1;
    }
    bool ok = true;
    if (bytes > 0)
        ok = Transfer(driver, bytes) && ok;
    if (removals > 0)
        ok = Removals(driver, removals) && ok;
    if (wk::unload_driver(driver) != STATUS_SUCCESS)
        ok = Fail("unload failed");
    usbsim::unload_bus_driver();
    if (wk::violation_count() != 0) {
        std::fprintf(stderr, "%s\n", wk::violations_report().c_str());
        ok = Fail("the stand-in saw rules broken");
    }
    if (wk::pool_blocks(wk::pool_tag("eMxK")) != 0)
        ok = Fail("pool of the driver left after unload");
    std::printf("violations: %zu, pool left: %zu blocks\n", static_cast<size_t>(wk::violation_count()),
                static_cast<size_t>(wk::pool_blocks(wk::pool_tag("eMxK"))));
    return ok ? 0 : 1;
}
