#include "audio_cmds.h"

#include "audio_switches.h"
#include "cmd_listener.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

namespace {

constexpr int kRunCounterLimit = 4;
constexpr unsigned kMixerPauseMs = 10;

struct AudioCmdPriv {
    int run_count;
};

void shell(const char *command, unsigned pause_ms) {
    hs::system(command);
    if (pause_ms > 0)
        hs::sleep_ms(pause_ms);
}

void count_run(CmdInterface *thiz) {
    cmd_run_counter_step(&static_cast<AudioCmdPriv *>(thiz->priv)->run_count, thiz->id, kRunCounterLimit);
}

// The tone itself is played by the ring activity, started by this same frame; here the loudspeaker path is
// opened for the operator and the steps are reported.
int ring_cmd_execute(CmdInterface *thiz, Parcel *) {
    count_run(thiz);
    Parcel *reply = cmd_reply_create(thiz);
    shell("tinymix 36 1", kMixerPauseMs);
    shell("tinymix 37 1", kMixerPauseMs);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
    LOGE("%s: send AUTOTEST_RET_STEP1", __func__);
    hs::sleep_ms(700);
    LOGE("%s: send AUTOTEST_RET_DONE", __func__);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_DONE);
    shell("tinymix 36 0", kMixerPauseMs);
    shell("tinymix 37 0", kMixerPauseMs);
    parcel_destroy(reply);
    return 0;
}

int receive_cmd_execute(CmdInterface *thiz, Parcel *) {
    count_run(thiz);
    Parcel *reply = cmd_reply_create(thiz);
    shell("tinymix 4 13", kMixerPauseMs);
    shell("tinymix 5 10", kMixerPauseMs);
    shell("tinymix 6 10", kMixerPauseMs);
    shell("tinymix 38 1", kMixerPauseMs);
    LOGE("%s: send AUTOTEST_RET_STEP1", __func__);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
    hs::sleep_ms(600);
    LOGE("%s: send AUTOTEST_RET_STEP2", __func__);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP2);
    shell("tinymix 32 1", kMixerPauseMs);
    shell("tinymix 29 1", kMixerPauseMs);
    shell("tinymix 39 1", kMixerPauseMs);
    shell("tinymix 38 0", kMixerPauseMs);
    shell("tinymix 3 12", kMixerPauseMs);
    shell("tinymix 2 12", 600);
    LOGE("%s: send AUTOTEST_RET_DONE", __func__);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_DONE);
    parcel_destroy(reply);
    return 0;
}

// The loopback itself runs in its activity; the command only paces the steps for the operator.
int loopback_steps(CmdInterface *thiz, unsigned first_pause_ms) {
    count_run(thiz);
    Parcel *reply = cmd_reply_create(thiz);
    hs::sleep_ms(first_pause_ms);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
    hs::sleep_ms(600);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_DONE);
    parcel_destroy(reply);
    return 0;
}

int phone_loopback_cmd_execute(CmdInterface *thiz, Parcel *) {
    return loopback_steps(thiz, 400);
}
int headset_loopback_cmd_execute(CmdInterface *thiz, Parcel *) {
    return loopback_steps(thiz, 600);
}

// Each audio command's creation lets the listener show the group every parsed frame: the background
// activities are switched by frames of any sub cmd.
CmdInterface *audio_cmd_new(CmdListener *listener, int id, int (*execute)(CmdInterface *, Parcel *)) {
    CmdInterface *thiz = cmd_interface_new(listener, id, execute, sizeof(AudioCmdPriv));
    if (thiz != NULL)
        cmd_listener_observe_frames(listener, FRAME_OBSERVER_BEFORE_DISPATCH, audio_switches_on_sub_cmd);
    return thiz;
}

} // namespace

CmdInterface *ring_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = audio_cmd_new(listener, id, ring_cmd_execute);
    if (thiz != NULL)
        ring_test_create_wav(kRingWavPath, kRingWavSize);
    return thiz;
}

CmdInterface *receive_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = audio_cmd_new(listener, id, receive_cmd_execute);
    if (thiz != NULL)
        ring_test_create_wav(kReceiverWavPath, kReceiverWavSize);
    return thiz;
}

CmdInterface *phone_loopback_cmd_create(CmdListener *listener, int id) {
    return audio_cmd_new(listener, id, phone_loopback_cmd_execute);
}

CmdInterface *headset_loopback_cmd_create(CmdListener *listener, int id) {
    return audio_cmd_new(listener, id, headset_loopback_cmd_execute);
}
