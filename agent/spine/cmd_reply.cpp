#include "cmd_reply.h"

#include "cmd_listener.h"
#include "run_bits.h"

void put_le32(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

Parcel *cmd_reply_create(CmdInterface *thiz) {
    Parcel *reply = parcel_create();
    parcel_set_main_cmd(reply, kMainCmdTest);
    parcel_set_sub_cmd(reply, static_cast<uint8_t>(thiz->id));
    return reply;
}

void cmd_reply_code(CmdInterface *thiz, Parcel *reply, uint32_t code) {
    uint8_t payload[4];
    put_le32(payload, code);
    parcel_set_content(reply, payload, sizeof(payload));
    cmd_listener_reply(thiz->listener, reply);
}

void cmd_reply_once(CmdInterface *thiz, uint32_t code) {
    Parcel *reply = cmd_reply_create(thiz);
    cmd_reply_code(thiz, reply, code);
    parcel_destroy(reply);
}

void cmd_reply_verdict(CmdInterface *thiz, bool passed) {
    run_bits_set_pass(thiz->id, passed);
    cmd_reply_once(thiz, passed ? AUTOTEST_RET_OK : AUTOTEST_RET_FAIL);
}

bool cmd_run_counter_step(int *counter, int id, int limit) {
    ++*counter;
    bool passed = *counter <= limit;
    run_bits_set_pass(id, passed);
    return passed;
}
