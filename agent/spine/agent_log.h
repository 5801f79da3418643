// Logging and argument guards shared by the whole agent: every line goes to the Android log under "auto_test".
#pragma once

#include "handset/android_log.h"

#include <cstddef>

#define AUTOTEST_LOG_TAG "auto_test"

#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, AUTOTEST_LOG_TAG, __VA_ARGS__)
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, AUTOTEST_LOG_TAG, __VA_ARGS__)

// A missing required argument is logged with the operation's name, the line of the check and the condition text,
// and the operation gives up with its failure value.
#define return_val_if_fail(cond, ret)                                                                             \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            LOGE("%s:%d Warning: " #cond " failed.\n", __func__, __LINE__);                                       \
            return ret;                                                                                           \
        }                                                                                                         \
    } while (0)

#define return_if_fail(cond)                                                                                      \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            LOGE("%s:%d Warning: " #cond " failed.\n", __func__, __LINE__);                                       \
            return;                                                                                               \
        }                                                                                                         \
    } while (0)
