// A background audio activity: a thread that keeps a sound path going while its test is being listened to.
// Started by the first frame of its test, stopped for good by the first later frame of any other sub cmd.
#pragma once

#include "handset/platform.h"

#include <atomic>

enum AudioActivityState {
    AUDIO_ACTIVITY_NEVER_STARTED = 0,
    AUDIO_ACTIVITY_RUNNING = 1,
    AUDIO_ACTIVITY_STOPPED = 2, // final
};

struct AudioActivity {
    int state;
    std::atomic<int> run; // 1 while the thread is to keep going; written by the listener's thread
    hs::thread_t thread;
    bool thread_started;
};

// Stops whatever activity still runs and forgets all four, as at process start (for tests that play several
// processes in one).
void audio_activities_reset();
