// Port open and close, the power transitions while open and the connect handshake, on a
// simulated device: what an open resets and keeps, what the device is told at each step, and
// what refuses a stop or removal.
#include "serial_io_helpers.h"
#include "tallicom_fixture.h"

#include <cstring>
#include <thread>

namespace tallicom_test {
namespace {

using namespace std::chrono_literals;

using PortOpenClose = TallicomFixture;

struct Seen {
    uint16_t value, index;
    bool operator==(const Seen &) const = default;
};

std::vector<Seen> line_state_requests(usbsim::Device *device) {
    std::vector<Seen> seen;
    for (const usbsim::ControlRequest &r : device->controls(false)) {
        EXPECT_EQ(r.type, 0x21);
        EXPECT_EQ(r.request, 0x22);
        seen.push_back({r.value, r.index});
    }
    return seen;
}

PortSettings vendor_layout() {
    PortSettings settings;
    settings.dwords = {{"NorvaneVendorRequest", 1}, {"VendorRequestTimeoutValue", 1}};
    return settings;
}

TEST_F(PortOpenClose, OpenResetsTheListedFieldsAndKeepsTheRest) {
    usbsim::Device *device = plug();
    {
        OpenPort port("COM7");
        const std::string text = "left for the next open";
        ASSERT_TRUE(device->send(text));
        ASSERT_TRUE(wait_ring_count(device, (uint32_t)text.size(), 2000ms));
        // What a station leaves behind: settings, events, errors and a connection.
        locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) {
            c->BaudRate = 115200;
            c->WaitMask = 0x7FF;
            c->EventHistory = 0x5;
            c->CommStatus.Errors = 0x10;
            c->CommStatus.HoldReasons = 1;
            c->Chars.EventChar = '\n';
            c->Chars.XonChar = 0x11;
            c->HandFlow.ControlHandShake = 1;
            c->HandFlow.XoffLimit = 99;
            c->LineControl.WordLength = 8;
            c->LineControl.StopBits = 1;
            c->Timeouts.ReadIntervalTimeout = 5;
            c->Timeouts.WriteTotalTimeoutConstant = 7;
            c->ModemStatus = 0xB0;
            c->Connected = TRUE;
            c->ConnectChanged = TRUE;
        });
    }
    const ULONG received = stats(device).ReceivedCount;
    ASSERT_EQ(received, 22u);

    OpenPort again("COM7");
    locked(device, [&](PUSBCOMM_DEVICE_CONTEXT c) {
        EXPECT_EQ(c->BaudRate, 2048u);
        EXPECT_EQ(c->ModemStatus, 0x30u);
        EXPECT_EQ(c->WaitMask, 0u);
        EXPECT_EQ(c->EventHistory, 0u);
        EXPECT_EQ(c->CommStatus.Errors, 0u);
        EXPECT_EQ(c->CommStatus.HoldReasons, 0u);
        SERIAL_CHARS noChars = {};
        EXPECT_EQ(std::memcmp(&c->Chars, &noChars, sizeof noChars), 0);
        SERIAL_HANDFLOW noHandFlow = {};
        EXPECT_EQ(std::memcmp(&c->HandFlow, &noHandFlow, sizeof noHandFlow), 0);
        SERIAL_LINE_CONTROL noLineControl = {};
        EXPECT_EQ(std::memcmp(&c->LineControl, &noLineControl, sizeof noLineControl), 0);
        SERIAL_TIMEOUTS noTimeouts = {};
        EXPECT_EQ(std::memcmp(&c->Timeouts, &noTimeouts, sizeof noTimeouts), 0);
        EXPECT_FALSE(c->Connected);
        EXPECT_FALSE(c->ConnectChanged);
        EXPECT_EQ(c->ReadRestartPending, 0);
        // Kept: the statistics, the settings and the ring with the bytes of the last period,
        // which the queue count follows instead of starting from zero.
        EXPECT_EQ(c->PerfStats.ReceivedCount, received);
        EXPECT_EQ(c->RxRingSize, 131072u);
        EXPECT_EQ(RingCount(&c->RxRing), 22u);
        EXPECT_EQ(c->CommStatus.AmountInInQueue, 22u);
    });
    std::vector<uint8_t> kept = take_from_ring(device, 100);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "left for the next open");
    EXPECT_EQ(in_queue(device), 0u) << "the count reaches zero and does not wrap";
}

