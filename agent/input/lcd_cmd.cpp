// Display test pattern: the display driver draws it when asked through its test node.
#include "input_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kLcdTestNode = "/sys/devices/virtual/lcd_test/lcd/device";

int lcd_cmd_execute(CmdInterface *thiz, Parcel *) {
    LOGE("%s: open before%s ", __func__, kLcdTestNode);
    int fd = hs::open(kLcdTestNode, O_WRONLY);
    LOGE("%s: open after%s ", __func__, kLcdTestNode);
    bool passed = false;
    if (fd >= 0) {
        passed = hs::write(fd, "autotest", 8) >= 0;
        hs::close(fd);
    } else {
        LOGE("%s: open %s fail", __func__, kLcdTestNode);
    }
    cmd_reply_verdict(thiz, passed);
    return 0;
}

} // namespace

CmdInterface *lcd_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, lcd_cmd_execute, 0);
}
