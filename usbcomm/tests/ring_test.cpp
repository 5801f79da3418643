#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ring_fixture.h"

namespace {

struct RingFixture : RingOverStorage {
    uint32_t put_run(uint32_t count, uint8_t first) {
        uint32_t stored = 0;
        for (uint32_t i = 0; i < count; ++i) {
            stored += RingPut(&ring, (uint8_t)(first + i)) ? 1 : 0;
        }
        return stored;
    }
};

TEST_F(RingFixture, OneSlotStaysFree) {
    make(1024);
    EXPECT_TRUE(RingIsEmpty(&ring));
    EXPECT_EQ(RingCapacity(&ring), 1024u);
    EXPECT_EQ(put_run(1023, 0), 1023u);
    EXPECT_TRUE(RingIsFull(&ring));
    EXPECT_EQ(RingCount(&ring), 1023u);
    uint8_t *head = ring.Head;
    EXPECT_FALSE(RingPut(&ring, 0x55));
    EXPECT_EQ(ring.Head, head);
    EXPECT_EQ(RingCount(&ring), 1023u);
}

TEST_F(RingFixture, GetFromEmptyChangesNothing) {
    make(8);
    uint8_t b = 0x77;
    EXPECT_FALSE(RingGet(&ring, &b));
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(ring.Tail, ring.Base);
}

TEST_F(RingFixture, CountAfterProducerWrappedAndConsumerNot) {
    make(16);
    EXPECT_EQ(put_run(12, 0), 12u);
    EXPECT_EQ(take(10).size(), 10u); // Tail at 10, Head at 12
    EXPECT_EQ(put_run(9, 12), 9u);   // Head wraps to 5, Tail still at 10
    EXPECT_LT(ring.Head, ring.Tail);
    EXPECT_EQ(RingCount(&ring), 11u);
    EXPECT_EQ(put_run(5, 21), 4u); // 15 held: full
    EXPECT_TRUE(RingIsFull(&ring));
    EXPECT_EQ(RingCount(&ring), 15u);
    std::vector<uint8_t> out = take(100);
    ASSERT_EQ(out.size(), 15u);
    for (uint32_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], (uint8_t)(10 + i)) << i;
    }
    EXPECT_TRUE(RingIsEmpty(&ring));
    EXPECT_EQ(RingCount(&ring), 0u);
}

TEST_F(RingFixture, CountAtEveryHeadAndTailPosition) {
    make(5);
    for (uint32_t tail = 0; tail < 5; ++tail) {
        for (uint32_t head = 0; head < 5; ++head) {
            ring.Tail = ring.Base + tail;
            ring.Head = ring.Base + head;
            uint32_t expected = (head + 5 - tail) % 5;
            EXPECT_EQ(RingCount(&ring), expected) << "tail " << tail << " head " << head;
            EXPECT_EQ(RingIsFull(&ring), expected == 4) << "tail " << tail << " head " << head;
            EXPECT_EQ(RingIsEmpty(&ring), expected == 0);
        }
    }
}

TEST_F(RingFixture, ResetEmptiesWithoutTouchingStorage) {
    make(8);
    put_run(6, 1);
    take(2);
    RingReset(&ring);
    EXPECT_TRUE(RingIsEmpty(&ring));
    EXPECT_EQ(ring.Head, ring.Base);
    EXPECT_EQ(ring.Tail, ring.Base);
    EXPECT_EQ(storage[5], 6); // the bytes stay; only the positions move
}

TEST_F(RingFixture, SingleByteStorageHoldsNothing) {
    make(1);
    EXPECT_TRUE(RingIsFull(&ring));
    EXPECT_FALSE(RingPut(&ring, 1));
    EXPECT_EQ(RingCount(&ring), 0u);
}

TEST(RingWithoutStorage, RefusesBytesAndCountsAsFull) {
    uint8_t dummy = 0;
    USBCOMM_RING ring{};
    RingInit(&ring, &dummy, 0);
    EXPECT_FALSE(RingPut(&ring, 1));
    EXPECT_EQ(dummy, 0);
    EXPECT_EQ(RingFillPercent(&ring), 100u);
}