TEST_F(PortOpenClose, StopAndRemovalAreRefusedWhileOpen) {
    usbsim::Device *device = plug();
    {
        OpenPort port("COM7");
        EXPECT_EQ(wk::pnp_query_remove(device->pdo()), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(wk::pnp_query_stop(device->pdo()), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(wk::pnp_query_remove(device->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_remove(device->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_stop(device->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_stop(device->pdo()), STATUS_SUCCESS);
    // A failed open leaves the device stoppable too.
    ASSERT_TRUE(device->fault(usbsim::FaultKind::ControlStall));
    wk::File *file = nullptr;
    EXPECT_EQ(wk::io_open("\\\\.\\COM7", &file), STATUS_SUCCESS) << "no line-state request without a layout";
    ASSERT_EQ(wk::io_close(file), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_query_remove(device->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(wk::pnp_cancel_remove(device->pdo()), STATUS_SUCCESS);
}

TEST_F(PortOpenClose, RefusedOpenRequestFailsTheOpenAndTheNextOneTriesAfresh) {
    usbsim::Device *device = plug(vendor_layout());
    line_state_requests(device); // the prepare request
    usbsim::FaultOptions once;
    once.count = 1;
    ASSERT_TRUE(device->fault(usbsim::FaultKind::ControlStall, once));
    wk::File *file = nullptr;
    NTSTATUS refused = wk::io_open("\\\\.\\COM7", &file);
    EXPECT_FALSE(NT_SUCCESS(refused)) << std::hex << refused;
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0101, 0}}));
    EXPECT_EQ(InterlockedCompareExchange(&context(device)->PortOpen, 0, 0), 0);
    EXPECT_EQ(device->counters(0x80).pending, 0u) << "reception did not start";
    EXPECT_EQ(wk::pnp_query_remove(device->pdo()), STATUS_SUCCESS) << "the device stays removable";
    EXPECT_EQ(wk::pnp_cancel_remove(device->pdo()), STATUS_SUCCESS);

    {
        OpenPort port("COM7");
        EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0101, 0}}));
        EXPECT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << "reception runs";
    }
    EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0200, 0}}));
}

TEST_F(PortOpenClose, UnansweredOrStalledPrepareRequestLeavesNothingBehind) {
    const ULONG tag = wk::pool_tag("Ucom");
    for (usbsim::FaultKind fault : {usbsim::FaultKind::ControlHang, usbsim::FaultKind::ControlStall}) {
        PortSettings settings;
        settings.dwords = {{"NorvaneVendorRequest", 1}, {"VendorRequestTimeoutValue", 1}};
        std::unique_ptr<usbsim::Device> device = attached(vendor_device(), settings);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->fault(fault));

        auto start = std::chrono::steady_clock::now();
        usbsim::PlugResult result = device->plug(driver_);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.add, STATUS_SUCCESS);
        if (fault == usbsim::FaultKind::ControlHang) {
            EXPECT_EQ(result.start, STATUS_IO_TIMEOUT);
            EXPECT_GE(elapsed, 1s) << "the request had its second";
            EXPECT_LT(elapsed, 4s) << "and no more";
        } else {
            EXPECT_FALSE(NT_SUCCESS(result.start));
        }
        ASSERT_TRUE(result.remove.has_value());
        EXPECT_EQ(*result.remove, STATUS_SUCCESS);
        EXPECT_EQ(device->counters(0).pending, 0u) << "the unanswered request was cancelled";
        EXPECT_EQ(wk::ns_link_target("COM7"), std::nullopt);
        EXPECT_TRUE(wk::reg_value_names(wk::serialcomm_key_path()).empty());
        EXPECT_EQ(serial_count(), serial_count_at_start_);
        EXPECT_EQ(wk::pool_bytes(tag), 0u);
        devices_.push_back(std::move(device));
    }
}

