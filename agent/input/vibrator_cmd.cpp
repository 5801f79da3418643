// Vibrator: one 100 ms pulse between two step frames; the operator feels it.
#include "input_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kVibratorNode = "/sys/class/timed_output/vibrator/enable";

struct VibratorPriv {
    int run_counter;
};

void vibrator_on() {
    int fd = hs::open(kVibratorNode, O_RDWR);
    if (fd < 0) {
        LOGE("%s: can not open %s", __func__, kVibratorNode);
        return;
    }
    if (hs::write(fd, "100", 3) < 0)
        LOGE("%s: write %s fail", __func__, kVibratorNode);
    hs::close(fd);
}

int vibrator_cmd_execute(CmdInterface *thiz, Parcel *) {
    cmd_run_counter_step(&static_cast<VibratorPriv *>(thiz->priv)->run_counter, thiz->id, kOperatorRunLimit);
    Parcel *reply = cmd_reply_create(thiz);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
    hs::sleep_ms(100);
    vibrator_on();
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP2);
    hs::sleep_ms(100);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_DONE);
    parcel_destroy(reply);
    return 0;
}

} // namespace

CmdInterface *vibrator_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, vibrator_cmd_execute, sizeof(VibratorPriv));
}
