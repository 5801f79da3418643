// Bluetooth: the controller is powered and attached, and its HCI device must come up; afterwards it is
// brought down, detached and powered off again.
#include "radio_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"
#include "handset/properties.h"

#include <cstdint>

namespace {

constexpr int kAfBluetooth = 31;
constexpr int kSockRaw = 3;
constexpr int kBtprotoHci = 1;
// Write direction, type 'H', numbers 201 and 202, one int: the device number itself is the argument.
constexpr unsigned long kHciDevUp = 0x400448C9;
constexpr unsigned long kHciDevDown = 0x400448CA;
constexpr int kHciDevice = 0;
constexpr int kAttempts = 500;
constexpr unsigned kRetryMs = 10;

void *device_arg() {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(kHciDevice));
}

// Brings HCI device 0 down, retrying while the controller is not ready.
void hci_device_down(bool log_success) {
    for (int i = 0; i < kAttempts; ++i) {
        int sock = hs::socket(kAfBluetooth, kSockRaw, kBtprotoHci);
        if (sock < 0) {
            LOGE("%s: fail to create Bluetooth HCI socket", "bluetooth_cmd_execute");
            return;
        }
        bool done = hs::ioctl(sock, kHciDevDown, device_arg()) == 0;
        hs::close(sock);
        if (done) {
            if (log_success)
                LOGE("HCIDEVDOWN fail-----\n");
            return;
        }
        hs::sleep_ms(kRetryMs);
    }
}

bool hci_device_up() {
    for (int i = 0; i < kAttempts; ++i) {
        int sock = hs::socket(kAfBluetooth, kSockRaw, kBtprotoHci);
        if (sock < 0) {
            LOGE("%s: fail to create Bluetooth HCI socket", "bluetooth_cmd_execute");
            return false;
        }
        bool up = hs::ioctl(sock, kHciDevUp, device_arg()) == 0;
        hs::close(sock);
        if (up)
            return true;
        hs::sleep_ms(kRetryMs);
    }
    return false;
}

int bluetooth_cmd_execute(CmdInterface *thiz, Parcel *) {
    hs::system("echo 1 >/sys/class/rfkill/rfkill0/state");
    hs::sleep_ms(100);
    property_set("ctl.start", "hciattach");
    hci_device_down(true);
    hs::sleep_ms(kRetryMs);
    bool passed = hci_device_up();
    cmd_reply_verdict(thiz, passed);
    hci_device_down(false);
    property_set("ctl.stop", "hciattach");
    hs::system("echo 0 >/sys/class/rfkill/rfkill0/state");
    return 0;
}

} // namespace

CmdInterface *bluetooth_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, bluetooth_cmd_execute, 0);
}
