// FM radio: the chip accepts its enable request; it is disabled again at once.
#include "peripheral_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kFmDevice = "/dev/rda5802_fm";
// Write direction, type 'R', number 0, one int: 1 enables the chip, 0 disables it.
constexpr unsigned long kFmEnable = 0x40045200;

int fm_cmd_execute(CmdInterface *thiz, Parcel *) {
    int fd = hs::open(kFmDevice, O_RDWR);
    bool passed = false;
    if (fd >= 0) {
        int on = 1;
        passed = hs::ioctl(fd, kFmEnable, &on) == 0;
        if (!passed)
            LOGE("%s: ioctl KT0812G_FM_IOCTL_ENABLE fail", __func__);
    } else {
        LOGE("%s: fail to open %s", __func__, kFmDevice);
    }
    // Disabled in every case, also on a device that did not open (which then fails and is logged).
    int off = 0;
    if (hs::ioctl(fd, kFmEnable, &off) != 0)
        LOGE("%s: ioctl disble FM fail", __func__);
    cmd_reply_verdict(thiz, passed);
    if (fd >= 0)
        hs::close(fd);
    return 0;
}

} // namespace

CmdInterface *fm_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, fm_cmd_execute, 0);
}
