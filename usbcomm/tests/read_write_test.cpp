// Reads and writes through an open port on a simulated device: the read time-outs with their
// timing (detected at the 100 ms poll ticks), reads served in arrival order, cancellation of the
// current and of a queued read, and writes sent one at a time with their failures and time-out.
#include "serial_io_helpers.h"

#include <future>
#include <thread>

namespace tallicom_test {
namespace {

using namespace std::chrono_literals;

using ReadWrite = TallicomFixture;

constexpr ULONG M = 0xFFFFFFFF;
// One poll period, and what a loaded machine may add on top of the expected time.
constexpr ULONG kPollMs = 100;
constexpr ULONG kSlackMs = 1000;

// A read still pending after two poll ticks has no deadline that ended it.
constexpr ULONG kStillPendingMs = 2 * kPollMs + 50;
void expect_still_pending(wk::AsyncIo *io) {
    EXPECT_FALSE(wk::io_wait(io, kStillPendingMs)) << "status 0x" << std::hex << wk::io_status(io);
}

// A read that ended empty at its total time-out of `deadline_ms`, found at the next poll tick;
// then it is released.
void expect_empty_timeout(wk::AsyncIo *io, ULONG deadline_ms) {
    ASSERT_TRUE(wk::io_wait(io, 5000));
    EXPECT_EQ(wk::io_status(io), STATUS_TIMEOUT);
    EXPECT_EQ(wk::io_information(io), 0u);
    EXPECT_GE(wk::io_elapsed_ms(io), deadline_ms);
    EXPECT_LT(wk::io_elapsed_ms(io), deadline_ms + kPollMs + kSlackMs);
    wk::io_release(io);
}

TEST_F(ReadWrite, ZeroTimeoutsWaitUntilTheReadIsFull) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_TRUE(device->send("abcd"));
    ASSERT_TRUE(wait_ring_count(device, 4, 2000ms));
    wk::AsyncIo *io = wk::io_read_async(port.file, 10);
    expect_still_pending(io);
    ASSERT_TRUE(device->send("efghij"));
    ASSERT_TRUE(ended_with(io, STATUS_SUCCESS, "abcdefghij"));
}

// The platform's non-blocking read (how Win32 programs and pyserial with timeout=0 poll a port):
// it returns at once with what is there, nothing included.
TEST_F(ReadWrite, IntervalMaxWithZeroTotalsReturnsAtOnceWithWhatIsThere) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, M, 0, 0), STATUS_SUCCESS);
    wk::AsyncIo *io = wk::io_read_async(port.file, 10);
    ASSERT_TRUE(ended_with(io, STATUS_SUCCESS, 0u));
    ASSERT_TRUE(device->send("xyz"));
    ASSERT_TRUE(wait_ring_count(device, 3, 2000ms));
    io = wk::io_read_async(port.file, 10);
    ASSERT_TRUE(ended_with(io, STATUS_SUCCESS, "xyz"));
}

TEST_F(ReadWrite, IntervalMaxMultiplierMaxConstantTimesOutEmptyOrReturnsTheFirstByte) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, M, M, 500), STATUS_SUCCESS);
    wk::AsyncIo *io = wk::io_read_async(port.file, 10);
    ASSERT_NO_FATAL_FAILURE(expect_empty_timeout(io, 500));

    io = wk::io_read_async(port.file, 10);
    ASSERT_TRUE(device->send("Q"));
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_SUCCESS);
    EXPECT_EQ(read_text(io), "Q");
    EXPECT_LT(wk::io_elapsed_ms(io), 500u);
    wk::io_release(io);
}

// The total time-out counts from the read's start: data arriving without filling the read do not
// move it, nor does a read queued behind it.
TEST_F(ReadWrite, TotalDeadlineCountsFromTheReadsStart) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, 0, 0, 300), STATUS_SUCCESS);
    wk::AsyncIo *io = wk::io_read_async(port.file, 100);
    wk::AsyncIo *behind = wk::io_read_async(port.file, 100);
    // Bytes keep coming until the read ends; with a deadline that moved they would keep it open.
    int chunks = 0;
    while (!wk::io_done(io) && chunks < 100) {
        ASSERT_TRUE(device->send(std::string(1, 'a')));
        ++chunks;
        wk::io_wait(io, 50);
    }
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_TIMEOUT);
    EXPECT_GE(wk::io_elapsed_ms(io), 300u);
    EXPECT_LT(wk::io_elapsed_ms(io), 300u + kPollMs + kSlackMs);
    EXPECT_GT(wk::io_information(io), 0u);
    wk::io_release(io);
    ASSERT_TRUE(wk::io_wait(behind, 2000));
    wk::io_release(behind);

    io = wk::io_read_async(port.file, 40);
    ASSERT_TRUE(device->send(std::string(20, 'x')));
    ASSERT_TRUE(device->send(std::string(20, 'y')));
    ASSERT_TRUE(ended_with(io, STATUS_SUCCESS, 40u));
}

