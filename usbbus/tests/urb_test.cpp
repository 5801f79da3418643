// Every URB function the drivers use, sent in IRPs to a simulated device's PDO, checked against
// what the device saw.
#include "bus_test_fixture.h"

#include <chrono>
#include <thread>

namespace usbtest {

// A setup packet as the device should have seen it.
struct Setup {
    uint8_t type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

namespace {

using Bytes = std::vector<UCHAR>;
using usbsim::ControlRequest;

void ExpectRequests(const std::vector<ControlRequest> &got, const std::vector<usbtest::Setup> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].request, want[i].request);
        EXPECT_EQ(got[i].value, want[i].value);
        EXPECT_EQ(got[i].index, want[i].index);
        EXPECT_EQ(got[i].length, want[i].length);
    }
}

Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (UCHAR)((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    }
    return b;
}

using UrbTest = BusTest;

TEST_F(UrbTest, DescriptorsComeBackAsTheDeviceHasThemAndEachRequestIsSeen) {
    usbsim::Device *dev = attach("cdc");
    UsbClient client(dev->pdo());
    Bytes d;
    ASSERT_EQ(client.get_descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &d), STATUS_SUCCESS);
    EXPECT_EQ(d, usbsim::build_device_descriptor(dev->spec()));
    Bytes head;
    ASSERT_EQ(client.get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, &head), STATUS_SUCCESS);
    EXPECT_EQ(head.size(), 9u);
    Bytes whole;
    ASSERT_EQ(client.get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1024, &whole), STATUS_SUCCESS);
    EXPECT_EQ(whole, usbsim::build_config_descriptor(dev->spec())); // the bytes moved, not the room given
    Bytes lang;
    ASSERT_EQ(client.get_descriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, &lang), STATUS_SUCCESS);
    EXPECT_EQ(lang, (Bytes{4, 3, 0x09, 0x04}));
    USBD_STATUS usbd = 0;
    EXPECT_EQ(client.get_descriptor(USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, 255, &lang, &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    ExpectRequests(dev->controls(), {{0x80, 6, 0x0100, 0, 18},
                                     {0x80, 6, 0x0200, 0, 9},
                                     {0x80, 6, 0x0200, 0, 1024},
                                     {0x80, 6, 0x0300, 0, 255},
                                     {0x80, 6, 0x0309, 0x0409, 255}});
}

TEST_F(UrbTest, SelectConfigurationReturnsAPipeHandlePerEndpoint) {
    struct Pipe {
        UCHAR address;
        USBD_PIPE_TYPE type;
        USHORT packet;
    };
    struct Case {
        const char *name;
        std::vector<Pipe> pipes;
    };
    const std::vector<Case> cases = {
        {"cdc",
         {{0x83, UsbdPipeTypeInterrupt, 16}, {0x81, UsbdPipeTypeBulk, 512}, {0x02, UsbdPipeTypeBulk, 512}}},
        {"cdc64",
         {{0x83, UsbdPipeTypeInterrupt, 16}, {0x81, UsbdPipeTypeBulk, 64}, {0x02, UsbdPipeTypeBulk, 64}}},
        {"altset", {{0x81, UsbdPipeTypeBulk, 512}, {0x02, UsbdPipeTypeBulk, 512}}},
        {"vendor", {{0x82, UsbdPipeTypeBulk, 512}, {0x01, UsbdPipeTypeBulk, 512}}},
        {"onebulk", {{0x81, UsbdPipeTypeBulk, 512}}},
        {"nopipes", {}},
        {"manypipes",
         {{0x81, UsbdPipeTypeBulk, 512},
          {0x01, UsbdPipeTypeBulk, 512},
          {0x82, UsbdPipeTypeBulk, 512},
          {0x02, UsbdPipeTypeBulk, 512},
          {0x83, UsbdPipeTypeBulk, 512},
          {0x03, UsbdPipeTypeBulk, 512},
          {0x84, UsbdPipeTypeBulk, 512},
          {0x04, UsbdPipeTypeBulk, 512},
          {0x85, UsbdPipeTypeBulk, 512}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::Device *dev = attach(c.name);
        UsbClient client(dev->pdo());
        USBD_STATUS usbd = -1;
        ASSERT_EQ(client.configure(&usbd), STATUS_SUCCESS);
        EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
        EXPECT_NE(client.configuration, nullptr);
        ASSERT_EQ(client.pipes.size(), c.pipes.size());
        std::vector<USBD_PIPE_HANDLE> handles;
        for (const Pipe &p : c.pipes) {
            ASSERT_TRUE(client.pipes.count(p.address)) << std::hex << int(p.address);
            const USBD_PIPE_INFORMATION &info = client.pipes[p.address];
            EXPECT_EQ(info.PipeType, p.type);
            EXPECT_EQ(info.MaximumPacketSize, p.packet);
            EXPECT_NE(info.PipeHandle, nullptr);
            for (USBD_PIPE_HANDLE h : handles) {
                EXPECT_NE(h, info.PipeHandle);
            }
            handles.push_back(info.PipeHandle);
        }
        // The device saw its configuration set.
        std::vector<ControlRequest> seen = dev->controls();
        ASSERT_FALSE(seen.empty());
        const ControlRequest &set = seen[seen.size() - (std::string(c.name) == "altset" ? 2 : 1)];
        EXPECT_EQ(set.request, USB_REQUEST_SET_CONFIGURATION);
        EXPECT_EQ(set.value, 1);
    }
}

TEST_F(UrbTest, AlternateSettingWithEndpointsIsSelectedAndSeen) {
    usbsim::Device *dev = attach("altset");
    UsbClient client(dev->pdo());
    ASSERT_EQ(client.configure(), STATUS_SUCCESS);
    ASSERT_EQ(client.interfaces.size(), 1u);
    EXPECT_EQ(client.interfaces[0].AlternateSetting, 1);
    EXPECT_EQ(client.interfaces[0].Class, 0x0A);
    std::vector<ControlRequest> seen = dev->controls();
    ASSERT_GE(seen.size(), 2u);
    ExpectRequests({seen.end() - 2, seen.end()}, {{0x00, 9, 1, 0, 0}, {0x01, 0x0B, 1, 0, 0}});
}

TEST_F(UrbTest, UnconfigureClosesEveryPipe) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    auto pending = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(dev->wait_pending(0x82, 1, std::chrono::seconds(5)));
    ASSERT_EQ(client->unconfigure(), STATUS_SUCCESS);
    ASSERT_TRUE(pending->wait(5000));
    EXPECT_EQ(pending->status(), STATUS_CANCELLED);
    EXPECT_EQ(pending->usbd(), USBD_STATUS_CANCELED);
    ExpectRequests(dev->controls(), {{0x00, 9, 0, 0, 0}});
    auto late = client->bulk(client->pipe(0x01), false, 4, (const UCHAR *)"late");
    ASSERT_TRUE(late->wait(5000));
    EXPECT_EQ(late->status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(late->usbd(), USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_TRUE(dev->received().data.empty());
}

TEST_F(UrbTest, HostileConfigurationIsServedAsIsAndCannotBeSelected) {
    usbsim::Device *dev = attach("hostile");
    UsbClient client(dev->pdo());
    USBD_STATUS usbd = 0;
    EXPECT_EQ(client.configure(&usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    // The client asked for the claimed 512 bytes and got the 41 the device has.
    std::vector<ControlRequest> seen = dev->controls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].length, 0x200);
    Bytes whole;
    ASSERT_EQ(client.get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0x200, &whole), STATUS_SUCCESS);
    EXPECT_EQ(whole.size(), usbsim::build_config_descriptor(dev->spec()).size());
}

TEST_F(UrbTest, BulkInWaitsForTheDeviceAndReportsTheBytesMoved) {
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    USBD_PIPE_HANDLE in = client->pipe(0x81);
    auto first = client->bulk(in, true, 512);
    EXPECT_EQ(first->dispatch, STATUS_PENDING);
    EXPECT_FALSE(first->wait(50)); // nothing to read yet
    ASSERT_TRUE(dev->send(std::string_view("hello")));
    ASSERT_TRUE(first->wait(5000));
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    EXPECT_EQ(first->usbd(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(first->data(), (Bytes{'h', 'e', 'l', 'l', 'o'}));

    // Bytes the device queued in pieces are served in order, a transfer taking as many as fit.
    Bytes big = Pattern(1300, 1);
    dev->send(Bytes(big.begin(), big.begin() + 700));
    dev->send(Bytes(big.begin() + 700, big.end()));
    Bytes got;
    while (got.size() < big.size()) {
        auto t = client->bulk(in, true, 512);
        ASSERT_TRUE(t->wait(5000));
        ASSERT_EQ(t->status(), STATUS_SUCCESS);
        EXPECT_LE(t->moved(), 512u);
        Bytes part = t->data();
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, big);
    usbsim::EndpointCounters c = dev->counters(0x81);
    EXPECT_EQ(c.bytes, 5u + 1300u);
    EXPECT_EQ(c.queued, 0u);
}

TEST_F(UrbTest, ZeroLengthPacketsAreVisibleBothWays) {
    usbsim::Device *dev = attach("cdc64");
    auto client = configured(dev);
    Bytes packet = Pattern(64, 2);
    auto out = client->bulk(client->pipe(0x02), false, 64, packet.data(), 0);
    auto zlp = client->bulk(client->pipe(0x02), false, 0, nullptr, 0);
    ASSERT_TRUE(out->wait(5000));
    ASSERT_TRUE(zlp->wait(5000));
    EXPECT_EQ(out->status(), STATUS_SUCCESS);
    EXPECT_EQ(out->moved(), 64u);
    EXPECT_EQ(zlp->status(), STATUS_SUCCESS);
    usbsim::Received r = dev->received();
    EXPECT_EQ(r.data, packet);
    EXPECT_EQ(r.zlp, 1u);
    EXPECT_EQ(dev->counters(0x02).zero_length_packets, 1u);

    // A zero-length packet from the device ends a bulk-in transfer empty, and only that one.
    dev->send(Pattern(64, 3));
    dev->send_zlp();
    dev->send(std::string_view("x"));
    auto a = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(a->wait(5000));
    EXPECT_EQ(a->moved(), 64u);
    auto b = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(b->wait(5000));
    EXPECT_EQ(b->status(), STATUS_SUCCESS);
    EXPECT_EQ(b->moved(), 0u);
    auto c = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(c->wait(5000));
    EXPECT_EQ(c->data(), (Bytes{'x'}));
}

TEST_F(UrbTest, ShortTransferWithoutPermissionDeliversTheBytesAndFails) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    dev->send(std::string_view("abc"));
    auto t = client->bulk(client->pipe(0x82), true, 512, nullptr, 0);
    ASSERT_TRUE(t->wait(5000));
    EXPECT_EQ(t->status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t->usbd(), USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_EQ(t->data(), (Bytes{'a', 'b', 'c'}));
}

TEST_F(UrbTest, BulkOutReachesTheDeviceInOrder) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    Bytes all;
    std::vector<std::unique_ptr<Pending>> sent;
    for (unsigned i = 0; i < 10; i++) {
        Bytes part = Pattern(100 + i * 37, i);
        all.insert(all.end(), part.begin(), part.end());
        sent.push_back(client->bulk(client->pipe(0x01), false, (ULONG)part.size(), part.data(), 0));
    }
    for (auto &s : sent) {
        ASSERT_TRUE(s->wait(5000));
        EXPECT_EQ(s->status(), STATUS_SUCCESS);
    }
    EXPECT_TRUE(dev->wait_received(all.size(), std::chrono::seconds(5)));
    usbsim::Received r = dev->received();
    EXPECT_EQ(r.data, all);
    EXPECT_EQ(r.zlp, 0u);
    EXPECT_EQ(dev->counters(0x01).transfers, 10u);
}

TEST_F(UrbTest, ClassAndVendorRequestsRecordTheirSetupPacket) {
    struct Case {
        USHORT function;
        bool in;
        UCHAR request;
        USHORT value;
        USHORT index;
        ULONG length;
        usbtest::Setup seen;
        NTSTATUS status;
        size_t reply;
    };
    const std::vector<Case> cases = {
        // the line-state request both drivers send: class, interface, no data stage
        {URB_FUNCTION_CLASS_INTERFACE,
         false,
         0x22,
         0x0201,
         0,
         0,
         {0x21, 0x22, 0x0201, 0, 0},
         STATUS_SUCCESS,
         0},
        {URB_FUNCTION_CLASS_INTERFACE,
         false,
         0x22,
         0x0001,
         2,
         0,
         {0x21, 0x22, 0x0001, 2, 0},
         STATUS_SUCCESS,
         0},
        {URB_FUNCTION_CLASS_DEVICE, false, 0x22, 0x0100, 0, 0, {0x20, 0x22, 0x0100, 0, 0}, STATUS_SUCCESS, 0},
        {URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x01,
         0x1234,
         0x5678,
         3,
         {0x40, 0x01, 0x1234, 0x5678, 3},
         STATUS_SUCCESS,
         3},
        {URB_FUNCTION_VENDOR_INTERFACE, false, 0x02, 0, 1, 0, {0x41, 0x02, 0, 1, 0}, STATUS_SUCCESS, 0},
        {URB_FUNCTION_VENDOR_ENDPOINT, false, 0x03, 0, 0x81, 0, {0x42, 0x03, 0, 0x81, 0}, STATUS_SUCCESS, 0},
        // GET_LINE_CODING, which the cdc device answers
        {URB_FUNCTION_CLASS_INTERFACE, true, 0x21, 0, 0, 7, {0xA1, 0x21, 0, 0, 7}, STATUS_SUCCESS, 7},
        // an IN request the device does not know is stalled
        {URB_FUNCTION_VENDOR_DEVICE, true, 0x55, 0, 0, 4, {0xC0, 0x55, 0, 0, 4}, STATUS_UNSUCCESSFUL, 0},
    };
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Bytes data(c.length, 0xA5);
        EXPECT_EQ(client->vendor(c.function, c.in, c.request, c.value, c.index, &data), c.status);
        EXPECT_EQ(data.size(), c.reply);
        std::vector<ControlRequest> seen = dev->controls();
        ExpectRequests(seen, {c.seen});
        if (!seen.empty() && !c.in) {
            EXPECT_EQ(seen[0].data, Bytes(c.length, 0xA5)); // the OUT data stage as sent
        }
    }
    Bytes coding(7);
    ASSERT_EQ(client->vendor(URB_FUNCTION_CLASS_INTERFACE, true, 0x21, 0, 0, &coding), STATUS_SUCCESS);
    EXPECT_EQ(coding, (Bytes{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
    // Only class and vendor requests, when asked so.
    EXPECT_EQ(dev->controls(false).size(), 1u);
}

TEST_F(UrbTest, ClearFeatureToDeviceIsSeen) {
    usbsim::Device *dev = attach("cdcwake");
    auto client = configured(dev);
    EXPECT_EQ(client->feature(URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(client->feature(URB_FUNCTION_SET_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0),
              STATUS_SUCCESS);
    ExpectRequests(dev->controls(), {{0x00, 1, 1, 0, 0}, {0x00, 3, 1, 0, 0}});
}

TEST_F(UrbTest, StalledPipeFailsUntilResetAndTheResetIsSeen) {
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    auto waiting = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(dev->wait_pending(0x81, 1, std::chrono::seconds(5)));
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::StallIn));
    ASSERT_TRUE(waiting->wait(5000));
    EXPECT_EQ(waiting->status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(waiting->usbd(), USBD_STATUS_STALL_PID);
    dev->send(std::string_view("kept"));
    auto again = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(again->wait(5000));
    EXPECT_EQ(again->usbd(), USBD_STATUS_STALL_PID);
    // Bulk OUT is not affected.
    auto out = client->bulk(client->pipe(0x02), false, 2, (const UCHAR *)"ok", 0);
    ASSERT_TRUE(out->wait(5000));
    EXPECT_EQ(out->status(), STATUS_SUCCESS);

    USBD_STATUS usbd = -1;
    EXPECT_EQ(client->pipe_request(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, client->pipe(0x81), &usbd),
              STATUS_SUCCESS);
    EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    ExpectRequests(dev->controls(), {{0x02, 1, 0, 0x81, 0}});
    auto after = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(after->wait(5000));
    EXPECT_EQ(after->status(), STATUS_SUCCESS);
    EXPECT_EQ(after->data(), (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_EQ(dev->counters(0x81).resets, 1u);
}

TEST_F(UrbTest, AbortAndResetEndPendingTransfersAsCancelled) {
    struct Case {
        USHORT function;
        bool reset;
    };
    for (Case c :
         {Case{URB_FUNCTION_ABORT_PIPE, false}, Case{URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, true}}) {
        SCOPED_TRACE(c.function);
        usbsim::Device *dev = attach("vendor");
        auto client = configured(dev);
        auto one = client->bulk(client->pipe(0x82), true, 512);
        auto two = client->bulk(client->pipe(0x82), true, 512);
        ASSERT_TRUE(dev->wait_pending(0x82, 2, std::chrono::seconds(5)));
        EXPECT_EQ(client->pipe_request(c.function, client->pipe(0x82)), STATUS_SUCCESS);
        for (Pending *p : {one.get(), two.get()}) {
            ASSERT_TRUE(p->wait(5000));
            EXPECT_EQ(p->status(), STATUS_CANCELLED);
            EXPECT_EQ(p->usbd(), USBD_STATUS_CANCELED);
            EXPECT_EQ(p->moved(), 0u);
        }
        usbsim::EndpointCounters counters = dev->counters(0x82);
        EXPECT_EQ(counters.cancelled, 2u);
        EXPECT_EQ(counters.aborts, c.reset ? 0u : 1u);
        EXPECT_EQ(counters.resets, c.reset ? 1u : 0u);
        EXPECT_EQ(counters.pending, 0u);
    }
}

TEST_F(UrbTest, CancelledPendingBulkInLosesNoBytes) {
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    auto waiting = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(dev->wait_pending(0x81, 1, std::chrono::seconds(5)));
    EXPECT_TRUE(waiting->cancel());
    ASSERT_TRUE(waiting->wait(5000));
    EXPECT_EQ(waiting->status(), STATUS_CANCELLED);
    EXPECT_EQ(waiting->usbd(), USBD_STATUS_CANCELED);
    EXPECT_EQ(waiting->moved(), 0u);
    dev->send(std::string_view("after"));
    auto next = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(next->wait(5000));
    EXPECT_EQ(next->data(), (Bytes{'a', 'f', 't', 'e', 'r'}));
    // A cancel racing with arriving data: each byte goes to exactly one transfer.
    Bytes sent;
    Bytes got;
    for (unsigned round = 0; round < 300; round++) {
        auto t = client->bulk(client->pipe(0x81), true, 64);
        Bytes part = Pattern(1 + round % 50, round);
        sent.insert(sent.end(), part.begin(), part.end());
        std::thread sender([&] { dev->send(part); });
        t->cancel();
        sender.join();
        ASSERT_TRUE(t->wait(5000));
        Bytes d = t->data();
        got.insert(got.end(), d.begin(), d.end());
        if (t->status() == STATUS_CANCELLED) {
            EXPECT_EQ(t->moved(), 0u);
        }
    }
    while (got.size() < sent.size()) {
        auto t = client->bulk(client->pipe(0x81), true, 4096);
        ASSERT_TRUE(t->wait(5000));
        Bytes d = t->data();
        got.insert(got.end(), d.begin(), d.end());
    }
    EXPECT_EQ(got, sent);
}

TEST_F(UrbTest, FailFaultFailsCountedTransfersWithTheGivenStatus) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    usbsim::FaultOptions options;
    options.count = 2;
    options.usbd_status = USBD_STATUS_DEV_NOT_RESPONDING;
    options.nt_status = STATUS_DEVICE_DATA_ERROR;
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::FailOut, options));
    for (int i = 0; i < 3; i++) {
        auto t = client->bulk(client->pipe(0x01), false, 3, (const UCHAR *)"abc", 0);
        ASSERT_TRUE(t->wait(5000));
        if (i < 2) {
            EXPECT_EQ(t->status(), STATUS_DEVICE_DATA_ERROR);
            EXPECT_EQ(t->usbd(), USBD_STATUS_DEV_NOT_RESPONDING);
            EXPECT_EQ(t->moved(), 0u);
        } else {
            EXPECT_EQ(t->status(), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(dev->received().data, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(dev->counters(0x01).failed, 2u);

    // Until cleared: bulk IN fails whatever data waits.
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::FailIn));
    dev->send(std::string_view("z"));
    auto failed = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(failed->wait(5000));
    EXPECT_EQ(failed->status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed->usbd(), USBD_STATUS_XACT_ERROR);
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::Clear));
    auto ok = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(ok->wait(5000));
    EXPECT_EQ(ok->data(), (Bytes{'z'}));
}

TEST_F(UrbTest, HangFaultHoldsTransfersUntilCancelledOrCleared) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::HangIn));
    dev->send(std::string_view("held"));
    auto t = client->bulk(client->pipe(0x82), true, 512);
    EXPECT_FALSE(t->wait(100));
    EXPECT_TRUE(t->cancel());
    ASSERT_TRUE(t->wait(5000));
    EXPECT_EQ(t->status(), STATUS_CANCELLED);
    auto u = client->bulk(client->pipe(0x82), true, 512);
    EXPECT_FALSE(u->wait(50));
    dev->fault(usbsim::FaultKind::Clear);
    ASSERT_TRUE(u->wait(5000));
    EXPECT_EQ(u->data(), (Bytes{'h', 'e', 'l', 'd'}));
}

TEST_F(UrbTest, ControlFaultsStallOrHoldClassAndVendorRequestsOnly) {
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    usbsim::FaultOptions once;
    once.count = 1;
    once.request = 0x22;
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::ControlStall, once));
    Bytes none;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(client->vendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x20, 0, 0, &none, &usbd), STATUS_SUCCESS);
    EXPECT_EQ(client->vendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 1, 0, &none, &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(client->vendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 1, 0, &none, &usbd), STATUS_SUCCESS);
    // Standard requests go through whatever the class requests do.
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::ControlStall));
    Bytes d;
    EXPECT_EQ(client->get_descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &d), STATUS_SUCCESS);
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::ControlHang));
    auto held = client->vendor_async(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 0, 0, 0);
    EXPECT_FALSE(held->wait(100));
    EXPECT_TRUE(held->cancel());
    ASSERT_TRUE(held->wait(5000));
    EXPECT_EQ(held->status(), STATUS_CANCELLED);
    ExpectRequests(dev->controls(), {{0x21, 0x20, 0, 0, 0},
                                     {0x21, 0x22, 1, 0, 0},
                                     {0x21, 0x22, 1, 0, 0},
                                     {0x80, 6, 0x0100, 0, 18},
                                     {0x21, 0x22, 0, 0, 0}});
}

