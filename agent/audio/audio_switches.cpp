#include "audio_switches.h"

#include "audio_activity.h"
#include "audio_cmds.h"

#include "agent_log.h"

#include "handset/platform.h"

#include <sys/wait.h>

namespace {

constexpr unsigned kMixerPauseMs = 10;

AudioActivity ring_activity;
AudioActivity receive_activity;
AudioActivity phone_loopback_activity;
AudioActivity headset_loopback_activity;

void shell(const char *command, unsigned pause_ms = 0) {
    hs::system(command);
    if (pause_ms > 0)
        hs::sleep_ms(pause_ms);
}

void mixer_steps(const char *const *steps, size_t count, unsigned pause_ms) {
    for (size_t i = 0; i < count; ++i)
        shell(steps[i], pause_ms);
}

// The shell's answer for a command it could not find (127) or not execute (126).
bool could_not_start(int status) {
    return status < 0 || (WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126));
}

// A player that ran and failed (the PCM device busy, the tone file missing) would fail again at once: each
// restart after a failure waits, from kFirstRestartPauseMs doubling to kLongestRestartPauseMs; one that ended
// normally plays again at once.
constexpr unsigned kFirstRestartPauseMs = 50;
constexpr unsigned kLongestRestartPauseMs = 1000;
// A stop waits for the player's thread: a pause is slept in slices so that a stop ends it within one.
constexpr unsigned kRestartPauseSliceMs = 50;

void pause_while_running(AudioActivity *a, unsigned ms) {
    for (unsigned slept = 0; slept < ms && a->run.load() == 1; slept += kRestartPauseSliceMs)
        hs::sleep_ms(ms - slept < kRestartPauseSliceMs ? ms - slept : kRestartPauseSliceMs);
}

// The player plays its tone again each time it ends. One whose command cannot be started at all (no shell, no
// player tool) would be restarted as fast as the processor allows, so it says so once and stops.
void play_while_running(AudioActivity *a, const char *command) {
    unsigned pause_ms = 0;
    bool failure_told = false;
    while (a->run.load() == 1) {
        int status = hs::system(command);
        if (could_not_start(status)) {
            LOGE("***tinyplay /data/eng.wav -d 0 FAIL");
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            pause_ms = 0;
            continue;
        }
        pause_ms = pause_ms == 0
                       ? kFirstRestartPauseMs
                       : (pause_ms * 2 > kLongestRestartPauseMs ? kLongestRestartPauseMs : pause_ms * 2);
        if (!failure_told) {
            LOGE("%s: \"%s\" failed (status 0x%x); restarts wait %u ms, growing to %u ms", __func__, command,
                 static_cast<unsigned>(status), kFirstRestartPauseMs, kLongestRestartPauseMs);
            failure_told = true;
        }
        pause_while_running(a, pause_ms);
    }
}

void *ring_player(void *) {
    static const char *const kSetup[] = {
        "tinymix 38 0", "tinymix 39 0", "tinymix 43 0", "tinymix 0 7",  "tinymix 1 7",  "tinymix 24 1",
        "tinymix 25 1", "tinymix 36 1", "tinymix 37 1", "tinymix 24 0", "tinymix 25 0", "tinymix 36 0",
        "tinymix 37 0", "tinymix 24 1", "tinymix 25 1", "tinymix 36 1", "tinymix 37 1",
    };
    LOGE("sin play in");
    mixer_steps(kSetup, sizeof(kSetup) / sizeof(kSetup[0]), kMixerPauseMs);
    play_while_running(&ring_activity, "tinyplay /data/auto_ring.wav -d 0");
    LOGE("ring test sin play out");
    return NULL;
}

void *receiver_player(void *) {
    static const char *const kSetup[] = {
        "tinymix 39 0", "tinymix 43 0", "tinymix 36 0", "tinymix 37 0", "tinymix 38 0",
        "tinymix 4 13", "tinymix 5 10", "tinymix 6 10", "tinymix 38 1",
    };
    mixer_steps(kSetup, sizeof(kSetup) / sizeof(kSetup[0]), kMixerPauseMs);
    play_while_running(&receive_activity, "tinyplay /data/auto_rec.wav -d 0");
    return NULL;
}

// The loopbacks keep re-applying their mixer settings while they run.
void *phone_loopback_thread_routine(void *) {
    static const char *const kCycle[] = {
        "tinymix 39 0", "tinymix 43 0", "tinymix 36 0", "tinymix 37 0", "tinymix 38 1",
        "tinymix 4 13", "tinymix 5 13", "tinymix 6 13", "tinymix 25 0", "tinymix 24 0",
    };
    shell("echo 1,2,9 > /dev/pipe/mmi.audio.ctrl", 200);
    while (phone_loopback_activity.run.load() == 1)
        mixer_steps(kCycle, sizeof(kCycle) / sizeof(kCycle[0]), kMixerPauseMs);
    LOGE("%s out\n", __func__);
    shell("echo 0,0,0 > /dev/pipe/mmi.audio.ctrl", 100);
    return NULL;
}

