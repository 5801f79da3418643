// A run of log lines with nothing else in between (the bytes of a reply), formatted into a buffer and handed
// to the log in one call: each line is an entry of its own, as LOGE would make it. A full run goes to the log
// by itself; the caller flushes the rest before it does anything else.
#pragma once

#include <cstddef>

constexpr size_t kLogRunLines = 64;
constexpr size_t kLogRunLineBytes = 96; // a longer line is cut, as the log cuts an entry past its limit

struct LogRun {
    char text[kLogRunLines][kLogRunLineBytes];
    size_t count = 0;
};

void log_run_add(LogRun *run, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_run_flush(LogRun *run);
