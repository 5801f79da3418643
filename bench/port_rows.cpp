#include "port_rows.h"

#include "usbbus/usbbus.h"
#include "winkernel/harness.h"
#include "ceiling_rows.h"
#ifdef PERFBENCH_BREVICOM
#include "kernel_api.h"
#include "vcom_bulkin_size.h"
#include "vcom_driver.h"
#else
#include "kmdf/fx_verifier.h"
#include "usbcomm_accepted.h"
#include "usbcomm_ops.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bench {
namespace {

struct PortRun {
    const char *label;
    bool continuous;
    uint16_t packet;
    uint32_t bulk_in_size = 0; // brevicom's BulkInTransferSize setting (0: none, the default)
    bool loopback = false;     // the handset sends back what it receives
};

NTSTATUS set_timeouts(wk::File *file, ULONG constant) {
    SERIAL_TIMEOUTS t = {0, 0, constant, 0, 0};
    ULONG returned = 0;
    return wk::io_control(file, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &returned);
}

#ifdef PERFBENCH_BREVICOM
const char *kDriver = "brevicom";
#else
const char *kDriver = "tallicom";
#endif

bool wanted(const Size &size, const char *name) {
    return size.only.empty() || std::strstr(name, size.only.c_str()) != nullptr;
}

// One plugged and opened port of the driver; everything is taken down again at the end.
class DriverPort {
  public:
    explicit DriverPort(const PortRun &run) {
        const bool continuous = run.continuous;
        const uint16_t packet = run.packet;
        usbsim::unload_bus_driver(); // the rows before left no device on it
        wk::reset();
#ifdef PERFBENCH_BREVICOM
        (void)continuous;
        wk::reg_create_key(wk::service_key_path("brevicom"));
        if (wk::load_driver("brevicom", DriverEntry, &driver_) != STATUS_SUCCESS) {
            return;
        }
        usbsim::DeviceSpec spec = *usbsim::find_builtin(packet == 64 ? "cdc64" : "cdc");
#else
        FxVerifierReset();
        if (wk::load_driver("tallicom", DriverEntry, &driver_) != STATUS_SUCCESS) {
            return;
        }
        usbsim::DeviceSpec spec = *usbsim::find_builtin("vendor");
        spec.vendor_id = HandsetVendorId;
        spec.product_id = HandsetSerialProductId;
        for (usbsim::EndpointSpec &ep : spec.interfaces[0].endpoints) {
            ep.max_packet = packet;
        }
#endif
        if (run.loopback) {
            spec.mode = usbsim::DataMode::Loopback;
        }
        device_ = usbsim::Device::create(spec);
        device_->attach();
        std::string key = wk::device_hardware_key_path(device_->pdo());
        wk::reg_create_key(key);
        wk::reg_set_string(key, "PortName", "COM7");
#ifdef PERFBENCH_BREVICOM
        if (run.bulk_in_size != 0) {
            wk::reg_set_dword(key, VCOM_BULKIN_SIZE_VALUE_NAME, run.bulk_in_size);
        }
#else
        wk::reg_set_dword(key, "UseContinuousRead", continuous ? 1 : 0);
#endif
        usbsim::PlugResult plugged = device_->plug(driver_);
        if (plugged.start != STATUS_SUCCESS || wk::io_open("\\\\.\\COM7", &file_) != STATUS_SUCCESS) {
            file_ = nullptr;
            return;
        }
        set_timeouts(file_, 5000);
    }
    ~DriverPort() {
        if (file_ != nullptr) {
            wk::io_close(file_);
        }
        if (device_) {
            device_->unplug();
            device_.reset();
        }
        if (driver_ != nullptr) {
            wk::unload_driver(driver_);
        }
        usbsim::unload_bus_driver();
    }
    bool ok() const {
        return file_ != nullptr;
    }
    wk::File *file() const {
        return file_;
    }
    usbsim::Device *device() const {
        return device_.get();
    }
    // Bulk IN transfers the driver keeps pending while nothing arrives: it has sent them once
    // its port is open (they wait on the device, which has nothing to give).
    uint32_t bulk_in_pending() const {
        SIMUSB_ENDPOINT_STATS stats{};
        if (SimUsbEndpointStats(device_->raw(), 0x80, &stats) != STATUS_SUCCESS) {
            return 0;
        }
        return stats.Pending;
    }

