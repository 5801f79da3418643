// Executive pool with per-tag and per-driver accounting.
//
// Blocks come from the host allocator, so the address sanitizer sees overruns of pool blocks;
// fresh blocks are filled with a pattern so that code relying on zeroed pool shows up.
#include "internal.h"

#include <cstdlib>
#include <unordered_map>

namespace wk::internal {
namespace {

struct Block {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    PDRIVER_OBJECT driver;
};

struct TagCount {
    size_t blocks = 0;
    size_t bytes = 0;
};

struct FailPlan {
    int skip = 0;
    int count = 0;
};

std::mutex &pool_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::unordered_map<void *, Block> &blocks() {
    static std::unordered_map<void *, Block> *table = new std::unordered_map<void *, Block>();
    return *table;
}
std::map<ULONG, TagCount> &tags() {
    static std::map<ULONG, TagCount> *table = new std::map<ULONG, TagCount>();
    return *table;
}
std::map<ULONG, FailPlan> &fail_plans() {
    static std::map<ULONG, FailPlan> *table = new std::map<ULONG, FailPlan>();
    return *table;
}

const ULONG kNoTag = 0x656E6F4E; // "None"
const unsigned char kFreshFill = 0xC7;

bool should_fail(ULONG tag) {
    auto it = fail_plans().find(tag);
    if (it == fail_plans().end() || it->second.count <= 0) {
        return false;
    }
    if (it->second.skip > 0) {
        it->second.skip--;
        return false;
    }
    it->second.count--;
    return true;
}

bool is_paged(POOL_TYPE type) {
    return (static_cast<int>(type) & 1) != 0;
}

} // namespace

std::string tag_text(ULONG tag) {
    char text[5];
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        text[i] = (c >= 32 && c < 127) ? c : '?';
    }
    text[4] = 0;
    return text;
}

PVOID pool_allocate(POOL_TYPE type, SIZE_T size, ULONG tag, bool zero, const char *api) {
    check_irql_at_most(is_paged(type) ? APC_LEVEL : DISPATCH_LEVEL, api);
    if (size == 0) {
        violation("pool-zero-size", nullptr, api, "%s of 0 bytes (tag '%s')", api, tag_text(tag).c_str());
    }
    {
        std::lock_guard<std::mutex> lock(pool_lock());
        if (should_fail(tag)) {
            return nullptr;
        }
    }
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, zero ? 0 : kFreshFill, size == 0 ? 1 : size);
    std::lock_guard<std::mutex> lock(pool_lock());
    blocks()[block] = Block{tag, size, type, context().driver};
    TagCount &count = tags()[tag];
    count.blocks++;
    count.bytes += size;
    return block;
}

void pool_free(PVOID block, ULONG tag, bool check_tag, const char *api) {
    check_irql_at_most(DISPATCH_LEVEL, api);
    if (block == nullptr) {
        violation("pool-free-null", nullptr, api, "%s of a NULL pointer", api);
        return;
    }
    Block info;
    {
        std::lock_guard<std::mutex> lock(pool_lock());
        auto it = blocks().find(block);
        if (it == blocks().end()) {
            violation("pool-free-unknown", nullptr, api,
                      "%s of %p, which is not an allocated pool block (freed twice, or never allocated)", api,
                      block);
            return;
        }
        info = it->second;
        if (check_tag && info.tag != tag) {
            violation("pool-free-wrong-tag", nullptr, api,
                      "%s of %p with tag '%s'; it was allocated with '%s'", api, block, tag_text(tag).c_str(),
                      tag_text(info.tag).c_str());
        }
        blocks().erase(it);
        TagCount &count = tags()[info.tag];
        count.blocks--;
        count.bytes -= info.size;
        if (count.blocks == 0) {
            tags().erase(info.tag);
        }
    }
    const char *begin = static_cast<const char *>(block);
    deferred_forget_range(begin, begin + info.size, api,
                          strprintf("pool block '%s'", tag_text(info.tag).c_str()).c_str());
    std::free(block);
}

std::vector<PoolLeak> pool_leaks_of(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(pool_lock());
    std::map<ULONG, PoolLeak> by_tag;
    for (auto &item : blocks()) {
        if (item.second.driver == driver) {
            PoolLeak &leak = by_tag[item.second.tag];
            leak.tag = item.second.tag;
            leak.blocks++;
            leak.bytes += item.second.size;
        }
    }
    std::vector<PoolLeak> leaks;
    for (auto &item : by_tag) {
        leaks.push_back(item.second);
    }
    return leaks;
}

void pool_forget_driver(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(pool_lock());
    for (auto &item : blocks()) {
        if (item.second.driver == driver) {
            item.second.driver = nullptr;
        }
    }
}

void pool_reset_fail_plans() {
    std::lock_guard<std::mutex> lock(pool_lock());
    fail_plans().clear();
}

} // namespace wk::internal

namespace wk {

using namespace internal;

ULONG pool_tag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

size_t pool_bytes(ULONG tag) {
    std::lock_guard<std::mutex> lock(pool_lock());
    auto it = tags().find(tag);
    return it == tags().end() ? 0 : it->second.bytes;
}

size_t pool_blocks(ULONG tag) {
    std::lock_guard<std::mutex> lock(pool_lock());
    auto it = tags().find(tag);
    return it == tags().end() ? 0 : it->second.blocks;
}

size_t pool_bytes_of_driver(PDRIVER_OBJECT driver) {
    size_t total = 0;
    for (const PoolLeak &leak : pool_leaks_of(driver)) {
        total += leak.bytes;
    }
    return total;
}

void pool_fail(ULONG tag, int skip, int count) {
    std::lock_guard<std::mutex> lock(pool_lock());
    if (count <= 0) {
        fail_plans().erase(tag);
    } else {
        fail_plans()[tag] = FailPlan{skip, count};
    }
}

} // namespace wk

using namespace wk::internal;

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return pool_allocate(PoolType, NumberOfBytes, Tag, false, "ExAllocatePoolWithTag");
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return pool_allocate(PoolType, NumberOfBytes, kNoTag, false, "ExAllocatePool");
}

PVOID NTAPI ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return pool_allocate(PoolType, NumberOfBytes, Tag, true, "ExAllocatePoolZero");
}

PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    POOL_TYPE type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPool;
    return pool_allocate(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0, "ExAllocatePool2");
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    pool_free(P, Tag, true, "ExFreePoolWithTag");
}

VOID NTAPI ExFreePool(PVOID P) {
    pool_free(P, 0, false, "ExFreePool");
}

} // extern "C"
