// Remove locks, with the bookkeeping of the platform's checked form: every acquisition is
// recorded with its tag and source position, so that a release of a tag never acquired, a count
// that drops to zero before removal, and references still held when removal waits are reported
// with where they were taken.
#include "internal.h"

#include <unordered_map>

namespace wk::internal {
namespace {

// One outstanding acquisition. The same tag may appear in several entries, since acquiring twice
// under one tag adds two.
struct Holder {
    PVOID tag;
    std::string where;
};

// Kept outside the lock structure, keyed by its address, so the driver's own memory needs no room
// for the records.
struct Tracker {
    std::vector<Holder> held;
};

// Guards the table and the holder lists inside it. The lock's count is not covered: it changes
// through interlocked operations. The mutex is never deleted, so a call that comes late in process
// exit still finds it alive.
std::mutex &remlock_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::unordered_map<PIO_REMOVE_LOCK, Tracker> &trackers() {
    static std::unordered_map<PIO_REMOVE_LOCK, Tracker> *table =
        new std::unordered_map<PIO_REMOVE_LOCK, Tracker>();
    return *table;
}

// Read once at the start of a removal wait, so a new value affects later waits and not one already
// under way.
std::atomic<ULONG> remove_wait_limit_ms{10000};

// Both layouts are accepted: the full lock with its debug part, and the common block alone. The
// callers here ignore the result and carry on after the report.
bool check_size(ULONG size, const char *api) {
    if (size != sizeof(IO_REMOVE_LOCK) && size != sizeof(IO_REMOVE_LOCK_COMMON_BLOCK)) {
        violation("remove-lock-size", nullptr, api, "%s with RemlockSize %lu", api,
                  static_cast<unsigned long>(size));
        return false;
    }
    return true;
}

std::string holders_text(const Tracker &tracker) {
    std::string text;
    for (const Holder &holder : tracker.held) {
        text += strprintf("\n        tag %p taken at %s", holder.tag, holder.where.c_str());
    }
    return text;
}

// Removes one record per call, the oldest with a matching tag. If a tag was acquired twice, the
// first release leaves one entry behind and the second clears it. False means nothing was removed,
// and the callers then leave out the count decrement that belongs to the tag.
bool release_tag(PIO_REMOVE_LOCK lock, PVOID tag, const char *api) {
    std::lock_guard<std::mutex> guard(remlock_lock());
    auto it = trackers().find(lock);
    if (it == trackers().end()) {
        violation("remove-lock-not-initialized", nullptr, api,
                  "%s on remove lock %p, which was never initialised", api, static_cast<void *>(lock));
        return false;
    }
    auto &held = it->second.held;
    for (auto h = held.begin(); h != held.end(); ++h) {
        if (h->tag == tag) {
            held.erase(h);
            return true;
        }
    }
    violation("remove-lock-release-not-acquired", tag, api,
              "%s of remove lock %p with tag %p, which holds no acquisition under that tag", api,
              static_cast<void *>(lock), tag);
    return false;
}

} // namespace

// Drops the records of locks whose address lies in the half-open range from begin up to but not
// including end. It must run while that memory is still readable, because the Removed flag is read
// from the lock itself. Without this step a later lock at the same address would meet stale
// records.
void remove_locks_forget_range(const void *begin, const void *end, const char *why) {
    std::lock_guard<std::mutex> guard(remlock_lock());
    auto &table = trackers();
    for (auto it = table.begin(); it != table.end();) {
        const void *address = it->first;
        if (address >= begin && address < end) {
            // A lock that has been through removal is not reported again here, since the removal
            // wait does its own reporting of holders.
            if (!it->first->Common.Removed && !it->second.held.empty()) {
                violation("remove-lock-held-at-delete", nullptr, "IoDeleteDevice",
                          "%s deleted with %zu remove-lock acquisition(s) never released:%s", why,
                          it->second.held.size(), holders_text(it->second).c_str());
            }
            // erase returns the next valid iterator, which is why the loop header does not
            // advance.
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace wk::internal

namespace wk {
void set_remove_lock_wait_limit(ULONG milliseconds) {
    internal::remove_wait_limit_ms.store(milliseconds);
}
} // namespace wk

using namespace wk::internal;

extern "C" {

VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                    ULONG HighWatermark, ULONG RemlockSize) {
    check_size(RemlockSize, "IoInitializeRemoveLockEx");
    Lock->Common.Removed = FALSE;
    // The count starts at 1, a reference held by the lock itself. Ordinary acquire and release
    // pairs therefore move between 1 and higher values, and zero is reached only once removal
    // gives up this reference.
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    // The debug part is written only when the caller's size says it exists. With the common block
    // alone these writes would run past the caller's structure.
    if (RemlockSize == sizeof(IO_REMOVE_LOCK)) {
        std::memset(&Lock->Dbg, 0, sizeof Lock->Dbg);
        Lock->Dbg.Signature = 0x6C526D52;
        Lock->Dbg.HighWatermark = HighWatermark;
        Lock->Dbg.MaxLockedTicks = MaxLockedMinutes;
        Lock->Dbg.AllocateTag = static_cast<LONG>(AllocateTag);
        InitializeListHead(&Lock->Dbg.LockList);
    }
    std::lock_guard<std::mutex> guard(remlock_lock());
    // Initialising an address again discards holders recorded for an earlier lock there.
    trackers()[Lock] = Tracker{};
}

NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                     ULONG RemlockSize) {
    check_size(RemlockSize, "IoAcquireRemoveLockEx");
    check_irql_at_most(DISPATCH_LEVEL, "IoAcquireRemoveLockEx");
    // The count goes up before Removed is tested. Removal sets the flag first and drops its
    // references afterwards, so a late acquirer either sees the flag or is already counted by the
    // remover.
    LONG count = InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (RemoveLock->Common.Removed) {
        // Undo the increment. If removal dropped its references in between, this decrement may be
        // the one that reaches zero, and then it has to wake the waiter.
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    // An initialised lock holds at least 1, so a successful acquire gives 2 or more. A result of 1
    // means the count was 0 beforehand.
    if (count <= 1) {
        violation(
            "remove-lock-not-initialized", Tag, "IoAcquireRemoveLockEx",
            "IoAcquireRemoveLock on remove lock %p, whose count was %ld (never initialised, or released "
            "too often)",
            static_cast<void *>(RemoveLock), static_cast<long>(count - 1));
    }
    std::lock_guard<std::mutex> guard(remlock_lock());
    trackers()[RemoveLock].held.push_back(
        Holder{Tag, strprintf("%s:%lu", File != nullptr ? File : "?", static_cast<unsigned long>(Line))});
    return STATUS_SUCCESS;
}

VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    check_size(RemlockSize, "IoReleaseRemoveLockEx");
    check_irql_at_most(DISPATCH_LEVEL, "IoReleaseRemoveLockEx");
    if (!release_tag(RemoveLock, Tag, "IoReleaseRemoveLockEx")) {
        return; // keep the count intact: an unmatched release would end removal too early
    }
    LONG count = InterlockedDecrement(&RemoveLock->Common.IoCount);
    if (count == 0) {
        if (!RemoveLock->Common.Removed) {
            violation("remove-lock-underflow", Tag, "IoReleaseRemoveLockEx",
                      "remove lock %p released more often than acquired (count reached 0 before removal)",
                      static_cast<void *>(RemoveLock));
        }
        // Wakes a removal that is waiting for the last holder.
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    check_size(RemlockSize, "IoReleaseRemoveLockAndWaitEx");
    check_irql_at_most(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWaitEx");
    // Must precede the decrements below, so that new acquisitions fail with STATUS_DELETE_PENDING
    // while the existing ones drain.
    RemoveLock->Common.Removed = TRUE;
    if (!release_tag(RemoveLock, Tag, "IoReleaseRemoveLockAndWaitEx")) {
        violation(
            "remove-lock-wait-without-acquire", Tag, "IoReleaseRemoveLockAndWaitEx",
            "IoReleaseRemoveLockAndWait on %p without holding an acquisition under tag %p (acquire it for "
            "the removal request first)",
            static_cast<void *>(RemoveLock), Tag);
    } else {
        InterlockedDecrement(&RemoveLock->Common.IoCount);
    }
    // The initial count, held by the lock itself.
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        LARGE_INTEGER timeout;
        ULONG limit = remove_wait_limit_ms.load();
        // A negative timeout is relative, in units of 100 nanoseconds: 10000 ms becomes
        // -100000000. The cast comes before the minus sign because negating an unsigned value
        // would wrap.
        timeout.QuadPart = -static_cast<LONGLONG>(limit) * 10000;
        NTSTATUS status =
            KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, &timeout);
        if (status == STATUS_TIMEOUT) {
            // Taken only after the wait. Holding it during the wait would block release_tag, and
            // with it the releases being waited for.
            std::lock_guard<std::mutex> guard(remlock_lock());
            violation("remove-lock-held-at-removal", nullptr, "IoReleaseRemoveLockAndWaitEx",
                      "removal waited %lu ms on remove lock %p: %ld acquisition(s) never released:%s",
                      static_cast<unsigned long>(limit), static_cast<void *>(RemoveLock),
                      static_cast<long>(RemoveLock->Common.IoCount),
                      holders_text(trackers()[RemoveLock]).c_str());
        }
    }
}

} // extern "C"
