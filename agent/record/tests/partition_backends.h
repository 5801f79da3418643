// The raw partition of the result record on two handsets: the in-memory fake, and a real image file under the
// host backend's root (the backend the real binary uses on a development machine). Both keep sleeps virtual,
// so the settling pauses of the record cost no real time.
#pragma once

#include "fake_platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr size_t kPartitionSize = 10 * 1024 * 1024;

class PartitionBench {
  public:
    virtual ~PartitionBench() = default;
    virtual const char *name() const = 0;
    // A partition of `size` bytes, all `fill`.
    virtual void make_partition(uint8_t fill, size_t size = kPartitionSize) = 0;
    virtual size_t partition_size() = 0;
    virtual void remove_partition() = 0;
    virtual void poke(long long offset, const Bytes &bytes) = 0;
    virtual Bytes peek(long long offset, size_t count) = 0;
    virtual void set_property(const std::string &key, const std::string &value) = 0;
    virtual size_t log_count(const std::string &text) = 0;
    virtual int64_t slept_ms() = 0;
    bool log_contains(const std::string &text) { return log_count(text) > 0; }
};

enum class BenchKind { fake, host_image };

// Makes the bench and installs it as the current backend; the backend is taken down with the bench.
std::unique_ptr<PartitionBench> make_partition_bench(BenchKind kind);