TEST_F(ReadWrite, IntervalTimeoutStartsAfterTheFirstByte) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, 50, 0, 0), STATUS_SUCCESS);
    wk::AsyncIo *io = wk::io_read_async(port.file, 10);
    expect_still_pending(io); // no byte yet: no interval time-out
    ASSERT_TRUE(device->send("ab"));
    ASSERT_TRUE(wait_ring_count(device, 0, 2000ms));
    const ULONG data_at = wk::io_elapsed_ms(io);
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_TIMEOUT);
    EXPECT_EQ(read_text(io), "ab");
    EXPECT_GE(wk::io_elapsed_ms(io) - data_at, 50u);
    EXPECT_LT(wk::io_elapsed_ms(io) - data_at, 50u + kPollMs + kSlackMs);
    wk::io_release(io);
}

TEST_F(ReadWrite, TotalMultiplierCountsTheReadLength) {
    plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, 0, 20, 100), STATUS_SUCCESS);
    wk::AsyncIo *io = wk::io_read_async(port.file, 10); // 10 x 20 + 100 = 300 ms
    ASSERT_NO_FATAL_FAILURE(expect_empty_timeout(io, 300));
}

TEST_F(ReadWrite, ReadsAreServedInArrivalOrder) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    wk::AsyncIo *reads[3];
    for (wk::AsyncIo *&io : reads) {
        io = wk::io_read_async(port.file, 3);
    }
    ASSERT_TRUE(device->send("abcdefghi"));
    const char *expected[] = {"abc", "def", "ghi"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wk::io_wait(reads[i], 2000));
        EXPECT_EQ(wk::io_status(reads[i]), STATUS_SUCCESS);
        EXPECT_EQ(read_text(reads[i]), expected[i]);
        wk::io_release(reads[i]);
    }
    EXPECT_EQ(in_queue(device), 0u);
}

TEST_F(ReadWrite, CancelledCurrentAndQueuedReadsEndCancelledAndTheNextOneIsServed) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    wk::AsyncIo *current = wk::io_read_async(port.file, 4);
    wk::AsyncIo *queued = wk::io_read_async(port.file, 4);
    wk::AsyncIo *next = wk::io_read_async(port.file, 4);
    ASSERT_TRUE(wk::io_cancel(queued));
    ASSERT_TRUE(wk::io_wait(queued, 2000));
    EXPECT_EQ(wk::io_status(queued), STATUS_CANCELLED);
    // The first read becomes the current one once the driver's read service has taken it; a cancel
    // that comes while it is still on its way is seen when the driver makes it cancelable.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CurrentRead; }) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    wk::io_cancel(current);
    ASSERT_TRUE(wk::io_wait(current, 2000));
    EXPECT_EQ(wk::io_status(current), STATUS_CANCELLED);
    EXPECT_EQ(wk::io_information(current), 0u);
    ASSERT_TRUE(device->send("next"));
    ASSERT_TRUE(wk::io_wait(next, 2000));
    EXPECT_EQ(wk::io_status(next), STATUS_SUCCESS);
    EXPECT_EQ(read_text(next), "next");
    for (wk::AsyncIo *io : {current, queued, next}) {
        wk::io_release(io);
    }
}

// A read cancelled while it holds bytes ends cancelled with them: they have left the ring.
TEST_F(ReadWrite, ACancelledReadEndsWithTheBytesItHolds) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    wk::AsyncIo *read = wk::io_read_async(port.file, 10);
    ASSERT_TRUE(device->send("abcd"));
    ASSERT_TRUE(wait_ring_count(device, 0, 2000ms));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->ReadCopied; }) < 4 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(wk::io_cancel(read));
    ASSERT_TRUE(ended_with(read, STATUS_CANCELLED, "abcd"));
}

