// A device record for the serial logic's tests: zero-filled as at device creation, with the
// setting blocks and a small receive ring of its own, and no kernel behind it.
#pragma once

#include "vcom_device.h"

#include <vector>

struct SerialRecord {
    VCOM_DEVICE_EXTENSION ext{};
    SERIALPERF_STATS stats{};
    SERIAL_COMMPROP prop{};
    SERIAL_STATUS status{};
    SERIAL_HANDFLOW handflow{};
    SERIAL_TIMEOUTS timeouts{};
    SERIAL_CHARS chars{};
    std::vector<UCHAR> ring;

    explicit SerialRecord(LONG ring_size = 16) : ring(static_cast<size_t>(ring_size) + 2) {
        ext.PerfStats = &stats;
        ext.CommProp = &prop;
        ext.CommStatus = &status;
        ext.HandFlow = &handflow;
        ext.Timeouts = &timeouts;
        ext.SpecialChars = &chars;
        ext.WaitMask = 0xFFFF;
        ext.LinkMode = VCOM_LINK_BULK_PAIR;
        ext.DeviceFlags = DF_PRESENT | DF_STARTED;
        ext.RxSize = ring_size;
        ext.RxRing = ring.data();
        ext.RxRead = ring.data();
        ext.RxWrite = ring.data();
        ext.RxEmpty = 1;
    }
    SerialRecord(const SerialRecord &) = delete;
    SerialRecord &operator=(const SerialRecord &) = delete;

    // Puts bytes into the ring as the receive path would, starting at offset `at`.
    void fill_ring(LONG at, const std::vector<UCHAR> &bytes) {
        ext.RxRead = ring.data() + at;
        LONG pos = at;
        for (UCHAR b : bytes) {
            ring[static_cast<size_t>(pos)] = b;
            pos = (pos + 1) % ext.RxSize;
        }
        ext.RxWrite = ring.data() + pos;
        ext.RxEmpty = bytes.empty() ? 1 : 0;
    }
};
