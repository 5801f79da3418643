// A station program's session through the port, in the order the platform's comm API issues its
// requests (state query, then set; time-outs; event mask; overlapped event wait; purge), and a
// cable pulled while a read and a write are pending.
#include "serial_io_helpers.h"

#include <cstring>
#include <thread>

namespace tallicom_test {
namespace {

using namespace std::chrono_literals;

using StationSession = TallicomFixture;

template <class T> NTSTATUS set(wk::File *file, ULONG code, const T &value) {
    ULONG returned = 0;
    return wk::io_control(file, code, &value, sizeof value, nullptr, 0, &returned);
}

template <class T> T get(wk::File *file, ULONG code) {
    T value{};
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, code, nullptr, 0, &value, sizeof value, &returned), STATUS_SUCCESS)
        << code;
    EXPECT_EQ(returned, sizeof value) << code;
    return value;
}

// What the comm API sends for a port state of 115200 baud, 8 data bits, no parity, 1 stop bit.
void set_comm_state_115200_8n1(wk::File *file) {
    get<SERIAL_BAUD_RATE>(file, IOCTL_SERIAL_GET_BAUD_RATE);
    get<SERIAL_LINE_CONTROL>(file, IOCTL_SERIAL_GET_LINE_CONTROL);
    get<SERIAL_CHARS>(file, IOCTL_SERIAL_GET_CHARS);
    get<SERIAL_HANDFLOW>(file, IOCTL_SERIAL_GET_HANDFLOW);
    SERIAL_BAUD_RATE baud = {115200};
    ASSERT_EQ(set(file, IOCTL_SERIAL_SET_BAUD_RATE, baud), STATUS_SUCCESS);
    ASSERT_EQ(control(file, IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    ASSERT_EQ(control(file, IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    SERIAL_LINE_CONTROL line = {};
    line.StopBits = 0; // one stop bit
    line.Parity = 0;   // none
    line.WordLength = 8;
    ASSERT_EQ(set(file, IOCTL_SERIAL_SET_LINE_CONTROL, line), STATUS_SUCCESS);
    SERIAL_CHARS chars = {};
    chars.XonChar = 0x11;
    chars.XoffChar = 0x13;
    ASSERT_EQ(set(file, IOCTL_SERIAL_SET_CHARS, chars), STATUS_SUCCESS);
    SERIAL_HANDFLOW flow = {};
    flow.ControlHandShake = 1; // DTR control on
    flow.FlowReplace = 0x40;   // RTS control on
    flow.XonLimit = 2048;
    flow.XoffLimit = 512;
    ASSERT_EQ(set(file, IOCTL_SERIAL_SET_HANDFLOW, flow), STATUS_SUCCESS);
}

TEST_F(StationSession, FrameOutReplyInUnderTimeouts) {
    usbsim::Device *device = plug();
    wk::File *file = nullptr;
    ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);

    set_comm_state_115200_8n1(file);
    EXPECT_EQ(get<SERIAL_BAUD_RATE>(file, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 115200u);
    SERIAL_LINE_CONTROL line = get<SERIAL_LINE_CONTROL>(file, IOCTL_SERIAL_GET_LINE_CONTROL);
    EXPECT_EQ(line.WordLength, 8);
    EXPECT_EQ(line.Parity, 0);
    EXPECT_EQ(line.StopBits, 0);

    SERIAL_TIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = 50;
    timeouts.ReadTotalTimeoutConstant = 300;
    timeouts.WriteTotalTimeoutConstant = 1000;
    ASSERT_EQ(set(file, IOCTL_SERIAL_SET_TIMEOUTS, timeouts), STATUS_SUCCESS);
    SERIAL_TIMEOUTS back = get<SERIAL_TIMEOUTS>(file, IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(std::memcmp(&back, &timeouts, sizeof timeouts), 0);
    ULONG mask = SERIAL_EV_RXCHAR;
    ASSERT_EQ(set(file, IOCTL_SERIAL_SET_WAIT_MASK, mask), STATUS_SUCCESS);

    // The station's command frame reaches the handset unchanged, in one transfer.
    const std::vector<uint8_t> frame = {0x7E, 0x46, 0x01, 0x00, 0x00, 0x47, 0x7E};
    ULONG written = 0;
    ASSERT_EQ(wk::io_write(file, frame.data(), (ULONG)frame.size(), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, frame.size());
    ASSERT_TRUE(device->wait_received(frame.size(), 2000ms));
    EXPECT_EQ(device->received().data, frame);

    // The event wait is sent first, then the handset answers.
    wk::AsyncIo *wait = wk::io_control_async(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
    EXPECT_FALSE(wk::io_wait(wait, 0)) << "no byte yet";
    const std::vector<uint8_t> reply = {0x7E, 0x46, 0x01, 0x02, 0x00, 0x00, 0x49, 0x7E};
    ASSERT_TRUE(device->send(reply));
    ASSERT_TRUE(wait_ended_with(wait, (ULONG)SERIAL_EV_RXCHAR));

    // A read larger than the reply ends at the interval time-out with what came.
    std::vector<uint8_t> buffer(64);
    ULONG got = 0;
    EXPECT_EQ(wk::io_read(file, buffer.data(), (ULONG)buffer.size(), &got), STATUS_TIMEOUT);
    buffer.resize(got);
    EXPECT_EQ(buffer, reply);
    // Nothing more comes: the next read ends at its total time-out, empty.
    buffer.assign(64, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wk::io_read(file, buffer.data(), (ULONG)buffer.size(), &got), STATUS_TIMEOUT);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);

    ULONG purge = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
    ASSERT_TRUE(device->send("stale"));
    ASSERT_TRUE(wait_ring_count(device, 5, 2000ms));
    EXPECT_EQ(set(file, IOCTL_SERIAL_PURGE, purge), STATUS_SUCCESS);
    EXPECT_EQ(ring_count(device), 0u);
    SERIAL_STATUS comm = get<SERIAL_STATUS>(file, IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(comm.AmountInInQueue, 0u);
    EXPECT_EQ(comm.AmountInOutQueue, 0u);
    SERIALPERF_STATS perf = get<SERIALPERF_STATS>(file, IOCTL_SERIAL_GET_STATS);
    EXPECT_EQ(perf.TransmittedCount, frame.size());
    EXPECT_EQ(perf.ReceivedCount, reply.size() + 5);

    ASSERT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_TRUE(device->controls(false).empty()) << "no class request in the default layout";
}

TEST_F(StationSession, UnplugCompletesEveryPendingRequestOnce) {
    // Releasing the hardware at the cable pull finds the current read, two reads queued behind
    // it, a write in flight that the device never takes and a write queued behind that one.
    const ULONG tag = wk::pool_tag("Ucom");
    for (ULONG continuous : {0u, 1u}) {
        PortSettings settings;
        settings.dwords = {{"UseContinuousRead", continuous}};
        usbsim::Device *device = plug(settings);
        wk::File *file = nullptr;
        ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS);
        ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));

        std::vector<wk::AsyncIo *> reads;
        reads.push_back(wk::io_read_async(file, 16)); // no time-outs: waits for data
        auto current = [&] {
            return locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CurrentRead; });
        };
        for (int i = 0; i < 500 && current() == nullptr; ++i) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_NE(current(), nullptr) << continuous;
        reads.push_back(wk::io_read_async(file, 16));
        reads.push_back(wk::io_read_async(file, 16));
        const char first[] = "in flight";
        const char second[] = "queued";
        wk::AsyncIo *inFlight = wk::io_write_async(file, first, sizeof first);
        ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms)) << "the first write is on the bus";
        wk::AsyncIo *queued = wk::io_write_async(file, second, sizeof second);
        for (wk::AsyncIo *io : reads) {
            EXPECT_FALSE(wk::io_done(io));
        }
        EXPECT_FALSE(wk::io_done(inFlight));
        EXPECT_FALSE(wk::io_done(queued));

        // The cable is pulled; the removal comes once the station has closed its handle.
        EXPECT_EQ(device->pull_cable(), STATUS_SUCCESS);
        for (wk::AsyncIo *io : reads) {
            ASSERT_TRUE(wk::io_wait(io, 5000)) << continuous;
            EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED) << continuous;
            EXPECT_EQ(wk::io_information(io), 0u);
            wk::io_release(io);
        }
        ASSERT_TRUE(wk::io_wait(queued, 5000)) << continuous;
        // Cancelled by the release, or refused by the bus when the failed first write let it go
        // out before: the cable pull races with the write service.
        EXPECT_FALSE(NT_SUCCESS(wk::io_status(queued))) << continuous;
        ASSERT_TRUE(wk::io_wait(inFlight, 5000)) << continuous;
        EXPECT_FALSE(NT_SUCCESS(wk::io_status(inFlight))) << continuous;
        wk::io_release(queued);
        wk::io_release(inFlight);
        EXPECT_TRUE(device->received().data.empty()) << "the queued write never went out";
        EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
        EXPECT_EQ(device->finish_removal(), STATUS_SUCCESS);
        EXPECT_EQ(wk::pool_bytes(tag), 0u) << continuous;
        EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
        EXPECT_EQ(FxVerifierCount(FxRuleNone), 0u) << FxVerifierLastText();
    }
}

} // namespace
} // namespace tallicom_test