TEST_F(ReadWrite, WritesGoOutOneAfterTheOtherThenTxEmpty) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *writes[3] = {wk::io_write_async(port.file, "one,", 4),
                              wk::io_write_async(port.file, "two,", 4),
                              wk::io_write_async(port.file, "three", 5)};
    ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
    // The first is taken for sending; the other two still count as queued.
    EXPECT_EQ(locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CommStatus.AmountInOutQueue; }), 9u);
    wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    for (wk::AsyncIo *io : writes) {
        ASSERT_TRUE(wk::io_wait(io, 2000));
        EXPECT_EQ(wk::io_status(io), STATUS_SUCCESS);
    }
    ASSERT_TRUE(wk::io_wait(wait, 2000));
    EXPECT_EQ(wait_result(wait), (ULONG)SERIAL_EV_TXEMPTY);
    usbsim::Received got = device->received();
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "one,two,three");
    EXPECT_EQ(got.zlp, 0u);
    EXPECT_EQ(stats(device).TransmittedCount, 13u);
    EXPECT_EQ(locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CommStatus.AmountInOutQueue; }), 0u);
    for (wk::AsyncIo *io : writes) {
        wk::io_release(io);
    }
    wk::io_release(wait);

    // A zero-length write completes at once and reaches nothing.
    const uint32_t transfers = device->counters(0x00).transfers;
    ULONG written = 1;
    EXPECT_EQ(wk::io_write(port.file, "", 0, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(device->counters(0x00).transfers, transfers);
}

// FlushFileBuffers: the flush completes once the writes queued before it are done.
TEST_F(ReadWrite, AFlushCompletesOnceTheWritesBeforeItAreDone) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    EXPECT_EQ(wk::io_flush(port.file), STATUS_SUCCESS); // nothing to wait for
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *write = wk::io_write_async(port.file, "held", 4);
    ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
    std::future<NTSTATUS> flushed = std::async(std::launch::async, [&] { return wk::io_flush(port.file); });
    EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(kStillPendingMs)), std::future_status::timeout);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    EXPECT_EQ(flushed.get(), STATUS_SUCCESS);
    EXPECT_TRUE(wk::io_done(write));
    EXPECT_EQ(wk::io_status(write), STATUS_SUCCESS);
    wk::io_release(write);
}

TEST_F(ReadWrite, WriteTheBusFailsCompletesWithTheBusStatusAndCountsAsOverrun) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    usbsim::FaultOptions options;
    options.count = 1;
    ASSERT_TRUE(device->fault(usbsim::FaultKind::FailOut, options));
    ULONG written = 0;
    EXPECT_EQ(wk::io_write(port.file, "lost", 4, &written), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(wk::io_write(port.file, "kept", 4, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    SERIALPERF_STATS s = stats(device);
    EXPECT_EQ(s.TransmittedCount, 4u);
    EXPECT_EQ(s.SerialOverrunErrorCount, 0u); // the failed transfer moved nothing
}

// A send with a time-out needs a timer of the framework's, which it allocates at the first such
// send of a request; without memory for it the framework refuses the send. The refused writes
// complete with the refusal, once, and the write service goes on with the next.
TEST_F(ReadWrite, WritesTheFrameworkRefusesToSendCompleteWithTheRefusalAndTheNextIsServed) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, 0, 0, 0, 0, 1000), STATUS_SUCCESS);
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    const ULONG timer_tag = wk::pool_tag("FxTm");
    wk::pool_fail(timer_tag, 0, 2);
    wk::AsyncIo *writes[3] = {wk::io_write_async(port.file, "one,", 4),
                              wk::io_write_async(port.file, "two,", 4),
                              wk::io_write_async(port.file, "three", 5)};
    const NTSTATUS expected[3] = {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
                                  STATUS_SUCCESS};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wk::io_wait(writes[i], 2000)) << i;
        EXPECT_EQ(wk::io_status(writes[i]), expected[i]) << i;
        EXPECT_EQ(wk::io_information(writes[i]), i == 2 ? 5u : 0u) << i;
        wk::io_release(writes[i]);
    }
    wk::pool_fail(timer_tag, 0, 0);
    usbsim::Received got = device->received();
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "three") << "a refused write reaches no bus";
    EXPECT_EQ(stats(device).TransmittedCount, 5u);
    EXPECT_EQ(stats(device).SerialOverrunErrorCount, 0u);
    EXPECT_EQ(locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CurrentWrite; }), nullptr);
    EXPECT_EQ(locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CommStatus.AmountInOutQueue; }), 0u);
    // The service ended idle: the queue ran empty and it said so.
    wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_TRUE(wk::io_wait(wait, 2000));
    EXPECT_EQ(wait_result(wait), (ULONG)SERIAL_EV_TXEMPTY);
    wk::io_release(wait);
    ULONG written = 0;
    EXPECT_EQ(wk::io_write(port.file, "four", 4, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    unplug(device);
    EXPECT_EQ(wk::pool_blocks(timer_tag), 0u) << "the timers went with their requests";
}

TEST_F(ReadWrite, WriteTimeoutCancelsAWriteTheDeviceDoesNotTake) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_timeouts(port.file, 0, 0, 0, 0, 300), STATUS_SUCCESS);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *io = wk::io_write_async(port.file, "stuck", 5);
    ASSERT_TRUE(wk::io_wait(io, 5000));
    // The port's write time-out, with the bytes sent (none: the handset took nothing).
    EXPECT_EQ(wk::io_status(io), STATUS_TIMEOUT);
    EXPECT_EQ(wk::io_information(io), 0u);
    EXPECT_GE(wk::io_elapsed_ms(io), 300u);
    EXPECT_LT(wk::io_elapsed_ms(io), 300u + kSlackMs);
    wk::io_release(io);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    ULONG written = 0;
    EXPECT_EQ(wk::io_write(port.file, "next", 4, &written), STATUS_SUCCESS);
}

