#include "startup.h"

#include "agent_log.h"
#include "cmd_listener.h"
#include "record/autobit.h"
#include "run_bits.h"

#include "handset/platform.h"
#include "handset/properties.h"

#include <cstring>
#include <fcntl.h>

int agent_main() {
    int fd = hs::open("/proc/cmdline", O_RDONLY);
    if (fd < 0) {
        LOGE("%s: open /proc/cmdline fail", "main");
        return -1;
    }
    char cmdline[1024];
    std::memset(cmdline, 0, sizeof(cmdline));
    // One byte stays zero so the search below never runs off the buffer.
    ssize_t n = hs::read(fd, cmdline, sizeof(cmdline) - 1);
    hs::close(fd);
    LOGE("AUTOTEST_MODE: cmdline=%s\n", cmdline);
    if (n <= 0 || std::strstr(cmdline, kAutotestMarker) == NULL)
        return -1;
    // A static build cannot load the modem's client library: say so once, or the calibration and SIM tests
    // would fail on every handset with nothing to tell why.
    if (!hs::engapi_available())
        LOGE("%s: modem client libengclient unavailable in this build: calibration (0x14) and SIM (0x1A) "
             "tests "
             "answer 1\n",
             "main");

    hs::system("echo 0 >/proc/sys/kernel/printk");
    property_set("ctl.stop", "zygote");
    property_set("ctl.stop", "mlistener");
    property_set("ro.factory.mode", "true");
    hs::sleep_ms(200);

    pass_bits = 0;
    recv_bits = 0;
    autobit_first_init();

    CmdListener *listener = cmd_listener_create();
    LOGE("%s: CmdListener create", "main");
    if (listener == NULL)
        LOGE("%s: no CmdListener (see the lines above): the station cannot be served until the handset is "
             "rebooted with a usable %s",
             "main", kStationPort);
    cmd_listener_start(listener);
    cmd_listener_destroy(listener);
    return 0;
}
