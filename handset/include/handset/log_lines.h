// Several log entries at once, each as __android_log_write makes it, for a caller that logs a run of lines
// with nothing else in between (the bytes of a reply). Each entry stays whole; the log file of the host
// backend gets them in one append, so the run is in the file before this returns.
#pragma once

#include <cstddef>

namespace hs {

void log_lines(int priority, const char *tag, const char *const *messages, size_t count);

} // namespace hs
