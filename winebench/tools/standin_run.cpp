// The station's scenario on our own kernel stand-in, for the Wine bench to compare with: brevicom
// loaded with its trace on, the same simulated handset plugged in with PortName COM7, the
// station's three opens (settings, data, and a second one while the data handle is open) and
// their closes, unplugged, unloaded. Prints what the bench also reads from Wine:
//
//     create <status of the driver's answer, 8 hex digits>      one line per open, in order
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
        if (settings != nullptr)
            wk::io_close(settings);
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
