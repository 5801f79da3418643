// The comm layer sends what the platform's comm functions send, in their order, and the station's channel
// on it tells a device that is gone from a transfer that failed. A small recording driver on the kernel
// stand-in stands at the other end of the handle.
#include "com_port.h"
#include "port_channel.h"

#include "winkernel/ntddser_subset.h"
#include "winkernel/testing.h"

#include <cstring>
#include <functional>
#include <vector>

namespace {

struct Request {
    ULONG code;
    std::vector<UCHAR> input;
};

std::vector<Request> g_requests;
NTSTATUS g_read_status = STATUS_SUCCESS; // what reads complete with

NTSTATUS NTAPI recording_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
        g_requests.push_back({stack->Parameters.DeviceIoControl.IoControlCode,
                              std::vector<UCHAR>(buffer, buffer + (buffer != nullptr ? in : 0))});
        if (out != 0) {
            std::memset(buffer, 0, out);
            irp->IoStatus.Information = out;
        }
    } else if (stack->MajorFunction == IRP_MJ_READ) {
        irp->IoStatus.Status = g_read_status;
    } else if (stack->MajorFunction == IRP_MJ_WRITE) {
        irp->IoStatus.Information = stack->Parameters.Write.Length;
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID NTAPI recording_unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\COM9");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI recording_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        driver->MajorFunction[i] = recording_dispatch;
    driver->DriverUnload = recording_unload;
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Recording0");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device);
    if (!NT_SUCCESS(status))
        return status;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\COM9");
    return IoCreateSymbolicLink(&link, &name);
}

template <class T> std::vector<UCHAR> bytes_of(const T &value) {
    const auto *p = reinterpret_cast<const UCHAR *>(&value);
    return std::vector<UCHAR>(p, p + sizeof value);
}

class ComPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wk::reset();
        g_requests.clear();
        g_read_status = STATUS_SUCCESS;
        ASSERT_EQ(wk::load_driver("recording", recording_entry, &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(wk::unload_driver(driver_), STATUS_SUCCESS);
        EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report();
    }
    std::vector<ULONG> codes() const {
        std::vector<ULONG> out;
        for (const Request &r : g_requests)
            out.push_back(r.code);
        return out;
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(ComPortTest, EachCallSendsThePlatformsRequestsInOrder) {
    comport::ComPort port;
    ASSERT_EQ(comport::comm_open("COM9", &port), STATUS_SUCCESS);
    struct Case {
        const char *call;
        std::function<NTSTATUS()> run;
        std::vector<ULONG> codes;
    };
    comport::CommState state;
    comport::CommTimeouts timeouts = {0xFFFFFFFF, 0xFFFFFFFF, 250, 0, 5000};
    uint32_t events = 0, errors = 0, in_queue = 0, modem = 0;
    SERIAL_COMMPROP properties = {};
    const std::vector<Case> cases = {
        {"GetCommState",
         [&] { return comport::comm_get_state(&port, &state); },
         {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_HANDFLOW,
          IOCTL_SERIAL_GET_CHARS}},
        {"SetCommState",
         [&] { return comport::comm_set_state(&port, comport::CommState()); },
         {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_SET_DTR,
          IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_SET_HANDFLOW}},
        {"SetCommTimeouts",
         [&] { return comport::comm_set_timeouts(&port, timeouts); },
         {IOCTL_SERIAL_SET_TIMEOUTS}},
        {"GetCommTimeouts",
         [&] { return comport::comm_get_timeouts(&port, &timeouts); },
         {IOCTL_SERIAL_GET_TIMEOUTS}},
        {"SetupComm", [&] { return comport::comm_setup(&port, 4096, 4096); }, {IOCTL_SERIAL_SET_QUEUE_SIZE}},
        {"SetCommMask",
         [&] { return comport::comm_set_mask(&port, SERIAL_EV_RXCHAR); },
         {IOCTL_SERIAL_SET_WAIT_MASK}},
        {"WaitCommEvent",
         [&] { return comport::comm_wait_event(&port, &events); },
         {IOCTL_SERIAL_WAIT_ON_MASK}},
        {"ClearCommError",
         [&] { return comport::comm_clear_error(&port, &errors, &in_queue); },
         {IOCTL_SERIAL_GET_COMMSTATUS}},
        {"PurgeComm", [&] { return comport::comm_purge(&port, SERIAL_PURGE_RXCLEAR); }, {IOCTL_SERIAL_PURGE}},
        {"GetCommMask", [&] { return comport::comm_get_mask(&port, &events); }, {IOCTL_SERIAL_GET_WAIT_MASK}},
        {"GetCommProperties",
         [&] { return comport::comm_get_properties(&port, &properties); },
         {IOCTL_SERIAL_GET_PROPERTIES}},
        {"GetCommModemStatus",
         [&] { return comport::comm_get_modem_status(&port, &modem); },
         {IOCTL_SERIAL_GET_MODEMSTATUS}},
        {"EscapeCommFunction SETXOFF",
         [&] { return comport::comm_escape(&port, 1); },
         {IOCTL_SERIAL_SET_XOFF}},
        {"EscapeCommFunction SETXON", [&] { return comport::comm_escape(&port, 2); }, {IOCTL_SERIAL_SET_XON}},
        {"EscapeCommFunction SETRTS", [&] { return comport::comm_escape(&port, 3); }, {IOCTL_SERIAL_SET_RTS}},
        {"EscapeCommFunction CLRRTS", [&] { return comport::comm_escape(&port, 4); }, {IOCTL_SERIAL_CLR_RTS}},
        {"EscapeCommFunction SETDTR", [&] { return comport::comm_escape(&port, 5); }, {IOCTL_SERIAL_SET_DTR}},
        {"EscapeCommFunction CLRDTR", [&] { return comport::comm_escape(&port, 6); }, {IOCTL_SERIAL_CLR_DTR}},
        {"EscapeCommFunction SETBREAK",
         [&] { return comport::comm_escape(&port, 8); },
         {IOCTL_SERIAL_SET_BREAK_ON}},
        {"EscapeCommFunction CLRBREAK",
         [&] { return comport::comm_escape(&port, 9); },
         {IOCTL_SERIAL_SET_BREAK_OFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        g_requests.clear();
        EXPECT_EQ(c.run(), STATUS_SUCCESS);
        EXPECT_EQ(codes(), c.codes);
    }
    // An escape function the platform does not have sends nothing.
    g_requests.clear();
    EXPECT_EQ(comport::comm_escape(&port, 7), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(comport::comm_close(&port), STATUS_SUCCESS);
    EXPECT_EQ(port.file, nullptr);
}

TEST_F(ComPortTest, SetCommStateCarriesTheStateInThePlatformsRecords) {
    comport::ComPort port;
    ASSERT_EQ(comport::comm_open("COM9", &port), STATUS_SUCCESS);
    comport::CommState state;
    state.baud_rate = 9600;
    state.parity = 2;    // even
    state.stop_bits = 2; // two
    state.data_bits = 7;
    state.dtr = false;
    ASSERT_EQ(comport::comm_set_state(&port, state), STATUS_SUCCESS);
    ASSERT_EQ(g_requests.size(), 6u);
    SERIAL_BAUD_RATE baud = {9600};
    SERIAL_LINE_CONTROL line = {STOP_BITS_2, 2, 7};
    SERIAL_CHARS chars = {0, 0, 0, 0, 0x11, 0x13};
    SERIAL_HANDFLOW flow = {0, SERIAL_RTS_CONTROL, 2048, 512};
    EXPECT_EQ(g_requests[0].input, bytes_of(baud));
    EXPECT_EQ(g_requests[1].code, IOCTL_SERIAL_SET_RTS);
    EXPECT_EQ(g_requests[2].code, IOCTL_SERIAL_CLR_DTR);
    EXPECT_EQ(g_requests[3].input, bytes_of(line));
    EXPECT_EQ(g_requests[4].input, bytes_of(chars));
    EXPECT_EQ(g_requests[5].input, bytes_of(flow));
    // A state the records cannot carry goes nowhere.
    g_requests.clear();
    state.stop_bits = 3;
    EXPECT_EQ(comport::comm_set_state(&port, state), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(comport::comm_close(&port), STATUS_SUCCESS);
}

TEST_F(ComPortTest, TheChannelRetriesATransferErrorAndEndsWhenTheDeviceIsGone) {
    comport::TransferErrors errors;
    std::string error;
    std::unique_ptr<comport::PortChannel> channel = comport::PortChannel::open("COM9", &errors, &error);
    ASSERT_NE(channel, nullptr) << error;
    uint8_t buffer[16];
    g_read_status = STATUS_UNSUCCESSFUL; // a failed bulk transfer fails the oldest read
    g_requests.clear();
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10), 0);
    EXPECT_EQ(errors.count, 1u);
    EXPECT_EQ(errors.last, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(codes().back(), IOCTL_SERIAL_GET_COMMSTATUS); // the station clears the port's error state
    g_read_status = STATUS_SUCCESS;
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10), 0);
    const uint8_t frame[] = {0x7E, 0x01, 0x7E};
    EXPECT_TRUE(channel->write(frame, sizeof frame));

    // A device that fails every transfer is given up after a run of them.
    g_read_status = STATUS_UNSUCCESSFUL;
    for (unsigned i = 1; i < comport::PortChannel::kErrorsInARow; ++i)
        ASSERT_EQ(channel->read(buffer, sizeof buffer, 10), 0) << i;
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10), -1);
    EXPECT_FALSE(channel->write(frame, sizeof frame));
    channel.reset();

    // A device that is gone ends the channel at once.
    channel = comport::PortChannel::open("COM9", &errors, &error);
    ASSERT_NE(channel, nullptr) << error;
    g_read_status = STATUS_DEVICE_REMOVED;
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10), -1);
    EXPECT_EQ(channel->failure(), STATUS_DEVICE_REMOVED);
}

} // namespace