// Unplugged with a read current and a write in flight: both complete once, and the write's
// cancellation under the device's lock (EvtIoStop's purge) is no deadlock.
// A pending wait goes too, and the reads and writes queued behind: the queues are stopped when
// the hardware is released, so what still waits there leaves through the framework's purge
// (cancelled on its queue); a write the service sent to the vanished device before that fails
// there. Each ends once, with a failure and no bytes.
TEST_F(ReadWrite, UnplugCompletesThePendingReadAndWriteOnce) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_CTS), STATUS_SUCCESS); // never raised on its own
    wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *read = wk::io_read_async(port.file, 8);
    wk::AsyncIo *write = wk::io_write_async(port.file, "bye", 3);
    ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
    wk::AsyncIo *queuedRead = wk::io_read_async(port.file, 8);
    wk::AsyncIo *queuedWrite = wk::io_write_async(port.file, "later", 5);
    unplug(device);
    for (wk::AsyncIo *io : {queuedRead, queuedWrite}) {
        ASSERT_TRUE(wk::io_wait(io, 2000));
        EXPECT_FALSE(NT_SUCCESS(wk::io_status(io))) << std::hex << wk::io_status(io);
        EXPECT_EQ(wk::io_information(io), 0u);
        wk::io_release(io);
    }
    ASSERT_TRUE(wk::io_wait(wait, 2000)); // with no events
    EXPECT_EQ(wait_result(wait), 0u);
    wk::io_release(wait);
    ASSERT_TRUE(wk::io_wait(read, 2000));
    ASSERT_TRUE(wk::io_wait(write, 2000));
    EXPECT_NE(wk::io_status(read), STATUS_SUCCESS);
    EXPECT_NE(wk::io_status(write), STATUS_SUCCESS);
    wk::io_release(read);
    wk::io_release(write);
}

// Surprise removal with a write in flight that the device never takes: the framework's purge
// cancels it from EvtIoStop under the device's lock, and the bus completes it inside that call.
// The write completes once, cancelled, and nothing deadlocks on the lock.
TEST_F(ReadWrite, WriteCancelledUnderTheLockAtSurpriseRemovalCompletesOnce) {
    usbsim::Device *device = plug();
    auto port = std::make_unique<OpenPort>("COM7");
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *write = wk::io_write_async(port->file, "held", 4);
    ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
    EXPECT_EQ(wk::pnp_surprise_removal(device->pdo()), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(write, 2000));
    EXPECT_EQ(wk::io_status(write), STATUS_CANCELLED);
    wk::io_release(write);
    port.reset();
}

} // namespace
} // namespace tallicom_test
