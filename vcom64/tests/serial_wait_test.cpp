// The wait-on-mask path and the control requests that only a driver on the stand-in shows: the
// wait-mask codes in the caller's context at raised level, the first modem-status query after an
// open, receive events from bytes already buffered (once per read cycle), RXFLAG and the event
// character, TXEMPTY, the parity-error event, and the internal device-control codes.
#include "sent_irp.h"
#include "sim_port.h"

#include "vcomser.h"
#include "vcomser_event_rules.h"

#include <cstring>

namespace vcomtest {
namespace {

class SerialWait : public SimPortTest {
  protected:
    void SetUp() override {
        SimPortTest::SetUp();
        dev_ = Plug("cdc");
        ASSERT_EQ(wk::io_open("\\\\.\\COM7", &file_), STATUS_SUCCESS);
        top_ = Top(dev_->pdo());
        ext_ = RecordOf(dev_);
    }
    void TearDown() override {
        if (file_ != nullptr) {
            EXPECT_EQ(wk::io_close(file_), STATUS_SUCCESS);
        }
        SimPortTest::TearDown();
    }

    NTSTATUS Control(ULONG code, const void *in, ULONG in_length, void *out = nullptr, ULONG out_length = 0,
                     ULONG *returned = nullptr) {
        ULONG ignored = 0;
        return wk::io_control(file_, code, in, in_length, out, out_length, returned ? returned : &ignored);
    }
    NTSTATUS SetMask(ULONG mask) { return Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)); }
    wk::AsyncIo *Wait() { return wk::io_control_async(file_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4); }
    static ULONG ResultOf(wk::AsyncIo *io) {
        ULONG result = 0;
        std::memcpy(&result, wk::io_data(io), sizeof(result));
        return result;
    }
    // Bytes in the receive ring as the receive path leaves them.
    void Buffer(const std::vector<UCHAR> &bytes) {
        KIRQL irql;
        KeAcquireSpinLock(&ext_->ReadLock, &irql);
        std::memcpy(ext_->RxRing, bytes.data(), bytes.size());
        ext_->RxRead = ext_->RxRing;
        ext_->RxWrite = ext_->RxRing + bytes.size();
        ext_->RxEmpty = bytes.empty() ? 1 : 0;
        KeReleaseSpinLock(&ext_->ReadLock, irql);
    }
    // What a read request does to the receive-event latch.
    void NextReadCycle() { ext_->RxEventsReported = 0; }
    // Whether a wait is parked. Parking and any delivery it triggers happen inside the request's
    // dispatch, so this is decided once the request was sent.
    bool WaitParked() {
        KIRQL irql;
        KeAcquireSpinLock(&ext_->EventLock, &irql);
        bool parked = ext_->PendingWait != nullptr;
        KeReleaseSpinLock(&ext_->EventLock, irql);
        return parked;
    }
    void ExpectPendingThenCancel(wk::AsyncIo *io) {
        EXPECT_TRUE(WaitParked());
        wk::io_cancel(io);
        ASSERT_TRUE(wk::io_wait(io, 20000));
        EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
        EXPECT_EQ(wk::io_information(io), 0u);
        wk::io_release(io);
    }

    usbsim::Device *dev_ = nullptr;
    wk::File *file_ = nullptr;
    PDEVICE_OBJECT top_ = nullptr;
    PVCOM_DEVICE_EXTENSION ext_ = nullptr;
};

TEST_F(SerialWait, WaitMaskCodesRunInTheCallersContextAtRaisedLevel) {
    // The read thread's start switches DSR and RLSD on without completing anything.
    VCOMSER_UpdateEventState(ext_, VCOM_EV_LINK_UP_VALUE, VCOM_EV_LINK_UP_MASK, TRUE);
    wk::AsyncIo *first = Wait(); // the creation mask 0xFFFF
    EXPECT_TRUE(WaitParked());

    ULONG dsr = SERIAL_EV_DSR;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    SentIrp *set = send_device_control_in(top_, IOCTL_SERIAL_SET_WAIT_MASK, &dsr, sizeof(dsr), 0);
    SentIrp *wait = send_device_control_in(top_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    KeLowerIrql(old);

    // The new mask ends the old wait with 0; neither request could complete at that level.
    EXPECT_EQ(set->dispatch_status, STATUS_PENDING);
    ASSERT_TRUE(set->wait(20000));
    EXPECT_EQ(set->status, STATUS_SUCCESS);
    EXPECT_EQ(set->information, 0u);
    ASSERT_TRUE(wk::io_wait(first, 20000));
    EXPECT_EQ(wk::io_status(first), STATUS_SUCCESS);
    EXPECT_EQ(wk::io_information(first), 4u);
    EXPECT_EQ(ResultOf(first), 0u);
    wk::io_release(first);
    EXPECT_EQ(wait->dispatch_status, STATUS_PENDING);
    EXPECT_TRUE(WaitParked());

    // The first modem-status query after the open reports the line states as changes.
    EXPECT_TRUE(WaitParked());
    ULONG status = 0, returned = 0;
    EXPECT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(status, 0x30u);
    EXPECT_EQ(returned, 4u);
    ASSERT_TRUE(wait->wait(20000));
    EXPECT_EQ(wait->status, STATUS_SUCCESS);
    EXPECT_EQ(wait->information, 4u);
    ULONG result = 0;
    std::memcpy(&result, wait->buffer, sizeof(result));
    EXPECT_EQ(result, static_cast<ULONG>(SERIAL_EV_DSR));
    release(set);
    release(wait);

    // Only the first query reports: the next wait is not answered by another one.
    wk::AsyncIo *again = Wait();
    EXPECT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS);
    ExpectPendingThenCancel(again);
}

