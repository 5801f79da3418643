#include "handset/android_log.h"
#include "handset/platform.h"

#include <cstdarg>
#include <cstdio>

int __android_log_write(int prio, const char *tag, const char *text) {
    hs::backend().log_write(prio, tag != nullptr ? tag : "", text != nullptr ? text : "");
    return 1;
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    // The platform's log keeps at most about 4 KiB per entry; longer messages are cut, never overrun.
    char message[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    return __android_log_write(prio, tag, message);
}
