// Both receive modes on a simulated device: bytes from bulk IN land in the ring in order; the
// driver's own bulk request pauses at half full and resumes when a read drains the ring.
#include "tallicom_fixture.h"

#include <thread>

namespace tallicom_test {
namespace {

using namespace std::chrono_literals;

using Reception = TallicomFixture;

void expect_bytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "byte " << i;
    }
}

TEST_F(Reception, ContinuousReaderFillsRingInOrder) {
    PortSettings settings;
    settings.dwords = {{"UseContinuousRead", 1}};
    usbsim::Device *device = plug(settings);
    OpenPort port("COM7");

    std::vector<uint8_t> sent;
    for (size_t size : {1u, 700u, 4096u, 5000u, 3u}) {
        std::vector<uint8_t> chunk = counting_bytes(size, (uint8_t)sent.size());
        ASSERT_TRUE(device->send(chunk));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        ASSERT_TRUE(wait_ring_count(device, (uint32_t)sent.size(), 2000ms)) << ring_count(device);
    }
    EXPECT_EQ(stats(device).ReceivedCount, sent.size());
    EXPECT_EQ(in_queue(device), sent.size());
    EXPECT_EQ(restart_pending(device), 0);
    expect_bytes(take_from_ring(device, (uint32_t)sent.size()), sent);
}

TEST_F(Reception, BulkRequestFillsRingInOrder) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    std::vector<uint8_t> sent;
    for (size_t size : {5u, 4096u, 1000u, 9000u}) {
        std::vector<uint8_t> chunk = counting_bytes(size, (uint8_t)(sent.size() + 1));
        ASSERT_TRUE(device->send(chunk));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        ASSERT_TRUE(wait_ring_count(device, (uint32_t)sent.size(), 2000ms)) << ring_count(device);
    }
    EXPECT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << "one bulk read stays outstanding";
    EXPECT_EQ(device->counters(0x80).pending, 1u);
    expect_bytes(take_from_ring(device, (uint32_t)sent.size()), sent);
}

TEST_F(Reception, BulkRequestPausesAtHalfFullAndResumes) {
    PortSettings settings;
    settings.dwords = {{"RxFifoSize", 4}}; // 4096-byte ring: pause from 2048 bytes
    usbsim::Device *device = plug(settings);
    OpenPort port("COM7");

    std::vector<uint8_t> first = counting_bytes(1500, 1);
    ASSERT_TRUE(device->send(first));
    ASSERT_TRUE(wait_ring_count(device, 1500, 2000ms));
    ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << "below half full: the read is sent again";

    std::vector<uint8_t> second = counting_bytes(600, 2);
    ASSERT_TRUE(device->send(second));
    ASSERT_TRUE(wait_ring_count(device, 2100, 2000ms));
    // 2100 of 4096 bytes: the completion does not send the read again.
    EXPECT_TRUE(wait_paused(device, 1000ms));
    EXPECT_EQ(device->counters(0x80).pending, 0u);

    std::vector<uint8_t> third = counting_bytes(300, 3);
    ASSERT_TRUE(device->send(third));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ring_count(device), 2100u) << "paused: the device's bytes wait on its side";
    EXPECT_EQ(device->counters(0x80).queued, 300u);

    // A read that leaves 2048 or more keeps the pause; one that leaves fewer resumes.
    std::vector<uint8_t> taken = take_from_ring(device, 52);
    EXPECT_EQ(restart_pending(device), 1);
    std::vector<uint8_t> more = take_from_ring(device, 1);
    taken.insert(taken.end(), more.begin(), more.end());
    // Resumed: the device's 300 bytes arrive. (The pause flag itself may already be set again by
    // then, by the transfer that brings them.)
    ASSERT_TRUE(wait_ring_count(device, 2047 + 300, 2000ms));
    // That transfer left 2347 bytes: paused again.
    EXPECT_TRUE(wait_paused(device, 1000ms));
    EXPECT_EQ(device->counters(0x80).pending, 0u);

    std::vector<uint8_t> sent = first;
    sent.insert(sent.end(), second.begin(), second.end());
    sent.insert(sent.end(), third.begin(), third.end());
    std::vector<uint8_t> rest = take_from_ring(device, 4096);
    taken.insert(taken.end(), rest.begin(), rest.end());
    expect_bytes(taken, sent);
    EXPECT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << "drained: the read is outstanding again";
    EXPECT_EQ(stats(device).BufferOverrunErrorCount, 0u);
}

TEST_F(Reception, TransferLargerThanFreeRoomIsCountedAsOverrun) {
    PortSettings settings;
    settings.dwords = {{"RxFifoSize", 1}, {"UseContinuousRead", 1}}; // 1024-byte ring holds 1023
    usbsim::Device *device = plug(settings);
    OpenPort port("COM7");
    ASSERT_TRUE(device->send(counting_bytes(1013)));
    ASSERT_TRUE(wait_ring_count(device, 1013, 2000ms));
    ASSERT_TRUE(device->send(counting_bytes(100, 0x40)));
    for (int i = 0; i < 400 && stats(device).BufferOverrunErrorCount == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ring_count(device), 1023u);
    EXPECT_EQ(stats(device).BufferOverrunErrorCount, 90u);
    EXPECT_EQ(stats(device).ReceivedCount, 1023u);
    EXPECT_EQ(event_history(device) & (SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL),
              (ULONG)(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL));
}

