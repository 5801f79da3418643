// USB targets on the simulated bus: descriptors, configuration selection, pipes, control
// transfers with and without a time-out, driver-created requests sent with a time-out and
// cancelled, and a stopped pipe target keeping what is sent to it until it starts again.
#include "fx_fixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The completion routine writes this while the test thread polls it, so every field is atomic. A
// test reads status and information only after it has seen done.
struct Completion {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{0};
    std::atomic<ULONG_PTR> information{0};
    std::atomic<LONG> calls{0};

    // Polls about once a millisecond, for at most ms rounds. The flag is read again after the
    // loop, so a completion during the last sleep still counts, and wait(0) only reports the
    // present state.
    bool wait(int ms) {
        for (int i = 0; i < ms && !done.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done.load();
    }
    // Leaves calls alone on purpose: it counts over all sends of one request, so a send that
    // completed twice shows up in the total.
    void reset() {
        done = false;
        status = 0;
        information = 0;
    }
};

// Context is the Completion given to WdfRequestSetCompletionRoutine. It has to outlive the send,
// since this writes to it on whatever thread completes the request.
VOID RecordCompletion(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                      WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Target);
    auto *completion = static_cast<Completion *>(Context);
    completion->status = Params->IoStatus.Status;
    completion->information = Params->IoStatus.Information;
    completion->calls++;
    // Stored last: a waiter that sees done as true also sees the status, information and count of
    // the same completion.
    completion->done = true;
}

// A driver-created write on the bulk OUT pipe: reused, formatted, sent.
struct WriteRequest {
    WDFREQUEST request = nullptr;
    WDFMEMORY memory = nullptr;
    Completion completion;

    // Both objects are parented to the device, so they go with it if the test does not delete them
    // first. A failing ASSERT here returns from create only, not from the test that called it.
    void create(size_t length) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = g_Fxt.Device;
        ASSERT_EQ(WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), &request),
                  STATUS_SUCCESS);
        PVOID buffer = nullptr;
        ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, length, &memory, &buffer), STATUS_SUCCESS);
        for (size_t i = 0; i < length; i++) {
            // The letters repeat every 26 bytes: index 25 is 'z' and index 26 is 'a' again.
            static_cast<UCHAR *>(buffer)[i] = static_cast<UCHAR>('a' + i % 26);
        }
    }
    // Prepares the same request anew for each send: reuse, then format, then completion routine.
    // The previous send must have completed before this is called, as a request still at its
    // target may not be reused. A time-out of 0 means none.
    BOOLEAN send(LONGLONG timeout) {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        EXPECT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
        EXPECT_EQ(WdfUsbTargetPipeFormatRequestForWrite(g_Fxt.BulkOut, request, memory, nullptr),
                  STATUS_SUCCESS);
        // Has to come before the send. The completion can run before WdfRequestSend returns, and a
        // reset after it would wipe out that result and leave the waiter polling for nothing.
        completion.reset();
        WdfRequestSetCompletionRoutine(request, RecordCompletion, &completion);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        if (timeout != 0) {
            WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, timeout);
        }
        return WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut),
                              timeout != 0 ? &options : nullptr);
    }
};

} // namespace

