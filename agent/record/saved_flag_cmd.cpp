#include "saved_flag_cmd.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "autobit.h"
#include "cmd_listener.h"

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

// The stored record follows the run: it is rewritten after every parsed frame, whatever the dispatch did.
void autobit_on_frame(uint8_t) {
    autobit_update();
}

} // namespace

CmdInterface *saved_flag_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, saved_flag_cmd_execute, 0);
    if (thiz != NULL)
        cmd_listener_observe_frames(listener, FRAME_OBSERVER_AFTER_DISPATCH, autobit_on_frame);
    return thiz;
}
