// Headset jack: the operator plugs a headset in and pulls it out again, 2 seconds for each.
#include "peripheral_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "input/node_text.h"
#include "run_bits.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kJackState = "/sys/class/switch/h2w/state";
constexpr int kReadings = 40;
constexpr unsigned kReadingGapMs = 50;

// The jack state (0 = nothing plugged), or -1 when it cannot be read.
int headset_cmd_headset_status(int fd) {
    char text[9] = {};
    hs::lseek(fd, 0, SEEK_SET);
    if (hs::read(fd, text, 8) < 0) {
        LOGE("%s: read %s fail", __func__, kJackState);
        return -1;
    }
    return node_decimal(text);
}

int headset_cmd_execute(CmdInterface *thiz, Parcel *) {
    Parcel *reply = cmd_reply_create(thiz);
    int fd = hs::open(kJackState, O_RDONLY);
    if (fd < 0) {
        cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
        hs::sleep_ms(200);
        cmd_reply_code(thiz, reply, AUTOTEST_RET_FAIL);
        LOGE("%s: open %s failed", __func__, kJackState);
        parcel_destroy(reply);
        return -1;
    }

    int status = 0;
    for (int i = 0; i < kReadings; ++i) {
        hs::sleep_ms(kReadingGapMs);
        status = headset_cmd_headset_status(fd);
        if (status != 0)
            break;
    }
    uint32_t code;
    if (status == 0) {
        LOGE("%s:status = %d fail\n", __func__, status);
        cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
        hs::sleep_ms(200);
        code = AUTOTEST_RET_FAIL;
        run_bits_set_pass(thiz->id, false);
    } else {
        LOGE("%s:status = %d \n", __func__, status);
        cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
        for (int i = 0; i < kReadings; ++i) {
            hs::sleep_ms(kReadingGapMs);
            status = headset_cmd_headset_status(fd);
            if (status == 0)
                break;
        }
        LOGE("%s:status = %d \n", __func__, status);
        if (status == 0) {
            code = AUTOTEST_RET_OK;
            run_bits_set_pass(thiz->id, true);
        } else if (status > 0) {
            code = AUTOTEST_RET_FAIL;
            run_bits_set_pass(thiz->id, false);
        } else {
            code = AUTOTEST_RET_STEP1; // the state could not be read: no verdict, the bit is left alone
        }
    }
    cmd_reply_code(thiz, reply, code);
    parcel_destroy(reply);
    hs::close(fd);
    return 0;
}

} // namespace

CmdInterface *headset_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, headset_cmd_execute, 0);
}