TEST_F(Reception, StopReaderWithNoReadOutstandingReturnsAtOnce) {
    usbsim::Device *device = plug();
    auto start = std::chrono::steady_clock::now();
    StopReader(context(device)); // never started
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Reception, CloseStopsReceptionInBothModes) {
    for (ULONG continuous : {0u, 1u}) {
        PortSettings settings = receive_mode_settings(continuous);
        usbsim::Device *device = plug(settings);
        {
            OpenPort port(*settings.port_name);
            ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << continuous;
        }
        EXPECT_EQ(device->counters(0x80).pending, 0u) << continuous;
        ASSERT_TRUE(device->send(counting_bytes(10)));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ring_count(device), 0u) << continuous;
        // Opened again, the bytes that waited on the device arrive.
        OpenPort again(*settings.port_name);
        EXPECT_TRUE(wait_ring_count(device, 10, 2000ms)) << continuous;
    }
}

TEST_F(Reception, OpenCloseWhileDataStreams) {
    // The device sends without pause; every close must still stop reception promptly.
    usbsim::Device *device = plug();
    ASSERT_TRUE(device->set_mode(usbsim::DataMode::Source, 0x80));
    for (int round = 0; round < 20; ++round) {
        auto start = std::chrono::steady_clock::now();
        {
            OpenPort port("COM7");
            std::this_thread::sleep_for(1ms);
            take_from_ring(device, 4096);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << round;
        EXPECT_EQ(device->counters(0x80).pending, 0u) << round;
    }
}

TEST_F(Reception, ReopenedPortIsNotLeftPaused) {
    // Close cancels the outstanding bulk read; its completion must have recorded the pause by
    // the time close returns, so that the next open's reset is not overwritten behind it and
    // the read the open sends is never taken for a paused one (and sent a second time).
    usbsim::Device *device = plug();
    for (int round = 0; round < 100; ++round) {
        {
            OpenPort port("COM7");
            ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << round;
        }
        OpenPort again("COM7");
        ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << round;
        ASSERT_EQ(restart_pending(device), 0) << round;
        take_from_ring(device, 1); // nothing to take; a wrong pause would restart here
    }
    OpenPort last("COM7");
    ASSERT_TRUE(device->send(counting_bytes(10)));
    EXPECT_TRUE(wait_ring_count(device, 10, 2000ms));
    // The completion re-arms the read after it has stored the bytes: wait for it, then make
    // sure it is the only one.
    EXPECT_TRUE(device->wait_pending(0x80, 1, 1000ms));
    EXPECT_EQ(device->counters(0x80).pending, 1u);
}

bool wait_resets(usbsim::Device *device, uint32_t resets, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (device->counters(0x80).resets < resets) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(Reception, BulkRequestResetsAFailedPipeAndReadsOnWithoutARead) {
    // The endpoint keeps the bytes it holds while its transfers fail: none are lost.
    struct Case {
        const char *name;
        usbsim::FaultKind fault;
    };
    for (const Case &c :
         {Case{"stall", usbsim::FaultKind::StallIn}, Case{"fail", usbsim::FaultKind::FailIn}}) {
        PortSettings settings;
        settings.port_name = c.fault == usbsim::FaultKind::StallIn ? "COM8" : "COM9";
        usbsim::Device *device = plug(settings);
        OpenPort port(*settings.port_name);
        ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << c.name;
        usbsim::FaultOptions once;
        once.count = 1;
        ASSERT_TRUE(device->fault(c.fault, once)) << c.name;
        std::vector<uint8_t> first = counting_bytes(10);
        ASSERT_TRUE(device->send(first)) << c.name;

        // Nobody reads the port: the pipe is reset and the read sent again all the same.
        ASSERT_TRUE(wait_resets(device, 1, 3000ms)) << c.name;
        ASSERT_TRUE(device->wait_pending(0x80, 1, 3000ms)) << c.name << ": reading did not resume";
        std::vector<uint8_t> later = counting_bytes(20, 100);
        ASSERT_TRUE(device->send(later)) << c.name;
        ASSERT_TRUE(wait_ring_count(device, 30, 3000ms)) << c.name << " " << ring_count(device);
        EXPECT_EQ(restart_pending(device), 0) << c.name;
        EXPECT_EQ(device->counters(0x80).resets, 1u) << c.name;
        std::vector<uint8_t> want = first;
        want.insert(want.end(), later.begin(), later.end());
        expect_bytes(take_from_ring(device, 30), want);
    }
}

TEST_F(Reception, BulkRequestPipeFailingAgainAfterItsResetPausesUntilTheNextRead) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms));
    usbsim::FaultOptions twice;
    twice.count = 2;
    ASSERT_TRUE(device->fault(usbsim::FaultKind::FailIn, twice));
    EXPECT_TRUE(wait_paused(device, 3000ms));
    EXPECT_EQ(device->counters(0x80).resets, 1u) << "one reset per served read, not a loop";
    EXPECT_EQ(device->counters(0x80).pending, 0u);

    // The read service finds the ring below half full and sends the read again.
    EXPECT_TRUE(take_from_ring(device, 1).empty());
    EXPECT_EQ(restart_pending(device), 0);
    std::vector<uint8_t> later = counting_bytes(20, 9);
    ASSERT_TRUE(device->send(later));
    ASSERT_TRUE(wait_ring_count(device, 20, 2000ms)) << ring_count(device);
    expect_bytes(take_from_ring(device, 20), later);
}

