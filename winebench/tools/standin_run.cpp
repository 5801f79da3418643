// The station's scenario on our own kernel stand-in, for the Wine bench to compare with: brevicom
// loaded with its trace on, the same simulated handset plugged in with PortName COM7, the
// station's three opens (settings, data, and a second one while the data handle is open) and
// their closes, unplugged, unloaded. Prints what the bench also reads from Wine:
//
//     create <status of the driver's answer, 8 hex digits>      one line per open, in order
//     comm GetCommState: ok baud=115200 bits=8 parity=0 stop=0  the station's comm calls on the
//                                                               settings handle, as the control
//                                                               requests the comm API makes of
//                                                               them, printed as the station does
//     control type=21 request=22 value=0201 index=0000 ...      every class request, in order
//     violation <rule>                                          a rule of the platform broken
//
// usage: winebench_standin_run
// Exit 0 when the scenario ran (whatever the driver answered), 1 when it could not be set up.
#include "kernel_api.h"
#include "usb_api.h"

#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

#include <cstdio>
#include <string>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

// One control request of the settings handle; false (and a "failed" line) when the driver refused.
bool control(wk::File *file, const char *call, ULONG code, const void *in, ULONG in_length, void *out,
             ULONG out_length) {
    ULONG returned = 0;
    NTSTATUS status = wk::io_control(file, code, in, in_length, out, out_length, &returned);
    if (!NT_SUCCESS(status)) {
        std::printf("comm %s: failed status=%08x\n", call, static_cast<unsigned>(status));
        return false;
    }
    return true;
}

// The state as GetCommState gathers it: rate, line control, flow control and characters.
bool get_state(wk::File *file, const char *call, SERIAL_HANDFLOW *handflow, SERIAL_CHARS *chars) {
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    if (!control(file, call, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud) ||
        !control(file, call, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &line, sizeof line) ||
        !control(file, call, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, handflow, sizeof *handflow) ||
        !control(file, call, IOCTL_SERIAL_GET_CHARS, nullptr, 0, chars, sizeof *chars))
        return false;
    std::printf("comm %s: ok baud=%lu bits=%u parity=%u stop=%u\n", call,
                static_cast<unsigned long>(baud.BaudRate), line.WordLength, line.Parity, line.StopBits);
    return true;
}

