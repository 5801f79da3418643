#include "console.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace station {

namespace {

#ifdef _WIN32
// A critical section may be entered again by its owner, which a question asked inside a turn relies on.
struct ConsoleLock {
    CRITICAL_SECTION section;
    ConsoleLock() { InitializeCriticalSection(&section); }
    void lock() { EnterCriticalSection(&section); }
    void unlock() { LeaveCriticalSection(&section); }
};
#else
struct ConsoleLock {
    std::recursive_mutex mutex;
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
};
#endif

ConsoleLock &console_lock() {
    static ConsoleLock lock;
    return lock;
}

} // namespace

ConsoleTurn::ConsoleTurn() {
    console_lock().lock();
}

ConsoleTurn::~ConsoleTurn() {
    console_lock().unlock();
}

void console_line(const std::string &line) {
    ConsoleTurn turn;
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace station
