// The serial control requests through an open port: every code's buffer checks, the settings
// stored and reported back (nothing reaches the device), the wait mask and the wait, and purge of
// each kind with requests pending.
#include "serial_io_helpers.h"

#include <thread>

namespace tallicom_test {
namespace {

using namespace std::chrono_literals;

using ControlRequests = TallicomFixture;

struct BufferCase {
    ULONG code;
    ULONG in, out, info;
};

// A short buffer fails with STATUS_BUFFER_TOO_SMALL and no information; the exact size succeeds
// with the row's information count.
TEST_F(ControlRequests, EveryCodeChecksItsBuffers) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    const BufferCase cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, 0},    {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, 0},
        {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0, 0}, {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, 0},
        {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, 20},   {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, 4},
        {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, 0},    {IOCTL_SERIAL_PURGE, 4, 0, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4, 4},    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3, 3},
        {IOCTL_SERIAL_GET_CHARS, 0, 6, 6},        {IOCTL_SERIAL_SET_CHARS, 6, 0, 0},
        {IOCTL_SERIAL_GET_HANDFLOW, 0, 16, 16},   {IOCTL_SERIAL_SET_HANDFLOW, 16, 0, 0},
        {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, 4},  {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20, 20},
        {IOCTL_SERIAL_GET_PROPERTIES, 0, 64, 64}, {IOCTL_SERIAL_GET_STATS, 0, 24, 24},
        {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, 4},
    };
    for (const BufferCase &c : cases) {
        uint8_t in[64] = {};
        uint8_t out[64] = {};
        if (c.code == IOCTL_SERIAL_PURGE) {
            in[0] = SERIAL_PURGE_TXCLEAR;
        }
        if (c.in != 0) {
            ControlResult shortIn = control(port.file, c.code, in, c.in - 1, out, c.out);
            EXPECT_EQ(shortIn.status, STATUS_BUFFER_TOO_SMALL) << std::hex << c.code;
            EXPECT_EQ(shortIn.returned, 0u) << std::hex << c.code;
        }
        if (c.out != 0) {
            ControlResult shortOut = control(port.file, c.code, in, c.in, out, c.out - 1);
            EXPECT_EQ(shortOut.status, STATUS_BUFFER_TOO_SMALL) << std::hex << c.code;
            EXPECT_EQ(shortOut.returned, 0u) << std::hex << c.code;
        }
        if (c.code == IOCTL_SERIAL_WAIT_ON_MASK) {
            continue; // a good one stays pending (below)
        }
        ControlResult good = control(port.file, c.code, in, c.in, out, c.out);
        EXPECT_EQ(good.status, STATUS_SUCCESS) << std::hex << c.code;
        EXPECT_EQ(good.returned, c.info) << std::hex << c.code;
    }
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS,
                       IOCTL_SERIAL_CLEAR_STATS}) {
        EXPECT_EQ(control(port.file, code).status, STATUS_SUCCESS) << std::hex << code;
    }
    for (ULONG code : {IOCTL_SERIAL_GET_DTRRTS, IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF,
                       IOCTL_SERIAL_IMMEDIATE_CHAR, IOCTL_SERIAL_RESET_DEVICE, IOCTL_SERIAL_SET_XOFF,
                       IOCTL_SERIAL_SET_XON}) {
        uint8_t buffer[16] = {};
        ControlResult r = control(port.file, code, buffer, sizeof buffer, buffer, sizeof buffer);
        EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED) << std::hex << code;
        EXPECT_EQ(r.returned, 0u) << std::hex << code;
    }
    EXPECT_TRUE(device->controls(false).empty()) << "no control request reaches the device";
}

