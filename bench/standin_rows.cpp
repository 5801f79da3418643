#include "standin_rows.h"

#include "usb_client.h"
#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

namespace bench {
namespace {

const char *kWake = "host wake-up round trip (futex)";
const char *kWakeCv = "host wake-up round trip (condition variable)";

void event_ping_pong(std::vector<Row> &rows, const Size &size) {
    Row row =
        measure("stand-in", "event ping-pong round trip (KeSetEvent/KeWait)", 0, size.min_s, [](uint64_t n) {
            KEVENT ping;
            KEVENT pong;
            KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
            KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
            std::thread partner([&] {
                for (uint64_t i = 0; i < n; ++i) {
                    KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                    KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
                }
            });
            for (uint64_t i = 0; i < n; ++i) {
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
            }
            partner.join();
        });
    row.baseline = kWake;
    row.baseline2 = kWakeCv;
    rows.push_back(row);
}

VOID NTAPI signal_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

void dpc_round_trip(std::vector<Row> &rows, const Size &size) {
    Row row = measure("stand-in", "DPC queued, run, its event waited for", 0, size.min_s, [](uint64_t n) {
        KEVENT done;
        KeInitializeEvent(&done, SynchronizationEvent, FALSE);
        KDPC dpc;
        KeInitializeDpc(&dpc, signal_dpc, &done);
        for (uint64_t i = 0; i < n; ++i) {
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    });
    row.baseline = kWake;
    row.baseline2 = kWakeCv;
    rows.push_back(row);
}

NTSTATUS NTAPI reclaim(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void irp_round_trip(std::vector<Row> &rows, const Size &size) {
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, wk::PdoDescription());
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    rows.push_back(
        measure("stand-in", "IRP sent and completed in the same thread", 0, size.min_s, [&](uint64_t n) {
            for (uint64_t i = 0; i < n; ++i) {
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
                next->MajorFunction = IRP_MJ_PNP;
                next->MinorFunction = IRP_MN_START_DEVICE;
                IoSetCompletionRoutine(irp, reclaim, nullptr, TRUE, TRUE, TRUE);
                IoCallDriver(pdo, irp);
                IoReuseIrp(irp, STATUS_SUCCESS);
            }
        }));
    IoFreeIrp(irp);
    wk::pnp_delete_pdo(pdo);
}

// Bulk transfers of `transfer` bytes on pipes of `packet` bytes, `depth` of them pending at a time,
// against a device that sources (IN) or sinks (OUT) at once.
void bulk_rows(std::vector<Row> &rows, const Size &size, bool in, uint16_t packet, ULONG transfer, int depth,
               std::optional<usbsim::BusTiming> timing = std::nullopt) {
    usbsim::DeviceSpec spec = *usbsim::find_builtin("vendor");
    spec.mode = in ? usbsim::DataMode::Source : usbsim::DataMode::Sink;
    for (usbsim::EndpointSpec &ep : spec.interfaces[0].endpoints) {
        ep.max_packet = packet;
    }
    auto dev = usbsim::Device::create(spec);
    dev->attach();
    dev->set_timing(timing);
    {
        usbtest::UsbClient client(dev->pdo());
        client.configure();
        USBD_PIPE_HANDLE pipe = client.pipe(in ? 0x82 : 0x01);
        std::vector<UCHAR> data(transfer, 0x5A);
        std::string name = std::string("URB bulk ") + (in ? "IN " : "OUT ") + std::to_string(transfer) +
                           " B, " + std::to_string(packet) + " B packets, " + std::to_string(depth) +
                           " pending";
        if (timing) {
            name += std::string(", timed ") + (timing->speed == usbsim::BusSpeed::High ? "high" : "full") +
                    " speed, latency " + std::to_string(timing->latency_us) + " us";
        }
        Row row =
            measure(timing ? "timed bus" : "stand-in", name, double(transfer), size.min_s, [&](uint64_t n) {
                std::vector<std::unique_ptr<usbtest::Pending>> ring(static_cast<size_t>(depth));
                for (uint64_t i = 0; i < n + uint64_t(depth); ++i) {
                    auto &slot = ring[i % size_t(depth)];
                    if (slot) {
                        slot->wait(5000);
                        slot.reset();
                    }
                    if (i < n) {
                        slot = in ? client.bulk(pipe, true, transfer)
                                  : client.bulk(pipe, false, transfer, data.data(), 0);
                    }
                }
            });
        if (timing) {
            row.baseline = timing->speed == usbsim::BusSpeed::High ? "bus bulk limit, high speed"
                                                                   : "bus bulk limit, full speed";
            char note[64];
            std::snprintf(note, sizeof note, "paced model %.2f MB/s",
                          usbsim::bus_paced_mbps(*timing, transfer, uint32_t(depth)));
            row.note = note;
        } else {
            row.baseline = "pipe " + std::to_string(transfer) + " B";
            row.baseline2 = "memcpy " + std::to_string(transfer) + " B";
        }
        rows.push_back(row);
    }
    dev.reset();
}

} // namespace

void add_standin_rows(std::vector<Row> &rows, const Size &size) {
    event_ping_pong(rows, size);
    dpc_round_trip(rows, size);
    irp_round_trip(rows, size);
    for (bool in : {true, false}) {
        bulk_rows(rows, size, in, 64, 64, 1);
        bulk_rows(rows, size, in, 512, 512, 1);
        bulk_rows(rows, size, in, 512, 4096, 1);
        bulk_rows(rows, size, in, 512, 4096, 4);
    }
    // The bus stand-in paced as a real bus: what one and several pending transfers get.
    for (uint32_t latency : {0u, 125u, 1000u}) {
        usbsim::BusTiming high{usbsim::BusSpeed::High, latency, 0};
        bulk_rows(rows, size, true, 512, 512, 1, high);
        bulk_rows(rows, size, true, 512, 4096, 1, high);
        bulk_rows(rows, size, true, 512, 4096, 2, high);
    }
    bulk_rows(rows, size, true, 64, 512, 1, usbsim::BusTiming{usbsim::BusSpeed::Full, 125, 0});
}

} // namespace bench