TEST_F(FxTest, SingleInterfaceSelectionFindsThePipes) {
    // Set before the start, because the driver selects its configuration while the device starts.
    g_Fxt.SelectSingle = TRUE;
    start_usb_device("bulkint");
    EXPECT_EQ(g_Fxt.SelectStatus, STATUS_SUCCESS);
    USB_DEVICE_DESCRIPTOR device;
    WdfUsbTargetDeviceGetDeviceDescriptor(g_Fxt.UsbDevice, &device);
    EXPECT_EQ(device.idVendor, usb_->spec().vendor_id);
    EXPECT_EQ(device.idProduct, usb_->spec().product_id);

    // The usual two calls: without a buffer the descriptor's length comes back together with
    // STATUS_BUFFER_TOO_SMALL, then a buffer of that length receives it.
    USHORT length = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(g_Fxt.UsbDevice, nullptr, &length),
              STATUS_BUFFER_TOO_SMALL);
    // The total takes in the interface and endpoint descriptors that follow the 9-byte
    // configuration header, so it must be larger than the header alone.
    ASSERT_GT(length, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    std::vector<UCHAR> config(length);
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(g_Fxt.UsbDevice, config.data(), &length),
              STATUS_SUCCESS);
    // Byte 0 of a USB descriptor is its length and byte 1 its type.
    EXPECT_EQ(config[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data())->wTotalLength, length);

    WDFUSBINTERFACE usbInterface = WdfUsbTargetDeviceGetInterface(g_Fxt.UsbDevice, 0);
    ASSERT_NE(usbInterface, nullptr);
    EXPECT_EQ(WdfUsbInterfaceGetInterfaceNumber(usbInterface), 0);
    // An ASSERT, since the loop below indexes three pipes and its table of three entries.
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(usbInterface), 3);
    // In pipe index order. Bit 7 of an endpoint address gives the direction: 0x81 is IN endpoint
    // 1, 0x02 is OUT endpoint 2 and 0x83 is IN endpoint 3.
    struct Expected {
        UCHAR address;
        WDF_USB_PIPE_TYPE type;
    } expected[] = {{0x81, WdfUsbPipeTypeBulk}, {0x02, WdfUsbPipeTypeBulk}, {0x83, WdfUsbPipeTypeInterrupt}};
    for (UCHAR i = 0; i < 3; i++) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usbInterface, i, &info);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(info.EndpointAddress, expected[i].address);
        EXPECT_EQ(info.PipeType, expected[i].type);
        EXPECT_EQ(WdfUsbTargetPipeGetType(pipe), expected[i].type);
    }
    // Index 3 is one past the last pipe, and the answer is a null handle. The information argument
    // is optional.
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(usbInterface, 3, nullptr), nullptr);
}

TEST_F(FxTest, SingleInterfaceSelectionRefusesADeviceWithTwoInterfaces) {
    g_Fxt.SelectSingle = TRUE;
    g_Fxt.UseUsb = TRUE;
    used_usb_ = true;
    usb_ = usbsim::Device::create("cdc");
    ASSERT_NE(usb_, nullptr);
    // Plugged by hand so that the two results can be told apart: adding the device succeeds, and
    // the refused selection comes out as the status of the start.
    usbsim::PlugResult plugged = usb_->plug(driver_);
    EXPECT_EQ(plugged.add, STATUS_SUCCESS);
    EXPECT_EQ(plugged.start, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(g_Fxt.SelectStatus, STATUS_INVALID_PARAMETER);
}

TEST_F(FxTest, ControlTransfersCarryTheSetupPacketAndTimeOut) {
    start_usb_device();
    usb_->controls(); // forget the enumeration's requests
    WDF_USB_CONTROL_SETUP_PACKET packet;
    // The first setup byte is built from these arguments: host to device 0x00, class 0x20 and
    // interface 0x01 give the 0x21 checked below. No memory descriptor is passed with the packet,
    // so its length field is 0.
    WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(&packet, BmRequestHostToDevice, BmRequestToInterface, 0x22,
                                            0x0001, 2);
    ASSERT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(
                  g_Fxt.UsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &packet, nullptr, nullptr),
              STATUS_SUCCESS);
    auto seen = usb_->controls(false);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 0x21);
    EXPECT_EQ(seen[0].request, 0x22);
    EXPECT_EQ(seen[0].value, 0x0001);
    EXPECT_EQ(seen[0].index, 2);
    EXPECT_EQ(seen[0].length, 0);

    ASSERT_TRUE(usb_->fault(usbsim::FaultKind::ControlHang));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(100));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(g_Fxt.UsbDevice, WDF_NO_HANDLE, &options,
                                                                 &packet, nullptr, nullptr),
              STATUS_IO_TIMEOUT);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the call waited for its time-out instead of failing at once. The
    // upper one is wide, so a slow machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    usb_->fault(usbsim::FaultKind::Clear);
}

