// A receive ring for the serial rules' tests: storage of its own, both positions at the start,
// empty, as at device creation.
#pragma once

#include "vcomser_ring.h"

#include <vector>

struct RxRingFixture {
    VCOM_RX_RING ring{};
    std::vector<UCHAR> storage;

    explicit RxRingFixture(LONG size = 16) : storage(static_cast<size_t>(size) + 2) {
        ring.Storage = storage.data();
        ring.Size = size;
        ring.Read = storage.data();
        ring.Write = storage.data();
        ring.Empty = 1;
    }
    RxRingFixture(const RxRingFixture &) = delete;
    RxRingFixture &operator=(const RxRingFixture &) = delete;

    // Puts bytes into the ring as the receive path would, starting at offset `at`.
    void fill(LONG at, const std::vector<UCHAR> &bytes) {
        ring.Read = storage.data() + at;
        LONG pos = at;
        for (UCHAR b : bytes) {
            storage[static_cast<size_t>(pos)] = b;
            pos = (pos + 1) % ring.Size;
        }
        ring.Write = storage.data() + pos;
        ring.Empty = bytes.empty() ? 1 : 0;
    }
};