  private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<usbsim::Device> device_;
    wk::File *file_ = nullptr;
};

// Handset to station: the handset keeps at most 32 KiB ahead of what the station has read (the
// continuous reader drops what the ring cannot take, so the stream is paced as a protocol with
// replies would pace it), the station reads `chunk` bytes at a time.
void read_row(std::vector<Row> &rows, const Size &size, const PortRun &run, size_t chunk) {
    // Reads larger than the window get it past their own size, below either ring's 80 % mark.
    const size_t ahead = std::max<size_t>(32768, chunk + 16384);
    char name[128];
    std::snprintf(name, sizeof name, "%s IN%s%s, %u B packets, %zu B reads", kDriver, *run.label ? ", " : "",
                  run.label, run.packet, chunk);
    if (!wanted(size, name)) {
        return;
    }
    DriverPort port(run);
    if (!port.ok()) {
        std::fprintf(stderr, "%s port did not open (%s)\n", kDriver, run.label);
        return;
    }
    bool failed = false;
    Row row = measure(kDriver, name, double(chunk), size.min_s, [&](uint64_t n) {
        const size_t total = n * chunk;
        std::atomic<bool> stop{false};
        std::atomic<size_t> taken{0};
        std::thread handset([&] {
            std::vector<uint8_t> block(4096, 0x5A);
            size_t sent = 0;
            while (sent < total && !stop.load()) {
                if (sent - taken.load() > ahead) {
                    std::this_thread::yield();
                    continue;
                }
                size_t m = std::min(block.size(), total - sent);
                block.resize(m);
                port.device()->send(block);
                sent += m;
            }
        });
        std::vector<uint8_t> buffer(chunk);
        size_t got = 0;
        while (got < total) {
            ULONG moved = 0;
            if (wk::io_read(port.file(), buffer.data(), ULONG(chunk), &moved) != STATUS_SUCCESS ||
                moved == 0) {
                failed = true;
                break;
            }
            got += moved;
            taken = got;
        }
        stop = true;
        handset.join();
    });
    row.baseline = "pipe " + std::to_string(chunk) + " B";
    row.baseline2 = "memcpy " + std::to_string(chunk) + " B";
    if (failed) {
        row.note = "a read failed or timed out";
    }
    rows.push_back(row);
}

// Station to handset: `chunk`-byte writes, the handset taking what arrives.
void write_row(std::vector<Row> &rows, const Size &size, const PortRun &run, size_t chunk) {
    char name[128];
    std::snprintf(name, sizeof name, "%s OUT, %u B packets, %zu B writes", kDriver, run.packet, chunk);
    if (!wanted(size, name)) {
        return;
    }
    DriverPort port(run);
    if (!port.ok()) {
        std::fprintf(stderr, "%s port did not open (%s)\n", kDriver, run.label);
        return;
    }
    bool failed = false;
    Row row = measure(kDriver, name, double(chunk), size.min_s, [&](uint64_t n) {
        std::vector<uint8_t> data(chunk, 0xA5);
        for (uint64_t i = 0; i < n; ++i) {
            ULONG moved = 0;
            if (wk::io_write(port.file(), data.data(), ULONG(chunk), &moved) != STATUS_SUCCESS ||
                moved != chunk) {
                failed = true;
                break;
            }
            if ((i & 15) == 15) {
                port.device()->received();
            }
        }
        port.device()->received();
    });
    row.baseline = "pipe " + std::to_string(chunk) + " B";
    row.baseline2 = "memcpy " + std::to_string(chunk) + " B";
    if (failed) {
        row.note = "a write failed";
    }
    rows.push_back(row);
}

// The station's exchange: an 8-byte write, the handset sending the same bytes back, an 8-byte
// read of them; one row per round trip.
void round_trip_row(std::vector<Row> &rows, const Size &size, PortRun run) {
    run.loopback = true;
    char name[128];
    std::snprintf(name, sizeof name, "%s round trip%s%s, %u B packets, 8 B written, echoed, read", kDriver,
                  *run.label ? ", " : "", run.label, run.packet);
    if (!wanted(size, name)) {
        return;
    }
    DriverPort port(run);
    if (!port.ok()) {
        std::fprintf(stderr, "%s port did not open (%s)\n", kDriver, run.label);
        return;
    }
    bool failed = false;
    Row row = measure(kDriver, name, 0, size.min_s, [&](uint64_t n) {
        uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t in[8] = {};
        for (uint64_t i = 0; i < n && !failed; ++i) {
            ULONG moved = 0;
            out[0] = uint8_t(i);
            if (wk::io_write(port.file(), out, sizeof out, &moved) != STATUS_SUCCESS || moved != sizeof out) {
                failed = true;
                break;
            }
            ULONG got = 0;
            while (got < sizeof in) {
                moved = 0;
                if (wk::io_read(port.file(), in + got, ULONG(sizeof in - got), &moved) != STATUS_SUCCESS ||
                    moved == 0) {
                    failed = true;
                    break;
                }
                got += moved;
            }
            if (!failed && in[0] != out[0]) {
                failed = true;
            }
        }
    });
    row.baseline = "host wake-up round trip (futex)";
    row.baseline2 = "pipe 64 B";
    row.note = failed ? "a round trip failed" : "baseline: the host's own wake-up round trip";
    rows.push_back(row);
}

// Handset to station with `depth` reads of `chunk` bytes pending at once, each sent again as the
// oldest completes (overlapped reads, as a station that queues them).
void in_flight_read_row(std::vector<Row> &rows, const Size &size, const PortRun &run, size_t chunk,
                        int depth) {
    char name[160];
    std::snprintf(name, sizeof name, "%s IN%s%s, %u B packets, %zu B reads, %d in flight", kDriver,
                  *run.label ? ", " : "", run.label, run.packet, chunk, depth);
    if (!wanted(size, name)) {
        return;
    }
    DriverPort port(run);
    if (!port.ok()) {
        std::fprintf(stderr, "%s port did not open (%s)\n", kDriver, run.label);
        return;
    }
    const size_t ahead = std::max<size_t>(32768, chunk * size_t(depth) + 16384);
    bool failed = false;
    Row row = measure(kDriver, name, double(chunk), size.min_s, [&](uint64_t n) {
        const size_t total = n * chunk;
        std::atomic<bool> stop{false};
        std::atomic<size_t> taken{0};
        std::thread handset([&] {
            std::vector<uint8_t> block(4096, 0x5A);
            size_t sent = 0;
            while (sent < total && !stop.load()) {
                if (sent - taken.load() > ahead) {
                    std::this_thread::yield();
                    continue;
                }
                size_t m = std::min(block.size(), total - sent);
                block.resize(m);
                port.device()->send(block);
                sent += m;
            }
        });
        std::vector<wk::AsyncIo *> ring(static_cast<size_t>(depth), nullptr);
        size_t got = 0;
        uint64_t issued = 0;
        for (uint64_t i = 0; i < n + uint64_t(depth) && !failed; ++i) {
            wk::AsyncIo *&slot = ring[i % size_t(depth)];
            if (slot != nullptr) {
                if (!wk::io_wait(slot, 10000) || wk::io_status(slot) != STATUS_SUCCESS) {
                    failed = true;
                }
                got += wk::io_information(slot);
                taken = got;
                wk::io_release(slot);
                slot = nullptr;
            }
            if (issued < n && !failed) {
                slot = wk::io_read_async(port.file(), ULONG(chunk));
                ++issued;
            }
        }
        for (wk::AsyncIo *&slot : ring) {
            if (slot != nullptr) {
                wk::io_cancel(slot);
                wk::io_wait(slot, 10000);
                wk::io_release(slot);
            }
        }
        stop = true;
        handset.join();
    });
    row.baseline = "pipe " + std::to_string(chunk) + " B";
    row.baseline2 = "memcpy " + std::to_string(chunk) + " B";
    if (failed) {
        row.note = "a read failed or timed out";
    }
    rows.push_back(row);
}

// Station to handset with `depth` writes of `chunk` bytes pending at once.
void in_flight_write_row(std::vector<Row> &rows, const Size &size, const PortRun &run, size_t chunk,
                         int depth) {
    char name[160];
    std::snprintf(name, sizeof name, "%s OUT, %u B packets, %zu B writes, %d in flight", kDriver, run.packet,
                  chunk, depth);
    if (!wanted(size, name)) {
        return;
    }
    DriverPort port(run);
    if (!port.ok()) {
        std::fprintf(stderr, "%s port did not open (%s)\n", kDriver, run.label);
        return;
    }
    bool failed = false;
    Row row = measure(kDriver, name, double(chunk), size.min_s, [&](uint64_t n) {
        std::vector<uint8_t> data(chunk, 0xA5);
        std::vector<wk::AsyncIo *> ring(static_cast<size_t>(depth), nullptr);
        for (uint64_t i = 0; i < n + uint64_t(depth) && !failed; ++i) {
            wk::AsyncIo *&slot = ring[i % size_t(depth)];
            if (slot != nullptr) {
                if (!wk::io_wait(slot, 10000) || wk::io_status(slot) != STATUS_SUCCESS ||
                    wk::io_information(slot) != chunk) {
                    failed = true;
                }
                wk::io_release(slot);
                slot = nullptr;
            }
            if (i < n && !failed) {
                slot = wk::io_write_async(port.file(), data.data(), ULONG(chunk));
            }
            if ((i & 15) == 15) {
                port.device()->received();
            }
        }
        for (wk::AsyncIo *&slot : ring) {
            if (slot != nullptr) {
                wk::io_cancel(slot);
                wk::io_wait(slot, 10000);
                wk::io_release(slot);
            }
        }
        port.device()->received();
    });
    row.baseline = "pipe " + std::to_string(chunk) + " B";
    row.baseline2 = "memcpy " + std::to_string(chunk) + " B";
    if (failed) {
        row.note = "a write failed";
    }
    rows.push_back(row);
}

// What each of the driver's own designs gets from a real bus, from its constants and settings
// and, for the framework's continuous reader, from what it keeps pending once the port is open.
void add_driver_ceilings(std::vector<Row> &rows) {
    std::vector<CeilingDesign> designs;
    char name[128];
#ifdef PERFBENCH_BREVICOM
    for (uint32_t bytes : {VCOM_BULKIN_SIZE_DEFAULT, uint32_t(4096), VCOM_BULKIN_SIZE_MAX}) {
        std::snprintf(name, sizeof name, "brevicom IN: %u x %u B pending (BulkInTransferSize %u%s)",
                      VCOM_BULKIN_PENDING, bytes, bytes,
                      bytes == VCOM_BULKIN_SIZE_DEFAULT ? ", default" : "");
        designs.push_back({name, bytes, VCOM_BULKIN_PENDING});
    }
    // One bulk-out slot: the application's write, here 4 KiB, is the one transfer in flight.
    designs.push_back({"brevicom OUT: 1 x 4096 B write in flight", 4096, 1});
#else
    std::snprintf(name, sizeof name, "tallicom IN bulk-request mode: 1 x %u B", USBCOMM_TRANSFER_BYTES);
    designs.push_back({name, USBCOMM_TRANSFER_BYTES, 1});
    DriverPort port(PortRun{"continuous reader", true, 512});
    uint32_t pending = port.ok() ? port.bulk_in_pending() : 0;
    if (pending != 0) {
        std::snprintf(name, sizeof name, "tallicom IN continuous reader: %u x %u B (the framework's default)",
                      pending, USBCOMM_TRANSFER_BYTES);
        designs.push_back({name, USBCOMM_TRANSFER_BYTES, pending});
    } else {
        std::fprintf(stderr,
                     "tallicom: the continuous reader kept nothing pending; its ceiling is left out\n");
    }
#endif
    add_ceiling_rows(rows, designs);
}

} // namespace

