// Display test pattern: the display driver draws it when asked through its test node.
#include "input_cmds.h"

#include "agent_log.h"
#include "run_bits.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kLcdTestNode = "/sys/devices/virtual/lcd_test/lcd/device";

int lcd_cmd_execute(CmdInterface *thiz, Parcel *) {
    Parcel *reply = cmd_reply_create(thiz);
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
    run_bits_set_pass(thiz->id, passed);
    cmd_reply_code(thiz, reply, passed ? AUTOTEST_RET_OK : AUTOTEST_RET_FAIL);
    parcel_destroy(reply);
    return 0;
}

} // namespace

CmdInterface *lcd_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, lcd_cmd_execute, 0);
}
