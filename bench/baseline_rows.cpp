#include "baseline_rows.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {
namespace {

const size_t kChunks[] = {1, 64, 512, 4096, 65536};

void memcpy_rows(std::vector<Row> &rows, const Size &size) {
    std::vector<unsigned char> from(1 << 20, 0x5A);
    std::vector<unsigned char> to(1 << 20);
    for (size_t chunk : kChunks) {
        rows.push_back(measure("baseline", "memcpy " + std::to_string(chunk) + " B", double(chunk),
                               size.min_s, [&](uint64_t n) {
                                   size_t at = 0;
                                   for (uint64_t i = 0; i < n; ++i) {
                                       if (at + chunk > from.size()) {
                                           at = 0;
                                       }
                                       std::memcpy(to.data() + at, from.data() + at, chunk);
                                       at += chunk;
                                   }
                                   asm volatile("" : : "r"(to.data()) : "memory");
                               }));
    }
}

// A writer thread writes `chunk`-byte blocks; this thread reads them as they come.
void pipe_rows(std::vector<Row> &rows, const Size &size) {
    for (size_t chunk : kChunks) {
        rows.push_back(measure("baseline", "pipe " + std::to_string(chunk) + " B", double(chunk), size.min_s,
                               [&](uint64_t n) {
                                   int fds[2];
                                   if (pipe(fds) != 0) {
                                       return;
                                   }
                                   std::thread writer([&] {
                                       std::vector<unsigned char> block(chunk, 0x5A);
                                       for (uint64_t i = 0; i < n; ++i) {
                                           if (write(fds[1], block.data(), chunk) != ssize_t(chunk)) {
                                               break;
                                           }
                                       }
                                       close(fds[1]);
                                   });
                                   std::vector<unsigned char> got(chunk);
                                   while (read(fds[0], got.data(), chunk) > 0) {
                                   }
                                   writer.join();
                                   close(fds[0]);
                               }));
    }
}

void wake_rows(std::vector<Row> &rows, const Size &size) {
    // Woken after the lock is released, as a careful host program does it.
    rows.push_back(
        measure("baseline", "host wake-up round trip (condition variable)", 0, size.min_s, [](uint64_t n) {
            std::mutex m;
            std::condition_variable cv[2];
            uint64_t turn = 0; // odd: the partner's move, even: ours
            std::thread partner([&] {
                for (uint64_t i = 0; i < n; ++i) {
                    {
                        std::unique_lock<std::mutex> lock(m);
                        cv[0].wait(lock, [&] { return turn == 2 * i + 1; });
                        ++turn;
                    }
                    cv[1].notify_one();
                }
            });
            for (uint64_t i = 0; i < n; ++i) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    ++turn;
                }
                cv[0].notify_one();
                std::unique_lock<std::mutex> lock(m);
                cv[1].wait(lock, [&] { return turn == 2 * i + 2; });
            }
            partner.join();
        }));
    rows.push_back(measure("baseline", "host wake-up round trip (futex)", 0, size.min_s, [](uint64_t n) {
        std::atomic<uint64_t> turn{0};
        std::thread partner([&] {
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t want = 2 * i + 1;
                for (uint64_t seen = turn.load(); seen != want; seen = turn.load()) {
                    turn.wait(seen);
                }
                turn.store(want + 1);
                turn.notify_one();
            }
        });
        for (uint64_t i = 0; i < n; ++i) {
            turn.store(2 * i + 1);
            turn.notify_one();
            uint64_t want = 2 * i + 2;
            for (uint64_t seen = turn.load(); seen != want; seen = turn.load()) {
                turn.wait(seen);
            }
        }
        partner.join();
    }));
}

} // namespace

void add_baseline_rows(std::vector<Row> &rows, const Size &size) {
    memcpy_rows(rows, size);
    pipe_rows(rows, size);
    wake_rows(rows, size);
}

} // namespace bench