// One request goes through three sends, each with another ending: success, time-out and
// cancellation.
TEST_F(FxTest, SentRequestsCompleteTimeOutAndCancel) {
    start_usb_device();
    WriteRequest write;
    write.create(100);
    ASSERT_TRUE(write.send(0));
    ASSERT_TRUE(write.completion.wait(2000));
    EXPECT_EQ(write.completion.status.load(), STATUS_SUCCESS);
    EXPECT_EQ(write.completion.information.load(), 100u);
    ASSERT_TRUE(usb_->wait_received(100, std::chrono::milliseconds(2000)));
    EXPECT_EQ(usb_->received().data.size(), 100u);

    ASSERT_TRUE(usb_->fault(usbsim::FaultKind::HangOut));
    // Relative times are negative counts of 100 ns units, so 100 ms is passed as -1,000,000. That
    // is not 0, so send() passes its options along.
    ASSERT_TRUE(write.send(WDF_REL_TIMEOUT_IN_MS(100)));
    ASSERT_TRUE(write.completion.wait(3000));
    EXPECT_EQ(write.completion.status.load(), STATUS_IO_TIMEOUT);

    // Sent without a time-out while the device still hangs, so only the cancellation below can end
    // it.
    ASSERT_TRUE(write.send(0));
    // The write must be down at the device before it is cancelled, so that the test covers a
    // request in flight.
    ASSERT_TRUE(usb_->wait_pending(0x00, 1, std::chrono::milliseconds(2000)));
    EXPECT_FALSE(write.completion.done.load());
    EXPECT_TRUE(WdfRequestCancelSentRequest(write.request));
    ASSERT_TRUE(write.completion.wait(2000));
    EXPECT_EQ(write.completion.status.load(), STATUS_CANCELLED);
    // One call for each of the three sends. A time-out or cancellation that completed its request
    // a second time would make it more.
    EXPECT_EQ(write.completion.calls.load(), 3);
    usb_->fault(usbsim::FaultKind::Clear);
    WdfObjectDelete(write.request);
}

TEST_F(FxTest, StoppedTargetKeepsRequestsUntilStartedOrCancelled) {
    start_usb_device();
    WDFIOTARGET out = WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut);
    // Nothing has been sent yet, so this only brings the target into its stopped state.
    WdfIoTargetStop(out, WdfIoTargetCancelSentIo);
    EXPECT_EQ(WdfIoTargetGetState(out), WdfIoTargetStopped);
    WriteRequest write;
    write.create(64);
    ASSERT_TRUE(write.send(0)); // accepted and kept
    // That nothing happens can only be seen over time: a write that slipped through would have 30
    // ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(write.completion.done.load());
    EXPECT_EQ(usb_->received().data.size(), 0u);
    ASSERT_EQ(WdfIoTargetStart(out), STATUS_SUCCESS);
    ASSERT_TRUE(write.completion.wait(2000));
    EXPECT_EQ(write.completion.status.load(), STATUS_SUCCESS);
    ASSERT_TRUE(usb_->wait_received(64, std::chrono::milliseconds(2000)));

    // Stops the started target again, this time with the action that cancels nothing. The next
    // write is then kept like the first, until the second stop on the already stopped target
    // cancels it.
    WdfIoTargetStop(out, WdfIoTargetLeaveSentIoPending);
    ASSERT_TRUE(write.send(0));
    WdfIoTargetStop(out, WdfIoTargetCancelSentIo); // what the target kept comes back cancelled
    ASSERT_TRUE(write.completion.wait(2000));
    EXPECT_EQ(write.completion.status.load(), STATUS_CANCELLED);
    ASSERT_EQ(WdfIoTargetStart(out), STATUS_SUCCESS);
    WdfObjectDelete(write.request);
}

// The removal takes the targets down before the device's objects go: a request the driver made
// before the targets, and so deleted before them, comes back cancelled instead of being deleted
// while its target still keeps it (its IRP was left behind at unload).
TEST_F(FxTest, RemovalCancelsARequestAStoppedTargetKeeps) {
    start_usb_device();
    WDFIOTARGET out = WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut);
    WDFMEMORY memory = nullptr;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_Fxt.Device;
    // No buffer pointer is asked for: the bytes are never looked at, since the write does not get
    // to the device.
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 16, &memory, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(g_Fxt.BulkOut, g_Fxt.AddRequest, memory, nullptr),
              STATUS_SUCCESS);
    // Lives on the test's stack, so the request has to be back before the test returns.
    Completion completion;
    WdfRequestSetCompletionRoutine(g_Fxt.AddRequest, RecordCompletion, &completion);
    WdfIoTargetStop(out, WdfIoTargetCancelSentIo);
    ASSERT_TRUE(WdfRequestSend(g_Fxt.AddRequest, out, WDF_NO_SEND_OPTIONS)); // kept by the target
    remove_device();
    EXPECT_TRUE(completion.done.load()); // before the removal returned
    EXPECT_EQ(completion.status.load(), STATUS_CANCELLED);
    // The deletion that follows the cancellation must not complete the request again.
    EXPECT_EQ(completion.calls.load(), 1);
}