TEST_F(PortOpenClose, PowerTransitionsWhileOpenRepeatTheLineStateRequests) {
    usbsim::Device *device = plug(vendor_layout()); // bulk OUT 0x01, bulk IN 0x82
    EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0000, 0}}));
    // Closed: the device sleeps and wakes without a word.
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_TRUE(line_state_requests(device).empty());
    {
        OpenPort port("COM7");
        EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0101, 0}}));
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0200, 0}}));
        EXPECT_EQ(InterlockedCompareExchange(&context(device)->ReaderRunning, 0, 0), 0);
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0101, 0}}));
        EXPECT_EQ(InterlockedCompareExchange(&context(device)->ReaderRunning, 0, 0), 1);
        // Still open: stop and removal stay refused across the sleep.
        EXPECT_EQ(wk::pnp_query_remove(device->pdo()), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{0x0200, 0}}));
}

// A read and a wait cancelled while the device sleeps are not cancelable then (suspended); the
// wake finds them cancelled and ends them so, once each, and the port serves the next read.
TEST_F(PortOpenClose, AReadAndAWaitCancelledDuringASleepEndCancelledAtTheWake) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_CTS), STATUS_SUCCESS); // never raised on its own
    wk::AsyncIo *read = wk::io_read_async(port.file, 4);
    wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CurrentRead == nullptr; }) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    wk::io_cancel(read);
    wk::io_cancel(wait);
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
    for (wk::AsyncIo *io : {read, wait}) {
        ASSERT_TRUE(wk::io_wait(io, 2000));
        EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
        wk::io_release(io);
    }
    wk::AsyncIo *next = wk::io_read_async(port.file, 4);
    ASSERT_TRUE(device->send("next"));
    ASSERT_TRUE(ended_with(next, STATUS_SUCCESS, "next"));
}

