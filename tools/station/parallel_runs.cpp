#include "parallel_runs.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <thread>
#endif

namespace station {

#ifdef _WIN32
namespace {

struct JobCall {
    const std::function<void(size_t)> *job;
    size_t index;
};

DWORD WINAPI call_job(LPVOID parameter) {
    auto *call = static_cast<JobCall *>(parameter);
    (*call->job)(call->index);
    return 0;
}

} // namespace

void run_side_by_side(size_t count, const std::function<void(size_t index)> &job) {
    std::vector<JobCall> calls(count);
    std::vector<HANDLE> threads;
    for (size_t i = 0; i < count; ++i) {
        calls[i] = {&job, i};
        HANDLE thread = CreateThread(nullptr, 0, call_job, &calls[i], 0, nullptr);
        if (thread == nullptr)
            job(i); // no thread to be had: this job runs here, the others still side by side
        else
            threads.push_back(thread);
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE); // each job ends by its own time-outs
        CloseHandle(thread);
    }
}
#else
void run_side_by_side(size_t count, const std::function<void(size_t index)> &job) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back(job, i);
    for (std::thread &t : threads)
        t.join();
}
#endif

} // namespace station
