// Requests sent or cancelled while the driver holds the device's serialization lock go to the
// lower driver at once, as on the platform; a completion routine that runs inside such a call and
// takes the same lock is reported as the deadlock it is there.
#include "fx_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct SentWrite {
    WDFREQUEST request = nullptr;
    WDFMEMORY memory = nullptr;
    bool take_device_lock = false; // the completion routine takes the device's lock
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{0};

    static VOID Completed(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                          WDFCONTEXT Context) {
        UNREFERENCED_PARAMETER(Request);
        UNREFERENCED_PARAMETER(Target);
        auto *self = static_cast<SentWrite *>(Context);
        if (self->take_device_lock) {
            WdfObjectAcquireLock(g_Fxt.Device);
            WdfObjectReleaseLock(g_Fxt.Device);
        }
        self->status = Params->IoStatus.Status;
        self->done = true;
    }

    void create() {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = g_Fxt.Device;
        ASSERT_EQ(WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), &request),
                  STATUS_SUCCESS);
        PVOID buffer = nullptr;
        ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 16, &memory, &buffer), STATUS_SUCCESS);
        ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(g_Fxt.BulkOut, request, memory, nullptr),
                  STATUS_SUCCESS);
        WdfRequestSetCompletionRoutine(request, Completed, this);
    }

    bool wait(int ms) {
        for (int i = 0; i < ms && !done.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done.load();
    }
};

} // namespace

TEST_F(FxTest, SendAndCancelUnderTheDeviceLockReachTheLowerDriverAtOnce) {
    start_usb_device();
    ASSERT_TRUE(usb_->fault(usbsim::FaultKind::HangOut));
    SentWrite write;
    write.create();
    WdfObjectAcquireLock(g_Fxt.Device);
    ASSERT_TRUE(WdfRequestSend(write.request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), nullptr));
    EXPECT_TRUE(usb_->wait_pending(0x00, 1, std::chrono::milliseconds(2000))); // lock still held
    EXPECT_TRUE(WdfRequestCancelSentRequest(write.request));
    EXPECT_TRUE(write.done.load()) << "the cancellation completed the write inside the call";
    WdfObjectReleaseLock(g_Fxt.Device);
    ASSERT_TRUE(write.wait(2000));
    EXPECT_EQ(write.status.load(), STATUS_CANCELLED);
    WdfObjectDelete(write.request);
}

TEST_F(FxTest, CompletionRoutineTakingTheLockItsSenderHoldsIsReportedNotHung) {
    expect_clean_ = false;
    start_usb_device();
    ASSERT_TRUE(usb_->fault(usbsim::FaultKind::HangOut));
    SentWrite write;
    write.take_device_lock = true;
    write.create();
    ASSERT_TRUE(WdfRequestSend(write.request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), nullptr));
    ASSERT_TRUE(usb_->wait_pending(0x00, 1, std::chrono::milliseconds(2000)));
    WdfObjectAcquireLock(g_Fxt.Device);
    EXPECT_TRUE(WdfRequestCancelSentRequest(write.request)); // as a purge under the lock does
    WdfObjectReleaseLock(g_Fxt.Device);
    ASSERT_TRUE(write.wait(2000));
    EXPECT_EQ(FxVerifierCount(FxRuleLockRecursion), 1u) << FxVerifierLastText();
    EXPECT_EQ(FxVerifierCount(FxRuleNone), 1u) << FxVerifierLastText();
    WdfObjectDelete(write.request);
    FxVerifierReset();
}

// A send the framework refuses leaves the refusal as the request's status.
TEST_F(FxTest, RefusedSendLeavesTheRefusalAsTheRequestStatus) {
    start_usb_device();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_Fxt.Device;
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), &request),
              STATUS_SUCCESS);
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestGetStatus(request), STATUS_SUCCESS);
    // Never formatted: nothing to send.
    EXPECT_FALSE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), nullptr));
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INVALID_DEVICE_REQUEST);
    WdfObjectDelete(request);
}

// A send with a time-out takes a timer the framework allocates at the request's first such send:
// without memory for it the send is refused and nothing reaches the lower driver. The timer then
// stays with the request, for every later send, until the request goes.
TEST_F(FxTest, SendWithATimeoutIsRefusedWithoutMemoryForItsTimer) {
    start_usb_device();
    const ULONG timer_tag = wk::pool_tag("FxTm");
    SentWrite write;
    write.create();
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(1000));
    wk::pool_fail(timer_tag, 0, 1);
    EXPECT_FALSE(WdfRequestSend(write.request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), &options));
    wk::pool_fail(timer_tag, 0, 0);
    EXPECT_EQ(WdfRequestGetStatus(write.request), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(write.done.load()) << "a refused send has no completion";
    EXPECT_EQ(usb_->received().data.size(), 0u);

    for (int send = 0; send < 2; ++send) {
        write.done = false;
        if (send > 0) {
            WDF_REQUEST_REUSE_PARAMS reuse;
            WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
            ASSERT_EQ(WdfRequestReuse(write.request, &reuse), STATUS_SUCCESS);
            ASSERT_EQ(
                WdfUsbTargetPipeFormatRequestForWrite(g_Fxt.BulkOut, write.request, write.memory, nullptr),
                STATUS_SUCCESS);
            WdfRequestSetCompletionRoutine(write.request, SentWrite::Completed, &write);
        }
        ASSERT_TRUE(WdfRequestSend(write.request, WdfUsbTargetPipeGetIoTarget(g_Fxt.BulkOut), &options))
            << send;
        ASSERT_TRUE(write.wait(2000)) << send;
        EXPECT_EQ(write.status.load(), STATUS_SUCCESS) << send;
        EXPECT_EQ(wk::pool_blocks(timer_tag), 1u) << send;
    }
    WdfObjectDelete(write.request);
    EXPECT_EQ(wk::pool_blocks(timer_tag), 0u);
}

// Surprise removal deletes the device's symbolic link at once, while the old handle still keeps
// the device object: a device that comes back can create the same name.
TEST_F(FxTest, SurpriseRemovalFreesTheSymbolicLinkWhileAHandleIsOpen) {
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(wk::ns_link_target("\\DosDevices\\FXTEST1").has_value());
    ASSERT_EQ(wk::pnp_surprise_removal(pdo_), STATUS_SUCCESS);
    EXPECT_FALSE(wk::ns_link_target("\\DosDevices\\FXTEST1").has_value());
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}
