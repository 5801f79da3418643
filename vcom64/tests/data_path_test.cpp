// Bytes both ways through an open port on a simulated handset: reads from the ring and from
// the read queue under each time-out mode, writes through the bulk-out slot with zero-length
// packets, flush, immediate characters, write time-outs and cancellation, failed transfers
// with their pipe recovery, purge, and surprise removal with requests pending.
#include "sim_port.h"

#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

namespace vcomtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kMax = 0xFFFFFFFF;
constexpr UCHAR kBulkIn = 0x81;
constexpr UCHAR kBulkOut = 0x02;

std::vector<uint8_t> Pattern(size_t count, uint8_t first = 0) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> DataOf(wk::AsyncIo *io) {
    const UCHAR *data = wk::io_data(io);
    return std::vector<uint8_t>(data, data + wk::io_information(io));
}

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class DataPath : public SimPortTest {
  protected:
    void Open(const std::string &device = "cdc64") {
        dev_ = Plug(device);
        ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file_), STATUS_SUCCESS);
        ext_ = RecordOf(dev_);
    }
    void TearDown() override {
        for (wk::AsyncIo *io : asyncs_)
            wk::io_release(io);
        if (file_ != nullptr) {
            EXPECT_EQ(wk::io_close(file_), STATUS_SUCCESS);
        }
        SimPortTest::TearDown();
    }
    // Overlapped requests on the port, released when the test ends (one still pending is freed
    // when it completes).
    wk::AsyncIo *ReadAsync(ULONG length) { return Kept(wk::io_read_async(file_, length)); }
    wk::AsyncIo *WriteAsync(const void *bytes, ULONG length) {
        return Kept(wk::io_write_async(file_, bytes, length));
    }
    wk::AsyncIo *ControlAsync(ULONG code, const void *in, ULONG in_length, ULONG out_length) {
        return Kept(wk::io_control_async(file_, code, in, in_length, out_length));
    }
    wk::AsyncIo *Kept(wk::AsyncIo *io) {
        asyncs_.push_back(io);
        return io;
    }
    // Cancels a write and checks that it ends cancelled with no byte reported sent.
    void CancelExpectingNothingSent(wk::AsyncIo *io) {
        wk::io_cancel(io);
        ASSERT_TRUE(wk::io_wait(io, 20000));
        EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
        EXPECT_EQ(wk::io_information(io), 0u);
    }

    NTSTATUS Control(ULONG code, const void *in, ULONG in_length, void *out = nullptr, ULONG out_length = 0) {
        ULONG returned = 0;
        return wk::io_control(file_, code, in, in_length, out, out_length, &returned);
    }
    void SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant, ULONG write_multiplier = 0,
                     ULONG write_constant = 0) {
        SERIAL_TIMEOUTS t{interval, multiplier, constant, write_multiplier, write_constant};
        ASSERT_EQ(Control(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t)), STATUS_SUCCESS);
    }
    SERIAL_STATUS CommStatus() {
        SERIAL_STATUS status{};
        EXPECT_EQ(Control(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS);
        return status;
    }
    // Waits until the driver holds `bytes` received bytes in its ring.
    bool Buffered(ULONG bytes) {
        return eventually([&] { return CommStatus().AmountInInQueue == bytes; });
    }
    void Send(const std::vector<uint8_t> &bytes) { ASSERT_TRUE(dev_->send(bytes)); }
    // Waits for the request and returns how long it took from `start`.
    long Finish(wk::AsyncIo *io, Clock::time_point start) {
        EXPECT_TRUE(wk::io_wait(io, 20000));
        return MsSince(start);
    }
    std::vector<uint8_t> Received(size_t bytes) {
        EXPECT_TRUE(dev_->wait_received(bytes, std::chrono::milliseconds(20000)));
        return dev_->received().data;
    }

    usbsim::Device *dev_ = nullptr;
    wk::File *file_ = nullptr;
    PVCOM_DEVICE_EXTENSION ext_ = nullptr;
    std::vector<wk::AsyncIo *> asyncs_;
};