void add_port_rows(std::vector<Row> &rows, const Size &size) {
#ifdef PERFBENCH_BREVICOM
    const PortRun runs[] = {{"", false, 512}, {"", false, 64}, {"BulkInTransferSize 4096", false, 512, 4096}};
#else
    const PortRun runs[] = {
        {"bulk-request mode", false, 512},
        {"continuous reader", true, 512},
        {"bulk-request mode", false, 64},
    };
#endif
    const size_t chunks[] = {1, 64, 512, 4096, 65536};
    for (const PortRun &run : runs) {
        for (size_t chunk : chunks) {
            read_row(rows, size, run, chunk);
        }
    }
    for (uint16_t packet : {uint16_t(512), uint16_t(64)}) {
        for (size_t chunk : chunks) {
            if (chunk <= 4096) {
                write_row(rows, size, PortRun{"", false, packet}, chunk);
            }
        }
    }
    round_trip_row(rows, size, runs[0]);
#ifndef PERFBENCH_BREVICOM
    round_trip_row(rows, size, runs[1]);
#endif
    for (int depth : {1, 2, 4, 8}) {
        in_flight_read_row(rows, size, runs[0], 4096, depth);
    }
    for (int depth : {1, 2, 4, 8}) {
        in_flight_write_row(rows, size, PortRun{"", false, 512}, 4096, depth);
    }
    if (size.only.empty()) {
        add_driver_ceilings(rows);
    }
}

} // namespace bench