void *headset_test_audio_loopback_run(void *) {
    static const char *const kCycle[] = {
        "tinymix 14 1", "tinymix 19 1",  "tinymix 43 1", "tinymix 38 0", "tinymix 32 1",
        "tinymix 29 1", "tinymix 39 1",  "tinymix 2 9",  "tinymix 3 10", "tinymix 5 13",
        "tinymix 6 13", "tinymix 41  0", "tinymix 36 0",
    };
    shell("echo 1,2,9 > /dev/pipe/mmi.audio.ctrl", 200);
    while (headset_loopback_activity.run.load() == 1) {
        mixer_steps(kCycle, sizeof(kCycle) / sizeof(kCycle[0]), kMixerPauseMs);
        shell("tinymix 37 0", 500);
    }
    LOGE("%s out\n", __func__);
    shell("echo 0,0,0 > /dev/pipe/mmi.audio.ctrl", 100);
    return NULL;
}

void start_thread(AudioActivity *a, hs::thread_fn routine) {
    a->run.store(1);
    a->thread_started = hs::thread_create(&a->thread, routine, NULL) == 0;
    if (!a->thread_started)
        LOGE("%s: create thread fail", __func__);
}

void join_thread(AudioActivity *a) {
    if (a->thread_started)
        hs::thread_join(a->thread);
    a->thread_started = false;
}

} // namespace

void ring_cmd_on_sub_cmd(uint8_t sub_cmd) {
    AudioActivity *a = &ring_activity;
    if (sub_cmd == kRingCmdId) {
        if (a->state != AUDIO_ACTIVITY_NEVER_STARTED)
            return;
        shell("echo 0 > /proc/spk_autotest");
        start_thread(a, ring_player);
        hs::sleep_ms(600);
        a->state = AUDIO_ACTIVITY_RUNNING;
        LOGE("ring sin on");
    } else if (a->state == AUDIO_ACTIVITY_RUNNING) {
        shell("echo 1 > /proc/spk_autotest");
        a->run.store(0);
        join_thread(a); // the current tone plays to its end
        a->state = AUDIO_ACTIVITY_STOPPED;
        static const char *const kOff[] = {"tinymix 25 0", "tinymix 24 0", "tinymix 36 0", "tinymix 37 0",
                                           "tinymix 38 0"};
        mixer_steps(kOff, sizeof(kOff) / sizeof(kOff[0]), kMixerPauseMs);
        shell("tinymix 43 0");
        LOGE("ring sin off");
    }
}

void receive_cmd_on_sub_cmd(uint8_t sub_cmd) {
    AudioActivity *a = &receive_activity;
    if (sub_cmd == kReceiveCmdId) {
        if (a->state != AUDIO_ACTIVITY_NEVER_STARTED)
            return;
        start_thread(a, receiver_player);
        shell("echo 1 > /proc/headset_autotest");
        hs::sleep_ms(500);
        a->state = AUDIO_ACTIVITY_RUNNING;
        LOGE("receive sin on");
    } else if (a->state == AUDIO_ACTIVITY_RUNNING) {
        a->run.store(0);
        shell("echo 0 > /proc/headset_autotest");
        join_thread(a);
        a->state = AUDIO_ACTIVITY_STOPPED;
        static const char *const kOff[] = {"tinymix 43 0", "tinymix 36 0", "tinymix 37 0", "tinymix 38 0"};
        mixer_steps(kOff, sizeof(kOff) / sizeof(kOff[0]), 0);
        LOGE("receive sin off");
    }
}

void phone_loopback_on_sub_cmd(uint8_t sub_cmd) {
    AudioActivity *a = &phone_loopback_activity;
    if (sub_cmd == kPhoneLoopbackCmdId) {
        if (a->state != AUDIO_ACTIVITY_NEVER_STARTED)
            return;
        shell("echo 1 > /proc/spk_autotest");
        start_thread(a, phone_loopback_thread_routine);
        hs::sleep_ms(600);
        a->state = AUDIO_ACTIVITY_RUNNING;
        LOGE("echoloop1 on");
    } else if (a->state == AUDIO_ACTIVITY_RUNNING) {
        a->run.store(0);
        join_thread(a);
        a->state = AUDIO_ACTIVITY_STOPPED;
        LOGE("echoloop1 off");
    }
}

void headset_loopback_on_sub_cmd(uint8_t sub_cmd) {
    AudioActivity *a = &headset_loopback_activity;
    if (sub_cmd == kHeadsetLoopbackCmdId) {
        if (a->state != AUDIO_ACTIVITY_NEVER_STARTED)
            return;
        shell("echo 1 > /proc/spk_autotest");
        start_thread(a, headset_test_audio_loopback_run);
        shell("echo 1 > /proc/headset_autotest");
        hs::sleep_ms(600);
        a->state = AUDIO_ACTIVITY_RUNNING;
        LOGE("echoloop2 on");
    } else if (a->state == AUDIO_ACTIVITY_RUNNING) {
        a->run.store(0);
        shell("echo 0 > /proc/headset_autotest");
        join_thread(a);
        a->state = AUDIO_ACTIVITY_STOPPED;
        LOGE("echoloop2 off");
    }
}

void audio_activities_reset() {
    for (AudioActivity *a :
         {&ring_activity, &receive_activity, &phone_loopback_activity, &headset_loopback_activity}) {
        a->run.store(0);
        join_thread(a);
        a->state = AUDIO_ACTIVITY_NEVER_STARTED;
    }
}

void audio_switches_on_sub_cmd(uint8_t sub_cmd) {
    ring_cmd_on_sub_cmd(sub_cmd);
    receive_cmd_on_sub_cmd(sub_cmd);
    phone_loopback_on_sub_cmd(sub_cmd);
    headset_loopback_on_sub_cmd(sub_cmd);
}