TEST_F(Reception, CloseRacingAPipeResetLeavesNoReadOutstanding) {
    // Close comes at every point of the reset: before it is queued, while it waits for the bus,
    // after it has sent the read again. None leaves a read outstanding once close has returned.
    usbsim::Device *device = plug();
    for (int round = 0; round < 20; ++round) {
        {
            OpenPort port("COM7");
            ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << round;
            uint32_t resets = device->counters(0x80).resets;
            ASSERT_TRUE(device->fault(usbsim::FaultKind::StallIn)) << round;
            if (round % 2 == 1) {
                ASSERT_TRUE(wait_resets(device, resets + 1, 3000ms)) << round;
            }
        }
        EXPECT_EQ(device->counters(0x80).pending, 0u) << round;
        EXPECT_EQ(locked(device, [](PUSBCOMM_DEVICE_CONTEXT ctx) { return ctx->PipeResetWorkItem; }), nullptr)
            << round;
        device->fault(usbsim::FaultKind::Clear);
    }
}

TEST_F(Reception, ContinuousReaderRecoversFromFailedTransfers) {
    PortSettings settings;
    settings.dwords = {{"UseContinuousRead", 1}};
    usbsim::Device *device = plug(settings);
    OpenPort port("COM7");
    ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms));
    usbsim::FaultOptions once;
    once.count = 1;
    ASSERT_TRUE(device->fault(usbsim::FaultKind::FailIn, once));
    ASSERT_TRUE(device->send(counting_bytes(10)));
    // The framework resets the pipe and restarts its readers; later bytes arrive.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (device->counters(0x80).resets == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(device->counters(0x80).resets, 1u);
    ASSERT_TRUE(device->wait_pending(0x80, 1, 3000ms)) << "the readers were not started again";
    std::vector<uint8_t> later = counting_bytes(30, 5);
    ASSERT_TRUE(device->send(later));
    ASSERT_TRUE(wait_ring_count(device, 30, 3000ms)) << ring_count(device);
}

TEST_F(Reception, ReceptionAfterStopAndRestartOfTheDevice) {
    // The hardware is prepared a second time: the USB target is reused, the configuration and
    // pipes are taken afresh, and the continuous reader is set up on the new bulk IN pipe.
    for (ULONG continuous : {0u, 1u}) {
        PortSettings settings = receive_mode_settings(continuous);
        usbsim::Device *device = plug(settings);
        WDFUSBDEVICE usbDevice = context(device)->UsbDevice;
        ASSERT_EQ(wk::pnp_query_stop(device->pdo()), STATUS_SUCCESS) << continuous;
        ASSERT_EQ(wk::pnp_stop(device->pdo()), STATUS_SUCCESS) << continuous;
        ASSERT_EQ(wk::pnp_start(device->pdo()), STATUS_SUCCESS) << continuous;
        EXPECT_EQ(context(device)->UsbDevice, usbDevice) << continuous;

        OpenPort port(*settings.port_name);
        ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << continuous;
        std::vector<uint8_t> sent = counting_bytes(300, 7);
        ASSERT_TRUE(device->send(sent)) << continuous;
        ASSERT_TRUE(wait_ring_count(device, 300, 2000ms)) << continuous << " " << ring_count(device);
        expect_bytes(take_from_ring(device, 300), sent);
    }
}

TEST_F(Reception, SleepWhileOpenStopsReceptionAndWakeResumesIt) {
    for (ULONG continuous : {0u, 1u}) {
        PortSettings settings = receive_mode_settings(continuous);
        usbsim::Device *device = plug(settings);
        OpenPort port(*settings.port_name);
        ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << continuous;

        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS) << continuous;
        EXPECT_EQ(device->counters(0x80).pending, 0u) << continuous;
        ASSERT_TRUE(device->send(counting_bytes(10)));
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS) << continuous;

        // The continuous reader restarts with its target; the bulk read cancelled at sleep left
        // reception paused, and the self-managed I/O restart resumes it, no read needed.
        EXPECT_TRUE(wait_ring_count(device, 10, 2000ms)) << continuous;
        EXPECT_EQ(restart_pending(device), 0) << continuous;
    }
}

} // namespace
} // namespace tallicom_test
