// A receive ring over storage the test owns, for the tests of the ring and of what reception
// stores in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "usbcomm_ring.h"

struct RingOverStorage : ::testing::Test {
    std::vector<uint8_t> storage;
    USBCOMM_RING ring{};

    // Storage bytes the ring has not written keep 0xEE, so that stray writes show.
    void make(uint32_t size) {
        storage.assign(size, 0xEE);
        RingInit(&ring, storage.data(), size);
    }
    // Up to `count` bytes, oldest first, taken one at a time.
    std::vector<uint8_t> take(uint32_t count = UINT32_MAX) {
        std::vector<uint8_t> out;
        uint8_t b = 0;
        while (out.size() < count && RingGet(&ring, &b)) {
            out.push_back(b);
        }
        return out;
    }
};
