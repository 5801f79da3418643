#include "log_run.h"

#include "agent_log.h"

#include "handset/log_lines.h"

#include <cstdarg>
#include <cstdio>

void log_run_add(LogRun *run, const char *fmt, ...) {
    if (run->count == kLogRunLines)
        log_run_flush(run);
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(run->text[run->count], kLogRunLineBytes, fmt, args);
    va_end(args);
    ++run->count;
}

void log_run_flush(LogRun *run) {
    if (run->count == 0)
        return;
    const char *lines[kLogRunLines];
    for (size_t i = 0; i < run->count; ++i)
        lines[i] = run->text[i];
    hs::log_lines(ANDROID_LOG_ERROR, AUTOTEST_LOG_TAG, lines, run->count);
    run->count = 0;
}