TEST_F(ControlRequests, SettingsAreStoredAndReportedBack) {
    plug();
    OpenPort port("COM7");
    SERIAL_BAUD_RATE baud = {921600};
    ASSERT_EQ(control(port.file, IOCTL_SERIAL_SET_BAUD_RATE, &baud, 4).status, STATUS_SUCCESS);
    SERIAL_BAUD_RATE gotBaud = {};
    EXPECT_EQ(control(port.file, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &gotBaud, 4).returned, 4u);
    EXPECT_EQ(gotBaud.BaudRate, 921600u);

    SERIAL_TIMEOUTS timeouts = {0xFFFFFFFF, 0xFFFFFFFF, 1000, 3, 4};
    ASSERT_EQ(control(port.file, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, 20).status, STATUS_SUCCESS);
    SERIAL_TIMEOUTS refused = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    EXPECT_EQ(control(port.file, IOCTL_SERIAL_SET_TIMEOUTS, &refused, 20).status, STATUS_INVALID_PARAMETER);
    SERIAL_TIMEOUTS gotTimeouts = {};
    control(port.file, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &gotTimeouts, 20);
    EXPECT_EQ(std::memcmp(&gotTimeouts, &timeouts, sizeof timeouts), 0) << "the refused set changed nothing";

    SERIAL_CHARS chars = {0x1A, 0x3F, 0x00, '\n', 0x11, 0x13};
    control(port.file, IOCTL_SERIAL_SET_CHARS, &chars, 6);
    SERIAL_CHARS gotChars = {};
    control(port.file, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &gotChars, 6);
    EXPECT_EQ(std::memcmp(&gotChars, &chars, 6), 0);

    SERIAL_HANDFLOW handflow = {1, 2, 3, 4};
    control(port.file, IOCTL_SERIAL_SET_HANDFLOW, &handflow, 16);
    SERIAL_HANDFLOW gotHandflow = {};
    control(port.file, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &gotHandflow, 16);
    EXPECT_EQ(std::memcmp(&gotHandflow, &handflow, 16), 0);

    SERIAL_LINE_CONTROL line = {0, 2, 8};
    control(port.file, IOCTL_SERIAL_SET_LINE_CONTROL, &line, 3);
    SERIAL_LINE_CONTROL gotLine = {};
    control(port.file, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &gotLine, 3);
    EXPECT_EQ(std::memcmp(&gotLine, &line, 3), 0);

    SERIAL_COMMPROP props = {};
    ASSERT_EQ(control(port.file, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &props, 64).returned, 64u);
    EXPECT_EQ(props.MaxRxQueue, 131072u);
    EXPECT_EQ(props.CurrentRxQueue, 131072u);
    EXPECT_EQ(props.SettableBaud, 0x1007FFFBu);

    ULONG modem = 0;
    control(port.file, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, 4);
    EXPECT_EQ(modem, 0x30u);

    ULONG badMask = 0x800;
    EXPECT_EQ(set_wait_mask(port.file, badMask), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_wait_mask(port.file, 0x7FF), STATUS_SUCCESS);
    ULONG mask = 0;
    control(port.file, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, 4);
    EXPECT_EQ(mask, 0x7FFu);
}