TEST_F(UrbTest, SlowDeviceCompletesNoSoonerThanItsDelay) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    usbsim::FaultOptions slow;
    slow.delay_ms = 150;
    ASSERT_TRUE(dev->fault(usbsim::FaultKind::Slow, slow));
    dev->send(std::string_view("s"));
    auto start = std::chrono::steady_clock::now();
    auto t = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(t->wait(5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(t->data(), (Bytes{'s'}));
    // A delayed transfer can be cancelled before it falls due.
    auto c = client->bulk(client->pipe(0x01), false, 1, (const UCHAR *)"c", 0);
    EXPECT_TRUE(c->cancel());
    ASSERT_TRUE(c->wait(5000));
    EXPECT_EQ(c->status(), STATUS_CANCELLED);
    EXPECT_TRUE(dev->received().data.empty());
}

// Timed mode: transfers take the bus's packet slots in turn and complete the latency after their
// last packet; the bytes are those of the untimed bus.
TEST_F(UrbTest, TimedBusPacesTransfersAsTheBusWould) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);

    // Full speed: 64-byte packets, 19 to a 1 ms frame. Four 4 KiB transfers are 256 packets.
    dev->set_timing(usbsim::BusTiming{usbsim::BusSpeed::Full, 0, 0});
    Bytes sent(4 * 4096);
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = (UCHAR)(i * 7 + i / 251);
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Pending>> out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(client->bulk(client->pipe(0x01), false, 4096, sent.data() + i * 4096, 0));
    }
    for (auto &t : out) {
        ASSERT_TRUE(t->wait(5000));
        EXPECT_EQ(t->status(), STATUS_SUCCESS);
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::nanoseconds(256LL * 1000000 / 19));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(dev->received().data, sent);

    // High speed with a completion latency: a transfer whose bytes are there completes no sooner
    // than the latency after its one packet.
    dev->set_timing(usbsim::BusTiming{usbsim::BusSpeed::High, 30000, 0});
    dev->send(std::string_view("late"));
    start = std::chrono::steady_clock::now();
    auto in = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(in->wait(5000));
    took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(30));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(in->data(), (Bytes{'l', 'a', 't', 'e'}));

    // A device pulled out completes what it has moved at once, whatever the latency.
    dev->set_timing(usbsim::BusTiming{usbsim::BusSpeed::High, 60000000, 0});
    dev->send(std::string_view("x"));
    auto held = client->bulk(client->pipe(0x82), true, 512);
    // Served (off the endpoint, its byte taken), so it waits for its completion instant.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((dev->counters(0x82).pending != 0 || dev->counters(0x82).queued != 0) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(dev->counters(0x82).pending, 0u);
    ASSERT_EQ(dev->counters(0x82).queued, 0u);
    EXPECT_EQ(KeReadStateEvent(&held->done), 0) << "completed before its instant";
    dev->unplug();
    ASSERT_TRUE(held->wait(5000));
    EXPECT_EQ(held->data(), (Bytes{'x'}));
}