// The station's comm calls on its settings handle, in its order, with the same details.
void comm_calls(wk::File *file) {
    SERIAL_HANDFLOW handflow{};
    SERIAL_CHARS chars{};
    get_state(file, "GetCommState", &handflow, &chars);
    SERIAL_BAUD_RATE baud{57600};
    SERIAL_LINE_CONTROL line{2, 2, 7}; // two stop bits, even parity, 7 data bits
    if (control(file, "SetCommState", IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0) &&
        control(file, "SetCommState", IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0) &&
        control(file, "SetCommState", IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow, nullptr, 0) &&
        control(file, "SetCommState", IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars, nullptr, 0))
        std::printf("comm SetCommState: ok baud=57600 bits=7 parity=2 stop=2\n");
    get_state(file, "GetCommState(after)", &handflow, &chars);

    SERIAL_TIMEOUTS timeouts{100, 0, 2000, 0, 2000};
    if (control(file, "SetCommTimeouts", IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0))
        std::printf("comm SetCommTimeouts: ok interval=100 read-total=2000 write-total=2000\n");
    timeouts = SERIAL_TIMEOUTS{};
    if (control(file, "GetCommTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts, sizeof timeouts))
        std::printf("comm GetCommTimeouts: ok %lu %lu %lu %lu %lu\n",
                    static_cast<unsigned long>(timeouts.ReadIntervalTimeout),
                    static_cast<unsigned long>(timeouts.ReadTotalTimeoutMultiplier),
                    static_cast<unsigned long>(timeouts.ReadTotalTimeoutConstant),
                    static_cast<unsigned long>(timeouts.WriteTotalTimeoutMultiplier),
                    static_cast<unsigned long>(timeouts.WriteTotalTimeoutConstant));

    SERIAL_COMMPROP p{};
    if (control(file, "GetCommProperties", IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p))
        std::printf(
            "comm GetCommProperties: ok packet=%u/%u service=%lu max-tx=%lu max-rx=%lu max-baud=%08lx "
            "provider-type=%lu capabilities=%08lx settable=%08lx bauds=%08lx data=%04x "
            "stop-parity=%04x tx-queue=%lu rx-queue=%lu\n",
            p.PacketLength, p.PacketVersion, static_cast<unsigned long>(p.ServiceMask),
            static_cast<unsigned long>(p.MaxTxQueue), static_cast<unsigned long>(p.MaxRxQueue),
            static_cast<unsigned long>(p.MaxBaud), static_cast<unsigned long>(p.ProvSubType),
            static_cast<unsigned long>(p.ProvCapabilities), static_cast<unsigned long>(p.SettableParams),
            static_cast<unsigned long>(p.SettableBaud), p.SettableData, p.SettableStopParity,
            static_cast<unsigned long>(p.CurrentTxQueue), static_cast<unsigned long>(p.CurrentRxQueue));

    ULONG modem = 0;
    if (control(file, "GetCommModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof modem))
        std::printf("comm GetCommModemStatus: ok status=%08lx\n", static_cast<unsigned long>(modem));

    ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_DSR;
    if (control(file, "SetCommMask(settings)", IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0))
        std::printf("comm SetCommMask(settings): ok mask=EV_RXCHAR|EV_DSR\n");
    mask = 0;
    if (control(file, "GetCommMask", IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask))
        std::printf("comm GetCommMask: ok mask=%08lx\n", static_cast<unsigned long>(mask));

    ULONG purge = SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT;
    if (control(file, "PurgeComm", IOCTL_SERIAL_PURGE, &purge, sizeof purge, nullptr, 0))
        std::printf("comm PurgeComm: ok\n");
    SERIAL_STATUS status{};
    if (control(file, "ClearCommError", IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status))
        std::printf("comm ClearCommError: ok errors=%08lx in-queue=%lu out-queue=%lu\n",
                    static_cast<unsigned long>(status.Errors),
                    static_cast<unsigned long>(status.AmountInInQueue),
                    static_cast<unsigned long>(status.AmountInOutQueue));
}

void print_controls(usbsim::Device &device) {
    for (const usbsim::ControlRequest &c : device.controls(false)) {
        std::printf("control type=%02x request=%02x value=%04x index=%04x length=%04x result=%08x\n", c.type,
                    c.request, c.value, c.index, c.length, static_cast<unsigned>(c.usbd_status));
    }
}

} // namespace

int main() {
    wk::set_violation_echo(false);
    wk::reg_create_key(wk::service_key_path("brevicom"));
    wk::reg_set_dword(wk::service_key_path("brevicom"), "TraceFile", 1);
    PDRIVER_OBJECT driver = nullptr;
    if (wk::load_driver("brevicom", DriverEntry, &driver) != STATUS_SUCCESS) {
        std::fprintf(stderr, "winebench_standin_run: brevicom did not load\n");
        return 1;
    }
    std::unique_ptr<usbsim::Device> handset = usbsim::Device::create("cdc");
    if (handset == nullptr || handset->attach() != STATUS_SUCCESS) {
        std::fprintf(stderr, "winebench_standin_run: the handset could not be attached\n");
        return 1;
    }
    wk::reg_set_string(wk::device_hardware_key_path(handset->pdo()), "PortName", "COM7");
    NTSTATUS added = handset->add_driver(driver);
    NTSTATUS started = added == STATUS_SUCCESS ? handset->start() : added;
    std::printf("add %08x\nstart %08x\n", static_cast<unsigned>(added), static_cast<unsigned>(started));

    if (started == STATUS_SUCCESS) {
        // As the station does it: a handle for the settings, then one for the data, and while
        // that one is open a second open.
        wk::File *settings = nullptr;
        std::printf("create %08x\n", static_cast<unsigned>(wk::io_open("\\\\.\\COM7", &settings)));
        if (settings != nullptr) {
            comm_calls(settings);
            wk::io_close(settings);
        }
        wk::File *data = nullptr;
        wk::File *second = nullptr;
        std::printf("create %08x\n", static_cast<unsigned>(wk::io_open("\\\\.\\COM7", &data)));
        std::printf("create %08x\n", static_cast<unsigned>(wk::io_open("\\\\.\\COM7", &second)));
        if (second != nullptr)
            wk::io_close(second);
        if (data != nullptr)
            wk::io_close(data);
    }
    print_controls(*handset);
    handset->unplug();
    handset.reset();
    wk::unload_driver(driver);
    for (const wk::Violation &v : wk::violations())
        std::printf("violation %s\n", v.rule.c_str());
    return 0;
}