TEST_F(ControlRequests, StatisticsCountAndClear) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_TRUE(device->send("12345"));
    ASSERT_TRUE(wait_ring_count(device, 5, 2000ms));
    ULONG written = 0;
    ASSERT_EQ(wk::io_write(port.file, "abc", 3, &written), STATUS_SUCCESS);
    SERIALPERF_STATS s = {};
    ASSERT_EQ(control(port.file, IOCTL_SERIAL_GET_STATS, nullptr, 0, &s, 24).returned, 24u);
    EXPECT_EQ(s.ReceivedCount, 5u);
    EXPECT_EQ(s.TransmittedCount, 3u);
    SERIAL_STATUS status = {};
    control(port.file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, 20);
    EXPECT_EQ(status.AmountInInQueue, 5u);
    EXPECT_EQ(control(port.file, IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
    control(port.file, IOCTL_SERIAL_GET_STATS, nullptr, 0, &s, 24);
    EXPECT_EQ(s.ReceivedCount, 0u);
    EXPECT_EQ(s.TransmittedCount, 0u);
}

TEST_F(ControlRequests, WaitOnMask) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    // Data before the wait: it completes at once with RXCHAR.
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    ASSERT_TRUE(device->send("x"));
    ASSERT_TRUE(wait_ring_count(device, 1, 2000ms));
    ULONG events = 0;
    ControlResult at_once = control(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4);
    EXPECT_EQ(at_once.status, STATUS_SUCCESS);
    EXPECT_EQ(at_once.returned, 4u);
    EXPECT_EQ(events, (ULONG)SERIAL_EV_RXCHAR);

    // A second wait completes the first with 0 and becomes the pending one; data end it.
    wk::AsyncIo *first = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    EXPECT_FALSE(wk::io_done(first));
    wk::AsyncIo *second = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_TRUE(wk::io_wait(first, 2000));
    EXPECT_EQ(wk::io_status(first), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(first), 0u);
    EXPECT_FALSE(wk::io_done(second));
    ASSERT_TRUE(device->send("y"));
    ASSERT_TRUE(wk::io_wait(second, 2000));
    EXPECT_EQ(wait_result(second), (ULONG)SERIAL_EV_RXCHAR);

    // A new mask completes a pending wait with 0; a CTS-only wait never ends on its own and
    // ends cancelled.
    wk::AsyncIo *third = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_CTS), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(third, 2000));
    EXPECT_EQ(wait_result(third), 0u);
    wk::AsyncIo *cts = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_TRUE(device->send("z"));
    EXPECT_FALSE(wk::io_wait(cts, 250));
    ASSERT_TRUE(wk::io_cancel(cts));
    ASSERT_TRUE(wk::io_wait(cts, 2000));
    EXPECT_EQ(wk::io_status(cts), STATUS_CANCELLED);
    for (wk::AsyncIo *io : {first, second, third, cts}) {
        wk::io_release(io);
    }
}

TEST_F(ControlRequests, PurgeOfEachKindWithRequestsPending) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    EXPECT_EQ(purge(port.file, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(purge(port.file, 0x10), STATUS_INVALID_PARAMETER);

    // Receive abort and clear: the current and the queued reads end cancelled, the current one
    // with the bytes it took from the ring; the ring empties.
    wk::AsyncIo *current = wk::io_read_async(port.file, 100);
    wk::AsyncIo *queued = wk::io_read_async(port.file, 100);
    ASSERT_TRUE(device->send("partial"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->ReadCopied; }) < 7 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield(); // until the current read has taken them from the ring
    }
    EXPECT_EQ(purge(port.file, SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
    for (wk::AsyncIo *io : {current, queued}) {
        ASSERT_TRUE(wk::io_wait(io, 2000));
        EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
    }
    EXPECT_EQ(read_text(current), "partial");
    EXPECT_EQ(wk::io_information(queued), 0u);
    for (wk::AsyncIo *io : {current, queued}) {
        wk::io_release(io);
    }
    ASSERT_TRUE(device->send("left over"));
    ASSERT_TRUE(wait_ring_count(device, 9, 2000ms));
    EXPECT_EQ(purge(port.file, SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(ring_count(device), 0u);
    EXPECT_EQ(in_queue(device), 0u);

    // Transmit abort: the queued writes and the one in flight end cancelled (the handset took
    // nothing of it), and the next write goes out.
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *inFlight = wk::io_write_async(port.file, "stuck", 5);
    ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
    wk::AsyncIo *waiting1 = wk::io_write_async(port.file, "w1", 2);
    wk::AsyncIo *waiting2 = wk::io_write_async(port.file, "w2", 2);
    EXPECT_EQ(purge(port.file, SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
    for (wk::AsyncIo *io : {inFlight, waiting1, waiting2}) {
        ASSERT_TRUE(ended_with(io, STATUS_CANCELLED, 0u));
    }
    EXPECT_EQ(locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CommStatus.AmountInOutQueue; }), 0u);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    ULONG written = 0;
    EXPECT_EQ(wk::io_write(port.file, "sent", 4, &written), STATUS_SUCCESS);
    usbsim::Received got = device->received();
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "sent");
}

} // namespace
} // namespace tallicom_test