TEST_F(UrbTest, UnplugFailsPendingAndLaterRequests) {
    usbsim::Device *dev = attach("cdc");
    auto client = configured(dev);
    auto in = client->bulk(client->pipe(0x81), true, 512);
    ASSERT_TRUE(dev->wait_pending(0x81, 1, std::chrono::seconds(5)));
    usbsim::UnplugResult gone = dev->unplug();
    EXPECT_EQ(gone.surprise, STATUS_SUCCESS);
    EXPECT_EQ(gone.remove, STATUS_SUCCESS);
    ASSERT_TRUE(in->wait(5000));
    EXPECT_EQ(in->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(in->usbd(), USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(dev->pdo(), nullptr); // the bus deleted its PDO at removal
    EXPECT_FALSE(dev->plugged());
}

TEST_F(UrbTest, DataModesShapeWhatTheDeviceDoes) {
    usbsim::Device *dev = attach("loopback");
    auto client = configured(dev);
    Bytes data = Pattern(1000, 9);
    auto out = client->bulk(client->pipe(0x01), false, (ULONG)data.size(), data.data(), 0);
    ASSERT_TRUE(out->wait(5000));
    Bytes back;
    while (back.size() < data.size()) {
        auto in = client->bulk(client->pipe(0x82), true, 512);
        ASSERT_TRUE(in->wait(5000));
        Bytes d = in->data();
        back.insert(back.end(), d.begin(), d.end());
    }
    EXPECT_EQ(back, data);
    EXPECT_TRUE(dev->received().data.empty()); // looped back, not kept

    ASSERT_TRUE(dev->set_mode(usbsim::DataMode::Sink, 0x01));
    auto sunk = client->bulk(client->pipe(0x01), false, (ULONG)data.size(), data.data(), 0);
    ASSERT_TRUE(sunk->wait(5000));
    EXPECT_EQ(sunk->status(), STATUS_SUCCESS);
    EXPECT_EQ(dev->counters(0x82).queued, 0u);
    EXPECT_EQ(dev->counters(0x01).bytes, 2000u);

    ASSERT_TRUE(dev->set_mode(usbsim::DataMode::Source, 0x82));
    auto a = client->bulk(client->pipe(0x82), true, 300);
    auto b = client->bulk(client->pipe(0x82), true, 300);
    ASSERT_TRUE(a->wait(5000));
    ASSERT_TRUE(b->wait(5000));
    ASSERT_EQ(a->moved(), 300u);
    ASSERT_EQ(b->moved(), 300u);
    for (ULONG i = 0; i < 300; i++) {
        EXPECT_EQ(a->buffer[i], (UCHAR)(i % 251));
        EXPECT_EQ(b->buffer[i], (UCHAR)((300 + i) % 251));
    }
}

TEST_F(UrbTest, ScriptedRepliesAnswerMatchingWrites) {
    usbsim::DeviceSpec spec = *usbsim::find_builtin("vendor");
    spec.scripted = {{{'A', 'T'}, {'O', 'K', '\r', '\n'}}};
    usbsim::Device *dev = attach(spec);
    auto client = configured(dev);
    auto cmd = client->bulk(client->pipe(0x01), false, 4, (const UCHAR *)"AT\r\n", 0);
    ASSERT_TRUE(cmd->wait(5000));
    auto other = client->bulk(client->pipe(0x01), false, 3, (const UCHAR *)"xyz", 0);
    ASSERT_TRUE(other->wait(5000));
    auto reply = client->bulk(client->pipe(0x82), true, 512);
    ASSERT_TRUE(reply->wait(5000));
    EXPECT_EQ(reply->data(), (Bytes{'O', 'K', '\r', '\n'}));
    EXPECT_EQ(dev->counters(0x82).queued, 0u);
    EXPECT_EQ(dev->received().data, (Bytes{'A', 'T', '\r', '\n', 'x', 'y', 'z'}));
}

TEST_F(UrbTest, TheOtherControlPipeRequestsAnswerFromTheDevicesState) {
    usbsim::Device *dev = attach("altset");
    UsbClient client(dev->pdo());
    ASSERT_EQ(client.configure(), STATUS_SUCCESS);
    dev->controls();

    // A raw setup packet: get-descriptor of the device, 8 bytes.
    URB raw{};
    Bytes buffer(64);
    raw.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    raw.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    raw.UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
    raw.UrbControlTransfer.TransferBuffer = buffer.data();
    raw.UrbControlTransfer.TransferBufferLength = 64;
    const UCHAR setup[8] = {0x80, 6, 0, 1, 0, 0, 8, 0};
    std::copy(setup, setup + 8, raw.UrbControlTransfer.SetupPacket);
    ASSERT_EQ(client.submit(&raw), STATUS_SUCCESS);
    EXPECT_EQ(raw.UrbControlTransfer.TransferBufferLength, 8u); // no more than wLength
    EXPECT_EQ(buffer[0], 18);

    URB config{};
    UCHAR value = 0xEE;
    config.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    config.UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    config.UrbControlGetConfigurationRequest.TransferBuffer = &value;
    config.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    ASSERT_EQ(client.submit(&config), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    URB alt{};
    UCHAR setting = 0xEE;
    alt.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    alt.UrbHeader.Function = URB_FUNCTION_GET_INTERFACE;
    alt.UrbControlGetInterfaceRequest.TransferBuffer = &setting;
    alt.UrbControlGetInterfaceRequest.TransferBufferLength = 1;
    alt.UrbControlGetInterfaceRequest.Interface = 0;
    ASSERT_EQ(client.submit(&alt), STATUS_SUCCESS);
    EXPECT_EQ(setting, 1);

    // A halted endpoint shows in its status, and a clear-feature to it lifts the halt.
    dev->fault(usbsim::FaultKind::StallIn);
    URB status{};
    USHORT word = 0xFFFF;
    UsbBuildGetStatusRequest(&status, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x81, &word, nullptr, nullptr);
    ASSERT_EQ(client.submit(&status), STATUS_SUCCESS);
    EXPECT_EQ(word, 1);
    EXPECT_EQ(client.feature(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, 0x81),
              STATUS_SUCCESS);
    ASSERT_EQ(client.submit(&status), STATUS_SUCCESS);
    EXPECT_EQ(word, 0);

    // Back to alternate setting 0: the bulk pipes close.
    ULONG size = (ULONG)GET_SELECT_INTERFACE_REQUEST_SIZE(1);
    // The request is `size` bytes; the block is at least a whole URB so the compiler can see every member the
    // build macro writes lies inside it.
    std::vector<UCHAR> block(size > sizeof(URB) ? size : sizeof(URB), 0);
    PURB select = (PURB)block.data();
    UsbBuildSelectInterfaceRequest(select, size, client.configuration, 0, 0);
    ASSERT_EQ(client.submit(select), STATUS_SUCCESS);
    EXPECT_EQ(select->UrbSelectInterface.Interface.NumberOfPipes, 0u);
    auto late = client.bulk(client.pipe(0x81), true, 64);
    ASSERT_TRUE(late->wait(5000));
    EXPECT_EQ(late->usbd(), USBD_STATUS_INVALID_PIPE_HANDLE);

    ExpectRequests(dev->controls(), {{0x80, 6, 0x0100, 0, 8},
                                     {0x80, 8, 0, 0, 1},
                                     {0x81, 0x0A, 0, 0, 1},
                                     {0x82, 0, 0, 0x81, 2},
                                     {0x02, 1, 0, 0x81, 0},
                                     {0x82, 0, 0, 0x81, 2},
                                     {0x01, 0x0B, 0, 0, 0}});

    // The port is there while the device is, with a frame counter running.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ULONG port = 0;
    PIRP irp = IoAllocateIrp(dev->pdo()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    next->Parameters.Others.Argument1 = &port;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID e) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    IoCallDriver(dev->pdo(), irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(port, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    IoFreeIrp(irp);
    URB frame{};
    frame.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    frame.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(client.submit(&frame), STATUS_SUCCESS);
}

// Devices whose configuration bytes were damaged at random: whatever the bytes say, the bus serves
// them, refuses what it cannot select and never reads outside them (the sanitizer builds check).
TEST_F(UrbTest, DamagedConfigurationsNeverBreakTheBus) {
    std::vector<usbsim::DeviceSpec> all = usbsim::builtin_devices();
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int selected = 0;
    for (int round = 0; round < 200; round++) {
        usbsim::DeviceSpec spec = all[next() % all.size()];
        spec.raw_config = usbsim::build_config_descriptor(spec);
        for (int hits = 1 + next() % 3; hits > 0; hits--) {
            size_t at = next() % spec.raw_config.size();
            // Mostly the length and count bytes, where the lies that matter are.
            spec.raw_config[at] =
                (next() % 4 == 0) ? (UCHAR)next() : (UCHAR)(spec.raw_config[at] + 1 - next() % 3);
        }
        if (next() % 5 == 0) {
            spec.raw_config.resize(next() % (spec.raw_config.size() + 1) + 1);
        }
        std::unique_ptr<usbsim::Device> dev = usbsim::Device::create(spec);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->attach(), STATUS_SUCCESS);
        UsbClient client(dev->pdo());
        if (NT_SUCCESS(client.configure())) {
            selected++;
            for (const auto &[address, pipe] : client.pipes) {
                if (pipe.PipeType == UsbdPipeTypeBulk && (address & 0x80) == 0) {
                    auto t = client.bulk(pipe.PipeHandle, false, 3, (const UCHAR *)"abc", 0);
                    ASSERT_TRUE(t->wait(5000));
                    EXPECT_EQ(t->status(), STATUS_SUCCESS);
                }
            }
            EXPECT_EQ(client.unconfigure(), STATUS_SUCCESS);
        }
        EXPECT_EQ(dev->unplug().remove, STATUS_SUCCESS);
    }
    EXPECT_GT(selected, 0); // some damage leaves a usable configuration
}

TEST_F(UrbTest, MalformedRequestsAreRefusedWithoutReachingTheDevice) {
    usbsim::Device *dev = attach("vendor");
    auto client = configured(dev);
    struct Case {
        const char *what;
        URB urb;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    std::vector<Case> cases;
    {
        Case c{"unknown pipe handle", {}, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};
        static UCHAR buffer[8];
        UsbBuildInterruptOrBulkTransferRequest(&c.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               (USBD_PIPE_HANDLE)&buffer, buffer, nullptr, 8, 0, nullptr);
        cases.push_back(c);
    }
    {
        Case c{"transfer URB too short", {}, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        static UCHAR buffer[8];
        UsbBuildInterruptOrBulkTransferRequest(&c.urb, 64, client->pipe(0x01), buffer, nullptr, 8, 0,
                                               nullptr);
        cases.push_back(c);
    }
    {
        Case c{"no buffer", {}, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        UsbBuildInterruptOrBulkTransferRequest(&c.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               client->pipe(0x01), nullptr, nullptr, 8, 0, nullptr);
        cases.push_back(c);
    }
    {
        Case c{"unknown function", {}, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION};
        c.urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
        c.urb.UrbHeader.Function = 0x7777;
        cases.push_back(c);
    }
    {
        Case c{"reset of a pipe that does not exist",
               {},
               STATUS_INVALID_PARAMETER,
               USBD_STATUS_INVALID_PIPE_HANDLE};
        c.urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        c.urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        cases.push_back(c);
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client->submit(&c.urb), c.status);
        EXPECT_EQ(c.urb.UrbHeader.Status, c.usbd);
    }
    EXPECT_TRUE(dev->received().data.empty());
    EXPECT_TRUE(dev->controls().empty());
}

} // namespace
} // namespace usbtest