TEST_F(FxTest, ApplicationWritesGoDownTheStackAndComeBack) {
    start_usb_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    std::vector<UCHAR> data(300, 0x5A);
    ULONG written = 0;
    ASSERT_EQ(wk::io_write(file, data.data(), (ULONG)data.size(), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 300u);
    ASSERT_TRUE(usb_->wait_received(300, std::chrono::milliseconds(2000)));
    EXPECT_EQ(usb_->received().data, data);

    // A write the device does not take: suspended across sleep (acknowledged by EvtIoStop),
    // still in flight after wake, cancelled by the application.
    ASSERT_TRUE(usb_->fault(usbsim::FaultKind::HangOut));
    wk::AsyncIo *io = wk::io_write_async(file, data.data(), 10);
    // Waits until the driver has passed the write on to the device. Put to sleep earlier, the
    // system could find the request not yet with the driver, and EvtIoStop would not be called for
    // it.
    ASSERT_TRUE(usb_->wait_pending(0x00, 1, std::chrono::milliseconds(2000)));
    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.IoStop), 1);
    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    // Checked without waiting: neither the sleep nor the wake may have completed the write.
    EXPECT_FALSE(wk::io_done(io));
    EXPECT_TRUE(wk::io_cancel(io));
    ASSERT_TRUE(wk::io_wait(io, 2000));
    EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
    wk::io_release(io);

    // One still in flight at removal is cancelled through EvtIoStop's purge.
    io = wk::io_write_async(file, data.data(), 10);
    ASSERT_TRUE(usb_->wait_pending(0x00, 1, std::chrono::milliseconds(2000)));
    remove_device();
    ASSERT_TRUE(wk::io_wait(io, 2000));
    // Only success is ruled out; which failure status the removal gives is left open.
    EXPECT_NE(wk::io_status(io), STATUS_SUCCESS);
    wk::io_release(io);
    // The handle outlives the device's removal and still closes with success.
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}

namespace {

// A driver's own repeated bulk read: re-armed from its completion routine while reads succeed.
struct RepeatedRead {
    WDFREQUEST request = nullptr;
    WDFMEMORY memory = nullptr;
    // Guards data, which the completion routine appends to while the test thread reads it.
    std::mutex lock;
    std::vector<UCHAR> data;
    // True while no read is out. The test and ReadBackAtExit take it as the sign that no further
    // completion will touch this object.
    std::atomic<bool> idle{true};
    // Once false, a successful completion no longer sends the read again.
    std::atomic<bool> rearm{true};
    std::atomic<NTSTATUS> last{0};
    std::atomic<LONG> completions{0};

    // Sends the read once. It is called by the test for the first read and by Completed for each
    // following one, and returns FALSE if the request could not be prepared or sent.
    BOOLEAN arm() {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        if (!NT_SUCCESS(WdfRequestReuse(request, &reuse)) ||
            !NT_SUCCESS(WdfUsbTargetPipeFormatRequestForRead(g_Fxt.SecondBulkIn, request, memory, nullptr))) {
            return FALSE;
        }
        WdfRequestSetCompletionRoutine(request, Completed, this);
        // Cleared before the send: the read may complete, and set idle again, before
        // WdfRequestSend returns. Clearing it afterwards would overwrite that and leave waiters
        // believing a read is out.
        idle = false;
        if (!WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(g_Fxt.SecondBulkIn), WDF_NO_SEND_OPTIONS)) {
            // A refused send gets no completion, so nothing else would set the flag back.
            idle = true;
            return FALSE;
        }
        return TRUE;
    }

    static VOID Completed(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                          WDFCONTEXT Context) {
        UNREFERENCED_PARAMETER(Request);
        UNREFERENCED_PARAMETER(Target);
        auto *self = static_cast<RepeatedRead *>(Context);
        self->completions++;
        self->last = Params->IoStatus.Status;
        if (NT_SUCCESS(Params->IoStatus.Status)) {
            const UCHAR *bytes = static_cast<const UCHAR *>(WdfMemoryGetBuffer(self->memory, nullptr));
            // Held for the append alone and released before arm() is called. If the next read
            // completed inside its send, this routine would be entered again on the same thread
            // and would block on the mutex. The append also has to precede arm(), as the next read
            // fills the same memory.
            std::lock_guard<std::mutex> guard(self->lock);
            self->data.insert(self->data.end(), bytes, bytes + Params->IoStatus.Information);
        }
        // Evaluated from left to right: arm() runs only after a successful read with rearm still
        // set. A failed read, a cleared rearm or a refused send all end the chain and leave the
        // read idle.
        if (!NT_SUCCESS(Params->IoStatus.Status) || !self->rearm.load() || !self->arm()) {
            self->idle = true;
        }
    }

