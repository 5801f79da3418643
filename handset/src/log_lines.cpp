#include "handset/log_lines.h"

#include "handset/platform.h"

#if defined(__ANDROID__)
#include "handset/android_log.h"
#endif

namespace hs {

void log_lines(int priority, const char *tag, const char *const *messages, size_t count) {
#if defined(__ANDROID__)
    // The agent's log calls go to the platform's log library itself on a bionic build.
    for (size_t i = 0; i < count; ++i)
        __android_log_write(priority, tag, messages[i]);
#else
    backend().log_write_lines(priority, tag != nullptr ? tag : "", messages, count);
#endif
}

} // namespace hs
