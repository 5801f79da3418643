// Runs a number of jobs at the same time, each on a thread of its own, and returns when all have ended.
// POSIX threads on Linux, the Win32 thread calls on Windows (the Windows cross compiler's C++ library has
// no std::thread).
#pragma once

#include <cstddef>
#include <functional>

namespace station {

// Calls job(0) ... job(count - 1) side by side.
void run_side_by_side(size_t count, const std::function<void(size_t index)> &job);

} // namespace station
