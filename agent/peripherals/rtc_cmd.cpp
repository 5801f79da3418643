// Real-time clock: over a 1-second sleep the wall clock must advance by exactly one second.
#include "peripheral_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

namespace {

int rtc_cmd_execute(CmdInterface *thiz, Parcel *) {
    int64_t before = hs::time();
    hs::usleep(1000000);
    int64_t after = hs::time();
    int diff = static_cast<int>(after - before);
    LOGE("%s: time ret %d", __func__, diff);
    bool passed = diff == 1;
    cmd_reply_verdict(thiz, passed);
    return 0;
}

} // namespace

CmdInterface *rtc_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, rtc_cmd_execute, 0);
}