    size_t received() {
        std::lock_guard<std::mutex> guard(lock);
        return data.size();
    }
};

// The read lives on the test's stack: whatever the test found, it is back before the test returns, so no
// completion runs into a dead frame.
struct ReadBackAtExit {
    RepeatedRead &read;
    // Declared after the read it refers to, the guard is destroyed first, while the read still
    // exists.
    ~ReadBackAtExit() {
        // Comes before the first cancellation, or a read completing with data would be sent again.
        read.rearm = false;
        // The cancellation is repeated because one that falls between a completion and the next
        // send finds nothing to cancel. The loop gives up after 5000 rounds, at least five
        // seconds.
        for (int i = 0; i < 5000 && !read.idle.load(); i++) {
            (void)WdfRequestCancelSentRequest(read.request);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

} // namespace

TEST_F(FxTest, RepeatedReadComesBackBeforeItsTargetStopReturns) {
    g_Fxt.SelectSingle = TRUE;
    start_usb_device("twobulkin");
    ASSERT_NE(g_Fxt.SecondBulkIn, nullptr);
    RepeatedRead read;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_Fxt.Device;
    // Created for no particular target; arm() names the pipe when it formats the request.
    ASSERT_EQ(WdfRequestCreate(&attributes, WDF_NO_HANDLE, &read.request), STATUS_SUCCESS);
    // Larger than the longest chunk sent below, which is 599 bytes.
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 4096, &read.memory, nullptr), STATUS_SUCCESS);
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(g_Fxt.SecondBulkIn);
    ReadBackAtExit guard{read};
    ASSERT_TRUE(read.arm());

    std::vector<UCHAR> sent;
    for (int chunk = 0; chunk < 50; chunk++) {
        // Lengths grow by 13 and wrap at 600: chunk 0 has 1 byte, chunk 46 has 599 and chunk 47 is
        // back to 12.
        std::vector<uint8_t> bytes(1 + chunk * 13 % 600);
        for (auto &b : bytes) {
            // The value follows from the position in the whole stream: 1, 6, 11 and so on, modulo
            // 256. A lost, repeated or swapped chunk therefore shows in the comparison.
            b = static_cast<uint8_t>(sent.size() * 5 + 1);
            sent.push_back(b);
        }
        ASSERT_TRUE(usb_->send(bytes, 0x83));
    }
    for (int i = 0; i < 3000 && read.received() < sent.size(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> guard(read.lock);
        EXPECT_EQ(read.data, sent);
    }
    // The read re-armed itself after the last chunk and is out again, with nothing to receive.
    EXPECT_FALSE(read.idle.load());
    // The last completion re-arms the read: stop only once it is back at the pipe, not while its
    // completion routine is still on the way to sending it again.
    ASSERT_TRUE(usb_->wait_pending(0x83, 1, std::chrono::seconds(5)));

    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    EXPECT_TRUE(read.idle.load()); // its completion routine ran before the stop returned
    EXPECT_EQ(read.last.load(), STATUS_CANCELLED);

    // Sent while the target is stopped it waits; started, it reads again.
    ASSERT_TRUE(read.arm());
    ASSERT_TRUE(usb_->send(std::string_view("more"), 0x83));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The target is still stopped, so the four bytes stay with the device and the count has not
    // moved.
    EXPECT_EQ(read.received(), sent.size());
    ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    for (int i = 0; i < 3000 && read.received() < sent.size() + 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(read.received(), sent.size() + 4);

    // A request between its completion and its next send is not a sent request: cancel it once it
    // is pending at the pipe again.
    ASSERT_TRUE(usb_->wait_pending(0x83, 1, std::chrono::seconds(5)));
    EXPECT_TRUE(WdfRequestCancelSentRequest(read.request));
    // Waits for idle, not for the status: last already holds STATUS_CANCELLED from the stop until
    // the next completion overwrites it, while idle is set only at the end of the chain.
    for (int i = 0; i < 3000 && !read.idle.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(read.idle.load());
    EXPECT_EQ(read.last.load(), STATUS_CANCELLED);
}