// The handle's cleanup ends every request of the handle, the write the handset does not take
// (sent to its pipe) included, awake or asleep, so the close follows at once.
TEST_F(PortOpenClose, CleanupEndsEveryRequestOfTheHandleTheSentWriteIncluded) {
    for (bool asleep : {false, true}) {
        SCOPED_TRACE(asleep ? "asleep" : "awake");
        PortSettings settings;
        settings.port_name = asleep ? "COM9" : "COM8";
        usbsim::Device *device = plug(settings);
        wk::File *file = nullptr;
        ASSERT_EQ(wk::io_open("\\\\.\\" + *settings.port_name, &file), STATUS_SUCCESS);
        ASSERT_EQ(set_wait_mask(file, SERIAL_EV_CTS), STATUS_SUCCESS); // never raised on its own
        ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
        wk::AsyncIo *sent = wk::io_write_async(file, "abc", 3);
        ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
        wk::AsyncIo *queued = wk::io_write_async(file, "def", 3);
        wk::AsyncIo *read = wk::io_read_async(file, 4);
        wk::AsyncIo *wait = wk::io_control_async(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
        if (asleep) {
            ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
        }
        EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
        for (wk::AsyncIo *io : {sent, queued, read}) {
            ASSERT_TRUE(wk::io_done(io));
            EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
            wk::io_release(io);
        }
        ASSERT_TRUE(wk::io_done(wait));
        EXPECT_EQ(wk::io_status(wait), STATUS_SUCCESS);
        EXPECT_EQ(wait_result(wait), 0u);
        wk::io_release(wait);
        if (asleep) {
            ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
        }
        ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    }
}

// A station that waits for EV_RXCHAR before it reads: after a sleep with the port open, the
// handset's next bytes raise the event in both receive modes, without a read issued first.
TEST_F(PortOpenClose, ReceptionResumesAfterAWakeWithoutARead) {
    for (ULONG continuous : {0u, 1u}) {
        SCOPED_TRACE(continuous ? "continuous reader" : "bulk requests");
        PortSettings settings = receive_mode_settings(continuous);
        usbsim::Device *device = plug(settings);
        OpenPort port(*settings.port_name);
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
        wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
        ASSERT_TRUE(device->send("ring"));
        ASSERT_TRUE(wk::io_wait(wait, 2000));
        EXPECT_EQ(wait_result(wait), (ULONG)SERIAL_EV_RXCHAR);
        wk::io_release(wait);
        EXPECT_TRUE(wait_ring_count(device, 4, 2000ms));
    }
}

// A write that comes back while the device sleeps finds the next one held in the paused queue:
// that is no empty transmit queue, and TXEMPTY waits until the held write has gone after the wake.
TEST_F(PortOpenClose, TxEmptyWaitsForAWriteHeldAcrossASleep) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    ASSERT_EQ(set_wait_mask(port.file, SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *sent = wk::io_write_async(port.file, "one", 3);
    ASSERT_TRUE(device->wait_pending(0x00, 1, 2000ms));
    wk::AsyncIo *held = wk::io_write_async(port.file, "two", 3);
    wk::AsyncIo *wait = wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    ASSERT_TRUE(wk::io_wait(sent, 2000));
    EXPECT_EQ(wk::io_status(sent), STATUS_SUCCESS);
    // The write service has run for the returned write (it cleared the slot) and met the pause.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) { return c->CurrentWrite != nullptr; }) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(wk::io_done(wait)) << "TXEMPTY with a write still queued";
    EXPECT_FALSE(wk::io_done(held));
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(held, 2000));
    EXPECT_EQ(wk::io_status(held), STATUS_SUCCESS);
    ASSERT_TRUE(wk::io_wait(wait, 2000));
    EXPECT_EQ(wait_result(wait), (ULONG)SERIAL_EV_TXEMPTY);
    for (wk::AsyncIo *io : {sent, held, wait}) {
        wk::io_release(io);
    }
}

// The device goes down whether or not the handset takes the close line state: a stalled request
// does not fail the power-down (the framework would fail the device), and the port works again
// after the wake.
TEST_F(PortOpenClose, AFailedCloseLineStateDoesNotFailThePowerDown) {
    usbsim::Device *device = plug(vendor_layout());
    OpenPort port("COM7");
    ASSERT_TRUE(device->fault(usbsim::FaultKind::ControlStall));
    EXPECT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(FxVerifierCount(FxRulePowerDownFailed), 0u) << FxVerifierLastText();
    ASSERT_TRUE(device->fault(usbsim::FaultKind::Clear));
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(InterlockedCompareExchange(&context(device)->ReaderRunning, 0, 0), 1);
}

TEST_F(PortOpenClose, CdcLayoutAcrossPowerTransitions) {
    PortSettings settings;
    settings.dwords = {{"CdcControlLineState", 1}};
    usbsim::Device *device = plug(settings);
    OpenPort port("COM7");
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(line_state_requests(device), (std::vector<Seen>{{1, 0}, {0, 0}, {1, 0}}));
}

TEST_F(PortOpenClose, ReadPendingAcrossSleepIsServedAfterWake) {
    // A read without time-outs waits through a sleep; after the wake the device's bytes reach it
    // in both receive modes, though bulk-request reception only resumes when a read is served.
    for (ULONG continuous : {0u, 1u}) {
        PortSettings settings = receive_mode_settings(continuous);
        usbsim::Device *device = plug(settings);
        OpenPort port(*settings.port_name);
        wk::AsyncIo *read = wk::io_read_async(port.file, 10);
        ASSERT_TRUE(device->wait_pending(0x80, 1, 1000ms)) << continuous;
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemSleeping3), STATUS_SUCCESS) << continuous;
        ASSERT_EQ(wk::power_set_system(device->pdo(), PowerSystemWorking), STATUS_SUCCESS) << continuous;
        EXPECT_FALSE(wk::io_done(read)) << continuous;
        ASSERT_TRUE(device->send("after wake"));
        ASSERT_TRUE(wk::io_wait(read, 2000)) << continuous;
        EXPECT_EQ(wk::io_status(read), STATUS_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(wk::io_data(read)), wk::io_information(read)),
                  "after wake");
        wk::io_release(read);
    }
}

// Carrier detect as the poll timer applies it, read under the device's lock.
struct LineView {
    ULONG modem_status;
    BOOLEAN connected, changed;
};