TEST_F(DataPath, ReadOfBufferedBytesCompletesAtOnceAndEmptiesTheRing) {
    Open();
    Send(Pattern(10));
    ASSERT_TRUE(Buffered(10));
    std::vector<uint8_t> out(10);
    ULONG got = 0;
    EXPECT_EQ(wk::io_read(file_, out.data(), 10, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(out, Pattern(10));
    EXPECT_EQ(ext_->RxEmpty, 1);
    EXPECT_EQ(ext_->RxRead, ext_->RxRing);
    EXPECT_EQ(ext_->RxWrite, ext_->RxRing);
}

TEST_F(DataPath, ReadsAreServedInOrderAndTheSecondWaitsForTheFirst) {
    Open();
    wk::AsyncIo *first = ReadAsync(4);
    wk::AsyncIo *second = ReadAsync(3);
    Send(Pattern(2));
    EXPECT_FALSE(wk::io_wait(first, 50));
    EXPECT_FALSE(wk::io_done(second)); // the first still waits: nothing goes past it
    Send(Pattern(5, 2));
    ASSERT_TRUE(wk::io_wait(first, 20000));
    ASSERT_TRUE(wk::io_wait(second, 20000));
    EXPECT_EQ(DataOf(first), Pattern(4));
    EXPECT_EQ(DataOf(second), Pattern(3, 4));
}

TEST_F(DataPath, AFinishedReadIsNotHeldBackByALaterReadThatKeepsWaiting) {
    Open();
    wk::AsyncIo *first = ReadAsync(3);
    wk::AsyncIo *second = ReadAsync(10);
    // One block satisfies the first read and leaves the second waiting with the rest.
    Send(Pattern(5));
    ASSERT_TRUE(wk::io_wait(first, 20000));
    EXPECT_EQ(DataOf(first), Pattern(3));
    EXPECT_FALSE(wk::io_done(second));
    wk::io_cancel(second);
    ASSERT_TRUE(wk::io_wait(second, 20000));
    EXPECT_EQ(DataOf(second), Pattern(2, 3));
}

TEST_F(DataPath, ReturnAtOnceModeCompletesAnEmptyReadWithNothing) {
    Open();
    SetTimeouts(kMax, 0, 0);
    std::vector<uint8_t> out(10);
    ULONG got = 99;
    EXPECT_EQ(wk::io_read(file_, out.data(), 10, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);
}

TEST_F(DataPath, FirstByteModeCompletesOnTheFirstBytesOrAfterItsConstant) {
    Open();
    SetTimeouts(kMax, kMax, 100);
    wk::AsyncIo *read = ReadAsync(10);
    EXPECT_FALSE(wk::io_wait(read, 20));
    Send(Pattern(3));
    ASSERT_TRUE(wk::io_wait(read, 20000));
    EXPECT_EQ(wk::io_status(read), STATUS_SUCCESS);
    EXPECT_EQ(DataOf(read), Pattern(3));

    Clock::time_point start = Clock::now();
    read = ReadAsync(10);
    long elapsed = Finish(read, start);
    EXPECT_EQ(wk::io_status(read), STATUS_TIMEOUT);
    EXPECT_EQ(wk::io_information(read), 0u);
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(DataPath, TotalModeTimesOutWithTheBytesReceived) {
    Open();
    SetTimeouts(0, 10, 100); // 20 bytes: 10 x 20 + 100 = 300 ms
    Clock::time_point start = Clock::now();
    wk::AsyncIo *read = ReadAsync(20);
    Send(Pattern(5));
    long elapsed = Finish(read, start);
    EXPECT_EQ(wk::io_status(read), STATUS_TIMEOUT);
    EXPECT_EQ(DataOf(read), Pattern(5));
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(DataPath, IntervalModeRestartsOnEveryChunkAndEndsAfterSilence) {
    Open();
    SetTimeouts(150, 0, 0);
    Send(Pattern(5));
    ASSERT_TRUE(Buffered(5));
    Clock::time_point start = Clock::now();
    wk::AsyncIo *read = ReadAsync(20);
    // Three more chunks 100 ms apart: each comes before the interval ends and restarts it.
    Clock::time_point last = start;
    for (int chunk = 0; chunk < 3; ++chunk) {
        std::this_thread::sleep_until(last + std::chrono::milliseconds(100));
        EXPECT_FALSE(wk::io_done(read));
        last = Clock::now();
        Send(Pattern(2, static_cast<uint8_t>(5 + 2 * chunk)));
    }
    ASSERT_TRUE(wk::io_wait(read, 20000));
    long quiet = MsSince(last);
    EXPECT_EQ(wk::io_status(read), STATUS_TIMEOUT);
    EXPECT_EQ(DataOf(read), Pattern(11));
    EXPECT_GE(quiet, 150);
    EXPECT_GE(MsSince(start), 300 + 150);
}

TEST_F(DataPath, IntervalAndTotalModeEndsOnTheIntervalAfterTheFirstBytes) {
    Open();
    SetTimeouts(50, 100, 1000); // total 10 x 100 + 1000 = 2000 ms
    Clock::time_point start = Clock::now();
    wk::AsyncIo *read = ReadAsync(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    Clock::time_point sent = Clock::now();
    Send(Pattern(1));
    ASSERT_TRUE(wk::io_wait(read, 20000));
    EXPECT_EQ(wk::io_status(read), STATUS_TIMEOUT);
    EXPECT_EQ(DataOf(read), Pattern(1));
    EXPECT_GE(MsSince(sent), 50);
    EXPECT_LT(MsSince(start), 2000); // the interval's silence came first
}

TEST_F(DataPath, CancelledReadReportsTheBytesItAlreadyHolds) {
    Open();
    wk::AsyncIo *read = ReadAsync(10);
    Send(Pattern(4));
    ASSERT_TRUE(eventually([&] { return CommStatus().AmountInInQueue == 0 && !wk::io_done(read); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wk::io_cancel(read);
    ASSERT_TRUE(wk::io_wait(read, 20000));
    EXPECT_EQ(wk::io_status(read), STATUS_CANCELLED);
    // The handset's bytes reach the application through the cancelled read's count.
    EXPECT_EQ(DataOf(read), Pattern(4));
}

TEST_F(DataPath, RingStopsAtItsAcceptLimitAndReportsTheOverrunOnce) {
#if defined(__SANITIZE_THREAD__)
    // The test shrinks the ring's marks under the running bulk-in thread, which reads them without
    // a lock as they never change in the driver; the builds without the thread sanitizer run it.
    GTEST_SKIP() << "changes the ring's marks under the running bulk-in thread";
#endif
    Open("cdc");
    EXPECT_EQ(ext_->RxSize, 131072);
    EXPECT_EQ(ext_->RxHighWater, 104857);
    EXPECT_EQ(ext_->RxAcceptLimit, 117964);
    // The first 16 KiB of the storage as the ring show the same marks in an eighth of the time:
    // above 80 % one packet per 100 ms goes in, above 90 % nothing is kept.
    KIRQL irql;
    KeAcquireSpinLock(&ext_->ReadLock, &irql);
    ext_->RxSize = 16384;
    ext_->RxHighWater = 16384 * 4 / 5;
    ext_->RxAcceptLimit = 16384 * 9 / 10;
    KeReleaseSpinLock(&ext_->ReadLock, irql);
    const size_t total = 20000;
    for (size_t sent = 0; sent < total; sent += 10000)
        Send(Pattern(std::min<size_t>(10000, total - sent)));
    ASSERT_TRUE(eventually([&] { return dev_->counters(kBulkIn).queued == 0; }, 60000));
    SERIAL_STATUS status = CommStatus();
    // Blocks are stored while the ring is at or below 90 %; the last may end above it.
    EXPECT_GE(status.AmountInInQueue, static_cast<ULONG>(ext_->RxAcceptLimit));
    EXPECT_LE(status.AmountInInQueue, static_cast<ULONG>(ext_->RxAcceptLimit) + 512);
    EXPECT_EQ(status.Errors, static_cast<ULONG>(SERIAL_ERROR_QUEUEOVERRUN));
    EXPECT_EQ(CommStatus().Errors, 0u);
    // What was kept comes out unchanged and in order.
    std::vector<uint8_t> out(status.AmountInInQueue);
    ULONG got = 0;
    ASSERT_EQ(wk::io_read(file_, out.data(), static_cast<ULONG>(out.size()), &got), STATUS_SUCCESS);
    ASSERT_EQ(got, out.size());
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], static_cast<uint8_t>(i % 10000)) << i;
}

TEST_F(DataPath, AboveEightyPercentOnePacketGoesInEveryHundredMilliseconds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "changes the ring's marks under the running bulk-in thread";
#endif
    Open("cdc64"); // 64-byte packets: 25 of them from 80 to 90 %
    KIRQL irql;
    KeAcquireSpinLock(&ext_->ReadLock, &irql);
    ext_->RxSize = 16384;
    ext_->RxHighWater = 16384 * 4 / 5;
    ext_->RxAcceptLimit = 16384 * 9 / 10;
    KeReleaseSpinLock(&ext_->ReadLock, irql);
    Send(Pattern(10000));
    Send(Pattern(6000));
    ASSERT_TRUE(
        eventually([&] { return CommStatus().AmountInInQueue > static_cast<ULONG>(ext_->RxHighWater); }));
    // Eight single-packet transfers: seven pauses of 100 ms between them, not of twice that.
    uint32_t first = dev_->counters(kBulkIn).transfers;
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(eventually([&] { return dev_->counters(kBulkIn).transfers >= first + 8; }));
    long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 600);
    EXPECT_LT(elapsed, 1300);
}

TEST_F(DataPath, WritesGoOutInOrderWithAZeroLengthPacketAfterWholePackets) {
    Open("cdc64");
    ULONG sent = 0;
    ASSERT_EQ(wk::io_write(file_, Pattern(100).data(), 100, &sent), STATUS_SUCCESS);
    EXPECT_EQ(sent, 100u);
    usbsim::Received got = dev_->received();
    EXPECT_EQ(got.data, Pattern(100));
    EXPECT_EQ(got.zlp, 0u);

    ASSERT_EQ(wk::io_write(file_, Pattern(128).data(), 128, &sent), STATUS_SUCCESS);
    EXPECT_EQ(sent, 128u);
    ASSERT_TRUE(dev_->wait_received(128, std::chrono::milliseconds(20000), 0, 1));
    got = dev_->received();
    EXPECT_EQ(got.data, Pattern(128));
    EXPECT_EQ(got.zlp, 1u);
    EXPECT_EQ(ext_->PerfStats->TransmittedCount, 228u);

    // Two writes queued together are two transfers, in order.
    usbsim::FaultOptions slow;
    slow.delay_ms = 50;
    dev_->fault(usbsim::FaultKind::Slow, slow);
    wk::AsyncIo *a = WriteAsync(Pattern(100, 1).data(), 100);
    wk::AsyncIo *b = WriteAsync(Pattern(100, 101).data(), 100);
    ASSERT_TRUE(wk::io_wait(a, 20000));
    EXPECT_FALSE(wk::io_done(b) && dev_->counters(kBulkOut).transfers < 4);
    ASSERT_TRUE(wk::io_wait(b, 20000));
    EXPECT_EQ(wk::io_information(a), 100u);
    EXPECT_EQ(wk::io_information(b), 100u);
    std::vector<uint8_t> both = Pattern(100, 1);
    std::vector<uint8_t> second = Pattern(100, 101);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(dev_->received().data, both);
}

TEST_F(DataPath, FlushCompletesAfterTheWritesBeforeIt) {
    Open();
    usbsim::FaultOptions slow;
    slow.delay_ms = 100;
    dev_->fault(usbsim::FaultKind::Slow, slow);
    wk::AsyncIo *a = WriteAsync(Pattern(10).data(), 10);
    wk::AsyncIo *b = WriteAsync(Pattern(10, 10).data(), 10);
    EXPECT_EQ(wk::io_flush(file_), STATUS_SUCCESS);
    EXPECT_TRUE(wk::io_done(a));
    EXPECT_TRUE(wk::io_done(b));
    EXPECT_EQ(wk::io_status(b), STATUS_SUCCESS);
}

TEST_F(DataPath, ImmediateCharacterGoesAheadOfQueuedWrites) {
    Open();
    dev_->fault(usbsim::FaultKind::HangOut);
    wk::AsyncIo *sending = WriteAsync("first", 5);
    ASSERT_TRUE(dev_->wait_pending(kBulkOut, 1, std::chrono::milliseconds(20000)));
    wk::AsyncIo *queued = WriteAsync("queued", 6);
    SERIAL_STATUS status = CommStatus();
    EXPECT_EQ(status.AmountInOutQueue, 11u);
    wk::AsyncIo *immediate = ControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, "XYZ", 3, 0);
    EXPECT_FALSE(wk::io_wait(immediate, 20));
    // The hung transfer only ends when cancelled: the first write is cut short, and ends as
    // cancelled (a time-out would be a success to the caller) with the bytes the handset took.
    ASSERT_NO_FATAL_FAILURE(CancelExpectingNothingSent(sending));
    dev_->fault(usbsim::FaultKind::Clear);
    ASSERT_TRUE(wk::io_wait(immediate, 20000));
    ASSERT_TRUE(wk::io_wait(queued, 20000));
    EXPECT_EQ(wk::io_status(immediate), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_information(immediate), 0u); // a control request's reply length
    // One byte of the immediate character's buffer goes out.
    EXPECT_EQ(Received(7), (std::vector<uint8_t>{'X', 'q', 'u', 'e', 'u', 'e', 'd'}));
}

TEST_F(DataPath, WriteTimeOutAndCancellationWhileQueuedAndWhileSent) {
    Open();
    dev_->fault(usbsim::FaultKind::HangOut);
    wk::AsyncIo *sending = WriteAsync(Pattern(10).data(), 10); // no time-out
    ASSERT_TRUE(dev_->wait_pending(kBulkOut, 1, std::chrono::milliseconds(20000)));
    SetTimeouts(0, 0, 0, 10, 100); // 50 bytes: 600 ms from the moment it is queued
    Clock::time_point start = Clock::now();
    wk::AsyncIo *late = WriteAsync(Pattern(50).data(), 50);
    long elapsed = Finish(late, start);
    EXPECT_EQ(wk::io_status(late), STATUS_TIMEOUT);
    EXPECT_EQ(wk::io_information(late), 0u);
    EXPECT_GE(elapsed, 600);

    SetTimeouts(0, 0, 0, 0, 0);
    wk::AsyncIo *queued = WriteAsync(Pattern(5).data(), 5);
    EXPECT_FALSE(wk::io_wait(queued, 20));
    ASSERT_NO_FATAL_FAILURE(CancelExpectingNothingSent(queued));
    // Cancelling the write being sent cuts its transfer short: cancelled, with the bytes sent, none here (the
    // handset has taken nothing of it).
    EXPECT_FALSE(wk::io_done(sending));
    ASSERT_NO_FATAL_FAILURE(CancelExpectingNothingSent(sending));
}

TEST_F(DataPath, FailedBulkInTransferFailsTheOldestReadAndThePipeIsReset) {
    Open();
    wk::AsyncIo *oldest = ReadAsync(4);
    wk::AsyncIo *next = ReadAsync(4);
    usbsim::FaultOptions once;
    once.count = 1;
    ASSERT_TRUE(dev_->wait_pending(kBulkIn, 1, std::chrono::milliseconds(20000)));
    dev_->fault(usbsim::FaultKind::FailIn, once);
    // The pending transfer is not affected; the next one fails.
    Send(Pattern(1));
    ASSERT_TRUE(wk::io_wait(oldest, 20000));
    EXPECT_EQ(wk::io_status(oldest), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(eventually([&] { return dev_->counters(kBulkIn).resets >= 1; }));
    EXPECT_FALSE(wk::io_done(next));
    Send(Pattern(4, 1));
    ASSERT_TRUE(wk::io_wait(next, 20000));
    EXPECT_EQ(wk::io_status(next), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_information(next), 4u);
}

TEST_F(DataPath, APurgeDuringTheRecoveryPauseFindsNoReadLeftPending) {
    Open();
    wk::AsyncIo *read = ReadAsync(4);
    ASSERT_TRUE(dev_->wait_pending(kBulkIn, 1, std::chrono::milliseconds(20000)));
    // The first transfer belongs to the node that kept reception going before the read came; once
    // it has ended, the read's own transfer is pending.
    Send(Pattern(1));
    ASSERT_TRUE(eventually([&] {
        usbsim::EndpointCounters in = dev_->counters(kBulkIn);
        return in.transfers >= 1 && in.pending == 1;
    }));
    usbsim::FaultOptions once;
    once.count = 1;
    dev_->fault(usbsim::FaultKind::FailIn, once);
    Send(Pattern(1, 1)); // the pending transfer carries it; the read's next one fails
    // The pipe reset runs while the read thread pauses for it (2 s).
    ASSERT_TRUE(eventually([&] { return dev_->counters(kBulkIn).resets >= 1; }));
    ULONG mask = SERIAL_PURGE_RXABORT;
    EXPECT_EQ(Control(IOCTL_SERIAL_PURGE, &mask, sizeof(mask)), STATUS_SUCCESS);
    // Ended when the purge returned (its completion is on its way), not at the pause's end.
    EXPECT_TRUE(wk::io_wait(read, 500));
}

TEST_F(DataPath, StalledBulkOutFailsTheWriteAndTheNextIsSentAfterTheRecovery) {
    Open();
    dev_->fault(usbsim::FaultKind::StallOut);
    ULONG sent = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(wk::io_write(file_, "abc", 3, &sent), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent, 0u);
    // The recovery pauses the write thread, which cancels a transfer then in flight: the next
    // write goes once the pipe has been reset (on a loaded machine the recovery may come after
    // the thread's own pause has ended).
    EXPECT_TRUE(eventually([&] { return dev_->counters(kBulkOut).resets >= 1; }));
    EXPECT_EQ(wk::io_write(file_, "def", 3, &sent), STATUS_SUCCESS);
    EXPECT_GE(MsSince(start), 500); // the write thread pauses after the failure
    EXPECT_EQ(sent, 3u);
    EXPECT_GE(dev_->counters(kBulkOut).resets, 1u);
    EXPECT_EQ(dev_->received().data, (std::vector<uint8_t>{'d', 'e', 'f'}));
}

TEST_F(DataPath, PurgeCancelsWaitingReadsAndOutstandingWrites) {
    Open();
    dev_->fault(usbsim::FaultKind::HangOut);
    wk::AsyncIo *write = WriteAsync("sent", 4);
    ASSERT_TRUE(dev_->wait_pending(kBulkOut, 1, std::chrono::milliseconds(20000)));
    wk::AsyncIo *queued = WriteAsync("queued", 6);
    wk::AsyncIo *a = ReadAsync(4);
    wk::AsyncIo *b = ReadAsync(4);
    ULONG mask = SERIAL_PURGE_RXABORT;
    EXPECT_EQ(Control(IOCTL_SERIAL_PURGE, &mask, sizeof(mask)), STATUS_SUCCESS);
    for (wk::AsyncIo *read : {a, b}) {
        ASSERT_TRUE(wk::io_wait(read, 20000));
        EXPECT_EQ(wk::io_status(read), STATUS_CANCELLED);
        EXPECT_EQ(wk::io_information(read), 0u);
    }
    EXPECT_FALSE(wk::io_done(write)) << "RXABORT leaves the writes";
    // TXABORT ends the write on the bus and the one queued behind it.
    mask = SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
    EXPECT_EQ(Control(IOCTL_SERIAL_PURGE, &mask, sizeof(mask)), STATUS_SUCCESS);
    for (wk::AsyncIo *w : {write, queued}) {
        ASSERT_TRUE(wk::io_wait(w, 20000));
        EXPECT_EQ(wk::io_status(w), STATUS_CANCELLED);
        EXPECT_EQ(wk::io_information(w), 0u);
    }
    // Reception goes on for the next reader, and transmission for the next writer.
    dev_->fault(usbsim::FaultKind::Clear);
    Send(Pattern(3));
    std::vector<uint8_t> out(3);
    ULONG got = 0;
    EXPECT_EQ(wk::io_read(file_, out.data(), 3, &got), STATUS_SUCCESS);
    EXPECT_EQ(out, Pattern(3));
    ULONG sent = 0;
    EXPECT_EQ(wk::io_write(file_, "next", 4, &sent), STATUS_SUCCESS);
    EXPECT_EQ(dev_->received().data, (std::vector<uint8_t>{'n', 'e', 'x', 't'}));
}

TEST_F(DataPath, SurpriseRemovalFinishesTheWaitingReadWriteAndWaitOnce) {
    Open();
    // A mask nothing here raises: only the DSR drop at the removal ends the wait.
    ULONG mask = SERIAL_EV_RXFLAG;
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)), STATUS_SUCCESS);
    dev_->fault(usbsim::FaultKind::HangOut);
    wk::AsyncIo *read = ReadAsync(8);
    wk::AsyncIo *write = WriteAsync("gone", 4);
    wk::AsyncIo *queued = WriteAsync("never", 5);
    wk::AsyncIo *wait = ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_TRUE(dev_->wait_pending(kBulkOut, 1, std::chrono::milliseconds(20000)));
    EXPECT_EQ(PullCable(dev_), STATUS_SUCCESS);
    for (wk::AsyncIo *io : {read, write, queued, wait})
        ASSERT_TRUE(wk::io_wait(io, 20000));
    // The cable is pulled before the bus reports the removal: the transfers fail first, and
    // whichever comes first, the failed transfer or the removal, finishes each request.
    for (NTSTATUS status : {wk::io_status(read), wk::io_status(write)})
        EXPECT_TRUE(status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING ||
                    status == STATUS_CANCELLED)
            << std::hex << status;
    EXPECT_FALSE(NT_SUCCESS(wk::io_status(queued)));
    EXPECT_EQ(wk::io_information(queued), 0u);
    EXPECT_EQ(wk::io_status(wait), STATUS_SUCCESS);
    ASSERT_EQ(DataOf(wait).size(), 4u);
    EXPECT_EQ(DataOf(wait)[0], SERIAL_EV_DSR);
    EXPECT_EQ(wk::io_close(file_), STATUS_SUCCESS);
    file_ = nullptr;
    EXPECT_EQ(FinishRemoval(dev_), STATUS_SUCCESS);
}

} // namespace
} // namespace vcomtest
