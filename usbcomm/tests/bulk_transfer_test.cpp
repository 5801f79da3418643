// Bulk data both ways through an open port in both receive modes, every byte checked in place
// and the whole stream by a checksum: nothing lost, repeated or reordered, also across the pauses
// of bulk-request reception at half full.
//
// The size is TALLICOM_BULK_MIB mebibytes each way (4 unless set). The full run:
//     TALLICOM_BULK_MIB=100 build/host/usbcomm/tests/usbcomm_driver_tests --gtest_filter='Bulk*'
// prints the throughput of each direction.
#include "serial_io_helpers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tallicom_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 64 * 1024;

size_t stream_bytes() {
    const char *text = std::getenv("TALLICOM_BULK_MIB");
    size_t mib = text != nullptr ? std::strtoul(text, nullptr, 10) : 4;
    return (mib != 0 ? mib : 4) * 1024 * 1024;
}

// Byte i of the stream: not periodic over any span a lost or repeated block could hide in.
uint8_t stream_byte(size_t i) {
    return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24));
}

struct Checksum {
    uint64_t value = 14695981039346656037ull; // FNV-1a, 64 bits
    void add(const uint8_t *data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            value = (value ^ data[i]) * 1099511628211ull;
        }
    }
};

std::vector<uint8_t> stream_block(size_t offset, size_t n) {
    std::vector<uint8_t> block(n);
    for (size_t i = 0; i < n; ++i) {
        block[i] = stream_byte(offset + i);
    }
    return block;
}

double mib_per_s(size_t bytes, Clock::duration elapsed) {
    return bytes / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

class BulkTransfer : public TallicomFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(BulkTransfer, StreamsBothWaysIntact) {
    const bool continuous = GetParam();
    const size_t total = stream_bytes();
    PortSettings settings;
    settings.dwords = {{"UseContinuousRead", continuous ? 1u : 0u}};
    usbsim::Device *device = plug(vendor_device(), settings, nullptr);
    ASSERT_NE(device, nullptr);
    OpenPort port("COM7");
    // A read that waits longer than this without data has lost some.
    ASSERT_EQ(set_timeouts(port.file, 0, 0, 5000), STATUS_SUCCESS);
    const uint32_t ring = locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->RxRingSize; });

    // Handset to station. The continuous reader drops what does not fit, so the handset is paced
    // to keep the ring below half full; in bulk-request mode it sends ahead and the driver pauses.
    Checksum sentIn;
    std::atomic<bool> producerFailed{false};
    std::atomic<bool> pauseSeen{false};
    std::thread producer([&] {
        size_t offset = 0;
        const size_t ahead = continuous ? ring / 2 : 4 * ring;
        while (offset < total) {
            size_t waiting = device->counters(0x82).queued + (continuous ? ring_count(device) : 0);
            if (waiting + kBlock / 2 > ahead) {
                if (!continuous && !pauseSeen.load() && restart_pending(device) == 1) {
                    pauseSeen = true;
                }
                std::this_thread::sleep_for(200us);
                continue;
            }
            std::vector<uint8_t> block = stream_block(offset, std::min(kBlock / 2, total - offset));
            sentIn.add(block.data(), block.size());
            if (!device->send(block)) {
                producerFailed = true;
                return;
            }
            offset += block.size();
        }
    });
    Checksum gotIn;
    std::vector<uint8_t> buffer(kBlock);
    size_t received = 0;
    size_t firstBad = SIZE_MAX;
    // In bulk-request mode the station starts reading only once the handset's run-ahead has
    // filled the ring to half and reception has paused, so the stream surely crosses a pause;
    // the producer may see further ones while it waits.
    if (!continuous && wait_paused(device, std::chrono::seconds(30))) {
        pauseSeen = true;
    }
    Clock::time_point start = Clock::now();
    while (received < total) {
        ULONG n = 0;
        NTSTATUS status =
            wk::io_read(port.file, buffer.data(), (ULONG)std::min(kBlock, total - received), &n);
        if (status != STATUS_SUCCESS) {
            ADD_FAILURE() << "read at " << received << ": status 0x" << std::hex << status;
            break;
        }
        for (ULONG i = 0; i < n && firstBad == SIZE_MAX; ++i) {
            if (buffer[i] != stream_byte(received + i)) {
                firstBad = received + i;
            }
        }
        gotIn.add(buffer.data(), n);
        received += n;
    }
    Clock::duration inTime = Clock::now() - start;
    producer.join();
    EXPECT_FALSE(producerFailed.load());
    EXPECT_EQ(firstBad, SIZE_MAX) << "first wrong byte";
    EXPECT_EQ(received, total);
    EXPECT_EQ(gotIn.value, sentIn.value);
    EXPECT_EQ(stats(device).BufferOverrunErrorCount, 0u);
    if (!continuous) {
        EXPECT_TRUE(pauseSeen.load()) << "reception paused at half full at least once";
    }

    // Station to handset: written in blocks, taken off the device as they arrive.
    Checksum sentOut;
    Checksum gotOut;
    std::atomic<size_t> drained{0};
    std::atomic<bool> writing{true};
    size_t outBad = SIZE_MAX;
    std::thread drain([&] {
        while (writing.load() || drained.load() < total) {
            usbsim::Received got = device->received();
            if (got.data.empty()) {
                if (!writing.load()) {
                    break;
                }
                std::this_thread::sleep_for(100us);
                continue;
            }
            size_t at = drained.load();
            for (size_t i = 0; i < got.data.size() && outBad == SIZE_MAX; ++i) {
                if (got.data[i] != stream_byte(at + i)) {
                    outBad = at + i;
                }
            }
            gotOut.add(got.data.data(), got.data.size());
            drained += got.data.size();
        }
    });
    start = Clock::now();
    for (size_t offset = 0; offset < total; offset += kBlock) {
        std::vector<uint8_t> block = stream_block(offset, std::min(kBlock, total - offset));
        sentOut.add(block.data(), block.size());
        ULONG written = 0;
        ASSERT_EQ(wk::io_write(port.file, block.data(), (ULONG)block.size(), &written), STATUS_SUCCESS);
        ASSERT_EQ(written, block.size());
    }
    while (drained.load() < total && Clock::now() - start < 60s) {
        std::this_thread::sleep_for(1ms);
    }
    Clock::duration outTime = Clock::now() - start;
    writing = false;
    drain.join();
    EXPECT_EQ(outBad, SIZE_MAX) << "first wrong byte";
    EXPECT_EQ(drained.load(), total);
    EXPECT_EQ(gotOut.value, sentOut.value);
    EXPECT_EQ(stats(device).TransmittedCount, (ULONG)total);

    std::printf("[ throughput ] %s mode, %zu MiB each way: handset to station %.1f MiB/s, station to "
                "handset %.1f MiB/s\n",
                continuous ? "continuous" : "bulk-request", total >> 20, mib_per_s(total, inTime),
                mib_per_s(total, outTime));
}

INSTANTIATE_TEST_SUITE_P(ReceiveModes, BulkTransfer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Continuous" : "BulkRequest");
                         });

} // namespace
} // namespace tallicom_test
