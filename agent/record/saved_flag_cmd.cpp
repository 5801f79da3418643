#include "saved_flag_cmd.h"

#include "agent_log.h"

#include "handset/platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The marker is the only state; it outlives the process, so the answer survives reboots.
int saved_flag_cmd_execute(CmdInterface *thiz, Parcel *) {
    Parcel *reply = cmd_reply_create(thiz);
    uint32_t code = AUTOTEST_RET_OK;
    if (hs::access(kSavedMarkerPath, F_OK) == 0) {
        code = AUTOTEST_RET_DONE;
    } else {
        int fd = hs::open(kSavedMarkerPath, O_CREAT | O_WRONLY, 0770);
        if (fd >= 0)
            hs::close(fd);
        else
            LOGE("%s: create %s fail", __func__, kSavedMarkerPath);
    }
    LOGE("auto  have saved\n");
    cmd_reply_code(thiz, reply, code);
    parcel_destroy(reply);
    return 0;
}

} // namespace

CmdInterface *saved_flag_cmd_create(CmdListener *listener) {
    return cmd_interface_new(listener, kSavedFlagCmdId, saved_flag_cmd_execute, 0);
}
