#include "port_rows.h"

#include "usbbus/usbbus.h"
#include "winkernel/harness.h"
#ifdef PERFBENCH_BREVICOM
#include "kernel_api.h"
#include "vcom_driver.h"
#else
#include "kmdf/fx_verifier.h"
#include "usbcomm_accepted.h"
#include "usbcomm_ops.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace bench {
namespace {

struct PortRun {
    const char *label;
    bool continuous;
    uint16_t packet;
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

// One plugged and opened port of the driver; everything is taken down again at the end.
class DriverPort {
  public:
    DriverPort(bool continuous, uint16_t packet) {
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
        device_ = usbsim::Device::create(spec);
        device_->attach();
        std::string key = wk::device_hardware_key_path(device_->pdo());
        wk::reg_create_key(key);
        wk::reg_set_string(key, "PortName", "COM7");
#ifndef PERFBENCH_BREVICOM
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

  private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<usbsim::Device> device_;
    wk::File *file_ = nullptr;
};

// Handset to station: the handset keeps at most 32 KiB ahead of what the station has read (the
// continuous reader drops what the ring cannot take, so the stream is paced as a protocol with
// replies would pace it), the station reads `chunk` bytes at a time.
void read_row(std::vector<Row> &rows, const Size &size, const PortRun &run, size_t chunk) {
    DriverPort port(run.continuous, run.packet);
    if (!port.ok()) {
        std::fprintf(stderr, "tallicom port did not open (%s)\n", run.label);
        return;
    }
    char name[128];
    std::snprintf(name, sizeof name, "%s IN%s%s, %u B packets, %zu B reads", kDriver, *run.label ? ", " : "",
                  run.label, run.packet, chunk);
    bool failed = false;
    Row row = measure(kDriver, name, double(chunk), size.min_s, [&](uint64_t n) {
        const size_t total = n * chunk;
        std::atomic<bool> stop{false};
        std::atomic<size_t> taken{0};
        std::thread handset([&] {
            std::vector<uint8_t> block(4096, 0x5A);
            size_t sent = 0;
            while (sent < total && !stop.load()) {
                if (sent - taken.load() > 32768) {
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
    DriverPort port(run.continuous, run.packet);
    if (!port.ok()) {
        std::fprintf(stderr, "tallicom port did not open (%s)\n", run.label);
        return;
    }
    char name[128];
    std::snprintf(name, sizeof name, "%s OUT, %u B packets, %zu B writes", kDriver, run.packet, chunk);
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

} // namespace

void add_port_rows(std::vector<Row> &rows, const Size &size) {
#ifdef PERFBENCH_BREVICOM
    const PortRun runs[] = {{"", false, 512}, {"", false, 64}};
#else
    const PortRun runs[] = {
        {"bulk-request mode", false, 512},
        {"continuous reader", true, 512},
        {"bulk-request mode", false, 64},
    };
#endif
    for (const PortRun &run : runs) {
        for (size_t chunk : {size_t(1), size_t(64), size_t(4096)}) {
            read_row(rows, size, run, chunk);
        }
    }
    for (uint16_t packet : {uint16_t(512), uint16_t(64)}) {
        for (size_t chunk : {size_t(1), size_t(64), size_t(4096)}) {
            write_row(rows, size, PortRun{"", false, packet}, chunk);
        }
    }
}

} // namespace bench