TEST_F(PortOpenClose, KeywordRaisesCarrierDetectAtTheNextPollTick) {
    usbsim::Device *device = plug();
    OpenPort port("COM7");
    auto view = [&] {
        return locked(device, [](PUSBCOMM_DEVICE_CONTEXT c) {
            return LineView{c->ModemStatus, c->Connected, c->ConnectChanged};
        });
    };

    // Split across transfers, the keyword is not seen.
    ASSERT_TRUE(device->send("ATD\r\nCO"));
    ASSERT_TRUE(wait_ring_count(device, 7, 2000ms));
    ASSERT_TRUE(device->send("NNECT 115200\r\n"));
    ASSERT_TRUE(wait_ring_count(device, 21, 2000ms));
    LineView before = view();
    EXPECT_FALSE(before.connected);
    EXPECT_EQ(before.modem_status, 0x30u);

    ASSERT_TRUE(device->send("\r\nCONNECT\r\n"));
    ASSERT_TRUE(wait_ring_count(device, 32, 2000ms));
    auto stored = std::chrono::steady_clock::now();
    LineView seen = view();
    EXPECT_TRUE(seen.connected);
    // Until the tick has applied the change, carrier detect is still down.
    EXPECT_EQ(seen.modem_status, seen.changed ? 0x30u : 0xB0u);
    while (view().modem_status != 0xB0u && std::chrono::steady_clock::now() - stored < 2s) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(view().modem_status, 0xB0u);
    EXPECT_LT(std::chrono::steady_clock::now() - stored, 1s)
        << "one poll period, with a loaded machine's margin";
    EXPECT_FALSE(view().changed);
    EXPECT_EQ(event_history(device) & SERIAL_EV_RLSD, 0u) << "no event when carrier detect rises";
}

TEST_F(PortOpenClose, DtrRequestsDriveTheConnectState) {
    usbsim::Device *device = plug(vendor_layout());
    line_state_requests(device);
    OpenPort port("COM7");
    line_state_requests(device);
    auto request = [&](ULONG code) {
        ULONG returned = 0;
        return wk::io_control(port.file, code, nullptr, 0, nullptr, 0, &returned);
    };
    auto status = [&] {
        ULONG value = 0, returned = 0;
        EXPECT_EQ(wk::io_control(port.file, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &value, sizeof value,
                                 &returned),
                  STATUS_SUCCESS);
        return value;
    };
    auto set_mask = [&](ULONG mask) {
        ULONG returned = 0;
        ASSERT_EQ(
            wk::io_control(port.file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &returned),
            STATUS_SUCCESS);
    };
    auto wait_for_carrier = [&](ULONG want) {
        auto start = std::chrono::steady_clock::now();
        while (status() != want && std::chrono::steady_clock::now() - start < 2s) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(status(), want);
    };

    ASSERT_TRUE(device->send("CONNECT"));
    wait_for_carrier(0xB0);
    EXPECT_EQ(request(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    EXPECT_EQ(status(), 0xB0u);

    // Hang-up with a mask that does not watch carrier detect: the pending wait stays pending.
    set_mask(SERIAL_EV_CTS);
    wk::AsyncIo *unwatched =
        wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
    ULONG history = event_history(device);
    EXPECT_EQ(request(IOCTL_SERIAL_CLR_DTR), STATUS_SUCCESS);
    EXPECT_EQ(status(), 0x10u);
    EXPECT_EQ(event_history(device), history);
    EXPECT_FALSE(wk::io_done(unwatched));
    EXPECT_EQ(request(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    EXPECT_EQ(status(), 0x10u);

    // A new keyword after the hang-up, then DTR again; this time the wait watches carrier detect
    // (the new mask completes the old wait with nothing).
    ASSERT_TRUE(device->send("CONNECT"));
    wait_for_carrier(0x90);
    EXPECT_EQ(request(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    EXPECT_EQ(status(), 0xB0u);
    set_mask(SERIAL_EV_RLSD);
    ASSERT_TRUE(wk::io_wait(unwatched, 2000));
    EXPECT_EQ(wk::io_status(unwatched), STATUS_SUCCESS);
    wk::io_release(unwatched);
    wk::AsyncIo *watched =
        wk::io_control_async(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
    EXPECT_FALSE(wk::io_wait(watched, 0)) << "carrier detect rising raised nothing";
    EXPECT_EQ(request(IOCTL_SERIAL_CLR_DTR), STATUS_SUCCESS);
    ASSERT_TRUE(wait_ended_with(watched, (ULONG)SERIAL_EV_RLSD));
    EXPECT_EQ(status(), 0x10u);
    EXPECT_TRUE(line_state_requests(device).empty()) << "the DTR requests send nothing to the device";
}

} // namespace
} // namespace tallicom_test