TEST_F(SerialWait, BytesAlreadyBufferedAnswerAnRxcharWaitOncePerReadCycle) {
    ASSERT_EQ(SetMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    Buffer({'O', 'K', '\r'});
    wk::AsyncIo *first = Wait();
    ASSERT_TRUE(wk::io_wait(first, 20000));
    EXPECT_EQ(wk::io_status(first), STATUS_SUCCESS);
    EXPECT_EQ(ResultOf(first), static_cast<ULONG>(SERIAL_EV_RXCHAR));
    wk::io_release(first);

    ExpectPendingThenCancel(Wait()); // the same bytes, the same read cycle

    NextReadCycle();
    wk::AsyncIo *after_read = Wait();
    ASSERT_TRUE(wk::io_wait(after_read, 20000));
    EXPECT_EQ(ResultOf(after_read), static_cast<ULONG>(SERIAL_EV_RXCHAR));
    wk::io_release(after_read);
}

TEST_F(SerialWait, RxflagNeedsTheEventCharacter) {
    ASSERT_EQ(SetMask(SERIAL_EV_RXFLAG), STATUS_SUCCESS);
    Buffer({0x41, 0x7E, 0x42});
    ExpectPendingThenCancel(Wait()); // EventChar 0: never RXFLAG

    SERIAL_CHARS chars{};
    chars.EventChar = 0x7E;
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_CHARS, &chars, sizeof(chars)), STATUS_SUCCESS);
    NextReadCycle();
    wk::AsyncIo *flagged = Wait();
    ASSERT_TRUE(wk::io_wait(flagged, 20000));
    EXPECT_EQ(ResultOf(flagged), static_cast<ULONG>(SERIAL_EV_RXFLAG));
    wk::io_release(flagged);
}

TEST_F(SerialWait, TxemptyCompletesTheWaitAndParityErrorsAreNeverDelivered) {
    ASSERT_EQ(SetMask(SERIAL_EV_TXEMPTY | SERIAL_EV_PERR), STATUS_SUCCESS);
    wk::AsyncIo *wait = Wait();
    // A parity error is never kept, so it completes nothing.
    VCOMSER_UpdateEventState(ext_, SERIAL_EV_PERR, SERIAL_EV_PERR, FALSE);
    EXPECT_TRUE(WaitParked());
    // The write path's last completion with the queue empty.
    VCOMSER_UpdateEventState(ext_, SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY, FALSE);
    ASSERT_TRUE(wk::io_wait(wait, 20000));
    EXPECT_EQ(wk::io_status(wait), STATUS_SUCCESS);
    EXPECT_EQ(ResultOf(wait), static_cast<ULONG>(SERIAL_EV_TXEMPTY));
    wk::io_release(wait);
    // Delivered events are consumed: a new wait is not answered by the old TXEMPTY.
    ExpectPendingThenCancel(Wait());
}

TEST_F(SerialWait, InternalDeviceControlCodes) {
    const struct {
        ULONG code;
        NTSTATUS status;
    } cases[] = {{0x1B0004, STATUS_INVALID_PARAMETER},
                 {0x1B000C, STATUS_NOT_SUPPORTED},
                 {0x1B0010, STATUS_NOT_SUPPORTED},
                 {0x2A0000, STATUS_INVALID_PARAMETER}};
    for (const auto &c : cases) {
        SentIrp *sent = send_device_control_in(top_, c.code, nullptr, 0, 8, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        ASSERT_TRUE(sent->wait(20000));
        EXPECT_EQ(sent->status, c.status) << std::hex << c.code;
        EXPECT_EQ(sent->information, 0u);
        release(sent);
    }
}

} // namespace
} // namespace vcomtest