TEST_F(RingFixture, FillPercentIsIntegerDivisionOfStorage) {
    make(4096);
    EXPECT_EQ(RingFillPercent(&ring), 0u);
    put_run(2047, 0);
    EXPECT_EQ(RingFillPercent(&ring), 49u);
    put_run(1, 0);
    EXPECT_EQ(RingFillPercent(&ring), 50u);
}

TEST_F(RingFixture, FillPercentOfLargeRingDoesNotWrap) {
    // 48 MiB: 32-bit count x 100 would wrap above 42.9 million bytes.
    const uint32_t size = 48u << 20;
    make(size);
    ring.Head = ring.Base + (size - 1); // full, without storing 48 million bytes one by one
    EXPECT_EQ(RingCount(&ring), size - 1);
    EXPECT_EQ(RingFillPercent(&ring), 99u);
    ring.Head = ring.Base + size / 2;
    EXPECT_EQ(RingFillPercent(&ring), 50u);
}

// The block operations against the byte operations on a twin ring: from every start position
// and fill, every length up to past the whole ring, the same bytes in the same places, the same
// count moved and the same positions after.
TEST(RingBlocks, WriteAndReadMatchByteAtATimeAtEveryPosition) {
    const uint32_t size = 7;
    for (uint32_t start = 0; start < size; ++start) {
        for (uint32_t fill = 0; fill < size; ++fill) {
            for (uint32_t length = 0; length <= size + 2; ++length) {
                std::vector<uint8_t> block_storage(size, 0xEE);
                std::vector<uint8_t> byte_storage(size, 0xEE);
                USBCOMM_RING block{};
                USBCOMM_RING bytes{};
                RingInit(&block, block_storage.data(), size);
                RingInit(&bytes, byte_storage.data(), size);
                block.Head = block.Tail = block.Base + start;
                bytes.Head = bytes.Tail = bytes.Base + start;
                uint32_t held = 0;
                for (uint32_t i = 0; i < fill; ++i) {
                    held += RingPut(&block, uint8_t(0x80 + i)) ? 1 : 0;
                    RingPut(&bytes, uint8_t(0x80 + i));
                }
                std::vector<uint8_t> data(length);
                for (uint32_t i = 0; i < length; ++i) {
                    data[i] = uint8_t(i + 1);
                }
                ASSERT_EQ(RingFree(&block), size - 1 - held);
                uint32_t written = RingWrite(&block, data.data(), length);
                uint32_t put = 0;
                while (put < length && RingPut(&bytes, data[put])) {
                    ++put;
                }
                std::string where = "start " + std::to_string(start) + " fill " + std::to_string(fill) +
                                    " length " + std::to_string(length);
                ASSERT_EQ(written, put) << where;
                ASSERT_EQ(block_storage, byte_storage) << where;
                ASSERT_EQ(block.Head - block.Base, bytes.Head - bytes.Base) << where;
                for (uint32_t want = 0; want <= size; ++want) {
                    USBCOMM_RING block_copy = block;
                    USBCOMM_RING bytes_copy = bytes;
                    std::vector<uint8_t> read(size + 1, 0);
                    uint32_t got = RingRead(&block_copy, read.data(), want);
                    std::vector<uint8_t> expected;
                    uint8_t b = 0;
                    while (expected.size() < want && RingGet(&bytes_copy, &b)) {
                        expected.push_back(b);
                    }
                    read.resize(got);
                    ASSERT_EQ(read, expected) << where << " read " << want;
                    ASSERT_EQ(block_copy.Tail - block_copy.Base, bytes_copy.Tail - bytes_copy.Base)
                        << where << " read " << want;
                }
            }
        }
    }
}

TEST(RingBlocks, NothingMovesWithoutStorage) {
    uint8_t dummy = 0x11;
    USBCOMM_RING ring{};
    RingInit(&ring, &dummy, 0);
    const uint8_t data[3] = {1, 2, 3};
    uint8_t out[3] = {0, 0, 0};
    EXPECT_EQ(RingFree(&ring), 0u);
    EXPECT_EQ(RingWrite(&ring, data, 3), 0u);
    EXPECT_EQ(RingRead(&ring, out, 3), 0u);
    EXPECT_EQ(dummy, 0x11);
}

} // namespace
