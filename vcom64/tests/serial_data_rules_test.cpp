// The receive ring, the read and write queues and the time-out rules on their own: no kernel
// stand-in behind them.
#include "rx_ring_fixture.h"

#include "vcomser_queue.h"
#include "vcomser_ring.h"
#include "vcomser_timeouts.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

std::vector<UCHAR> Bytes(size_t count, UCHAR first = 0) {
    std::vector<UCHAR> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<UCHAR> Take(RxRingFixture &r, ULONG need) {
    std::vector<UCHAR> out(need);
    out.resize(VCOMSER_RingTake(&r.ring, out.data(), need));
    return out;
}

TEST(ReceiveRing, BlocksWrapAroundTheEndAndComeOutInOrder) {
    RxRingFixture r(16);
    r.ring.AcceptLimit = 14;
    VCOM_RING_STORE first = VCOMSER_RingStore(&r.ring, Bytes(10).data(), 10);
    EXPECT_EQ(first.Stored, 10u);
    EXPECT_EQ(r.ring.Read, r.storage.data());
    EXPECT_EQ(Take(r, 8), Bytes(8));
    // 2 left at offset 8; 10 more run past the end of the storage and continue at its start.
    VCOM_RING_STORE second = VCOMSER_RingStore(&r.ring, Bytes(10, 10).data(), 10);
    EXPECT_EQ(second.FillBefore, 2);
    EXPECT_EQ(second.Stored, 10u);
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 12u);
    EXPECT_EQ(r.ring.Write, r.storage.data() + 4);
    EXPECT_EQ(Take(r, 100), Bytes(12, 8));
    // Taking the last byte puts both positions back at the start.
    EXPECT_EQ(r.ring.Empty, 1);
    EXPECT_EQ(r.ring.Read, r.storage.data());
    EXPECT_EQ(r.ring.Write, r.storage.data());
}

TEST(ReceiveRing, ABlockThatFillsAnEmptyRingExactlyIsKeptWhole) {
    RxRingFixture r(16);
    r.ring.AcceptLimit = 16;
    VCOM_RING_STORE store = VCOMSER_RingStore(&r.ring, Bytes(16).data(), 16);
    EXPECT_EQ(store.Stored, 16u);
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 16u);
    EXPECT_EQ(Take(r, 5), Bytes(5));
    // The write position stood past the end: the next block starts at the storage's start.
    EXPECT_EQ(VCOMSER_RingStore(&r.ring, Bytes(4, 16).data(), 4).Stored, 4u);
    EXPECT_EQ(Take(r, 100), Bytes(15, 5));
}

TEST(ReceiveRing, ABlockThatDoesNotFitIsNotStoredAtAll) {
    RxRingFixture r(16);
    r.ring.AcceptLimit = 16; // no accept limit in the way
    ASSERT_EQ(VCOMSER_RingStore(&r.ring, Bytes(10).data(), 10).Stored, 10u);
    // 6 free, but one byte always stays free: 6 bytes do not fit, 5 would.
    VCOM_RING_STORE store = VCOMSER_RingStore(&r.ring, Bytes(6, 50).data(), 6);
    EXPECT_TRUE(store.Overrun);
    EXPECT_EQ(store.Stored, 0u);
    EXPECT_EQ(store.NotFitting, 1u);
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 10u);
    EXPECT_EQ(VCOMSER_RingStore(&r.ring, Bytes(5, 50).data(), 5).Stored, 5u);
    // Larger than the whole ring: an overrun, but no count of bytes that did not fit.
    RxRingFixture empty(16);
    VCOM_RING_STORE huge = VCOMSER_RingStore(&empty.ring, Bytes(17).data(), 17);
    EXPECT_TRUE(huge.Overrun);
    EXPECT_EQ(huge.NotFitting, 0u);
    EXPECT_EQ(empty.ring.Empty, 1);
}

TEST(ReceiveRing, AboveTheAcceptLimitBlocksAreRefusedUnseen) {
    RxRingFixture r(16);
    r.ring.AcceptLimit = 9;
    r.ring.HighWater = 8;
    const ULONG mask = SERIAL_EV_RXFLAG;
    const UCHAR flag = 0x85;
    VCOM_RING_STORE at = VCOMSER_RingStore(&r.ring, Bytes(9).data(), 9);
    EXPECT_FALSE(at.Refused);
    EXPECT_EQ(VCOMSER_ReceiveEvents(&r.ring, &at, Bytes(9).data(), 9, mask, flag),
              SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL);
    // At the limit the next block still goes in; above it nothing does.
    ASSERT_EQ(VCOMSER_RingStore(&r.ring, Bytes(1).data(), 1).Stored, 1u);
    const std::vector<UCHAR> flagged = {0x85};
    VCOM_RING_STORE refused = VCOMSER_RingStore(&r.ring, flagged.data(), 1);
    EXPECT_TRUE(refused.Refused);
    EXPECT_EQ(refused.Stored, 0u);
    EXPECT_EQ(VCOMSER_ReceiveEvents(&r.ring, &refused, flagged.data(), 1, mask, flag), 0);
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 10u);
}

TEST(ReceiveRing, EventCharacterIsFoundInTheBlockAndInTheWaitingBytes) {
    RxRingFixture r(16);
    r.ring.HighWater = 12;
    r.ring.AcceptLimit = 14;
    const ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
    const std::vector<UCHAR> block = {0x01, 0x85, 0x02};
    VCOM_RING_STORE store = VCOMSER_RingStore(&r.ring, block.data(), 3);
    EXPECT_EQ(VCOMSER_ReceiveEvents(&r.ring, &store, block.data(), 3, mask, 0x85),
              SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG);
    EXPECT_TRUE(VCOMSER_RingContains(&r.ring, 0x85));
    r.fill(14, {0x10, 0x11, 0x85, 0x12}); // wrapped
    EXPECT_TRUE(VCOMSER_RingContains(&r.ring, 0x85));
    EXPECT_FALSE(VCOMSER_RingContains(&r.ring, 0x13));
    EXPECT_EQ(VCOMSER_ReceiveEvents(&r.ring, &store, block.data(), 3, mask, 0), SERIAL_EV_RXCHAR)
        << "no event character";
}

TEST(ReceiveRing, OverrunMarkReplacesTheLastByteInTheRing) {
    RxRingFixture r(16);
    r.fill(14, {1, 2, 3}); // the last byte sits at the storage's start
    VCOMSER_RingMarkOverrun(&r.ring, 0xEE);
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 3u);
    EXPECT_EQ(Take(r, 3), (std::vector<UCHAR>{1, 2, 0xEE}));
    VCOMSER_RingMarkOverrun(&r.ring, 0xEE); // empty: nothing to mark
    EXPECT_EQ(r.ring.Empty, 1);
}

struct ReadWaitCase {
    const char *name;
    UCHAR mode;
    SERIAL_TIMEOUTS timeouts;
    ULONG length;
    ULONG copied;
    VCOM_READ_WAIT_KIND kind;
    ULONGLONG timeout_ms;
    ULONGLONG total_ms;
    ULONG interval_ms;
    UCHAR interval_armed;
    UCHAR first_byte_wait;
};

class ReadWaitPlan : public ::testing::TestWithParam<ReadWaitCase> {};

TEST_P(ReadWaitPlan, FollowsTheMode) {
    const ReadWaitCase &c = GetParam();
    VCOM_READ_WAIT_PLAN plan = VCOMSER_PlanReadWait(c.mode, &c.timeouts, c.length, c.copied);
    EXPECT_EQ(plan.Kind, c.kind);
    EXPECT_EQ(plan.TimeoutMs, c.timeout_ms);
    EXPECT_EQ(plan.TotalMs, c.total_ms);
    EXPECT_EQ(plan.IntervalMs, c.interval_ms);
    EXPECT_EQ(plan.IntervalArmed, c.interval_armed);
    EXPECT_EQ(plan.FirstByteWait, c.first_byte_wait);
}

constexpr ULONG kMax = 0xFFFFFFFF;

// A total time-out counts the whole requested length, bytes copied at once included, and is
// never cut short by 32-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReadWaitPlan,
    ::testing::Values(
        ReadWaitCase{"never_set", 0, {}, 10, 0, VcomReadWaitUntilSatisfied, 0, 0, 0, 0, 0},
        ReadWaitCase{"total_only", 3, {0, 10, 100, 0, 0}, 20, 0, VcomReadWaitTimer, 300, 0, 0, 0, 0},
        ReadWaitCase{"total_counts_bytes_copied_at_once",
                     3,
                     {0, 10, 100, 0, 0},
                     100,
                     90,
                     VcomReadWaitTimer,
                     1100,
                     0,
                     0,
                     0,
                     0},
        ReadWaitCase{"total_beyond_32_bits",
                     3,
                     {0, 0x10000000, 1000, 0, 0},
                     16,
                     0,
                     VcomReadWaitTimer,
                     0x100000000ULL + 1000,
                     0,
                     0,
                     0,
                     0},
        ReadWaitCase{"largest_total",
                     8,
                     {kMax, kMax - 1, kMax - 1, 0, 0},
                     kMax,
                     0,
                     VcomReadWaitTimer,
                     0xFFFFFFFEULL * 0xFFFFFFFFULL + 0xFFFFFFFEULL,
                     0,
                     0,
                     0,
                     0},
        ReadWaitCase{"return_at_once", 4, {kMax, 0, 0, 0, 0}, 10, 0, VcomReadCompleteNow, 0, 0, 0, 0, 0},
        ReadWaitCase{
            "first_byte_nothing_yet", 5, {kMax, kMax, 100, 0, 0}, 10, 0, VcomReadWaitTimer, 100, 0, 0, 0, 1},
        ReadWaitCase{"first_byte_already_copied",
                     5,
                     {kMax, kMax, 100, 0, 0},
                     10,
                     3,
                     VcomReadCompleteNow,
                     0,
                     0,
                     0,
                     0,
                     0},
        ReadWaitCase{"interval_only", 9, {50, 0, 0, 0, 0}, 20, 5, VcomReadWaitInterval, 0, 0, 50, 0, 0},
        ReadWaitCase{"interval_and_total_nothing_yet",
                     17,
                     {50, 10, 100, 0, 0},
                     10,
                     0,
                     VcomReadWaitTimer,
                     200,
                     200,
                     50,
                     1,
                     0},
        ReadWaitCase{"interval_and_total_some_copied",
                     17,
                     {50, 10, 100, 0, 0},
                     10,
                     4,
                     VcomReadWaitTimer,
                     50,
                     200,
                     50,
                     1,
                     0},
        ReadWaitCase{"total_shorter_than_interval",
                     17,
                     {500, 1, 20, 0, 0},
                     10,
                     4,
                     VcomReadWaitTimer,
                     30,
                     30,
                     500,
                     1,
                     0}),
    [](const ::testing::TestParamInfo<ReadWaitCase> &info) { return std::string(info.param.name); });

TEST(TimeoutRules, IntervalUsabilityWriteTotalAndBatchLimit) {
    EXPECT_FALSE(VCOMSER_IntervalUsable(0));
    EXPECT_FALSE(VCOMSER_IntervalUsable(kMax));
    EXPECT_TRUE(VCOMSER_IntervalUsable(50));
    SERIAL_TIMEOUTS t{0, 0, 0, 10, 100};
    EXPECT_EQ(VCOMSER_WriteTimeoutMs(&t, 50), 600u);
    EXPECT_EQ(VCOMSER_WriteTimeoutMs(&t, 0), 100u);
    SERIAL_TIMEOUTS wide{0, 0, 0, 0x10000000, 1000};
    EXPECT_EQ(VCOMSER_WriteTimeoutMs(&wide, 16), 0x100000000ULL + 1000);
    for (auto [reads, limit] : std::vector<std::pair<LONG, LONG>>{
             {0, 3}, {50, 3}, {51, 3}, {53, 3}, {54, 4}, {100, 50}, {101, 50}, {400, 200}})
        EXPECT_EQ(VCOMSER_ReadBatchLimit(reads), limit) << reads;
}

TEST(NodeQueue, KeepsOrderFindsRequestsAndCountsPendingBytes) {
    TRANSFER_NODE a{}, b{}, c{}, head{};
    IRP ra{}, rc{};
    a.Irp = &ra;
    a.Length = 100;
    b.Length = 7; // a node without a request (a buffer-fill read)
    c.Irp = &rc;
    c.Length = 100;
    c.Count = 40; // partly sent
    PTRANSFER_NODE queue = NULL;
    EXPECT_TRUE(VCOMSER_QueueAppend(&queue, &a));
    EXPECT_FALSE(VCOMSER_QueueAppend(&queue, &b));
    EXPECT_FALSE(VCOMSER_QueueAppend(&queue, &c));
    VCOMSER_QueuePush(&queue, &head);
    EXPECT_EQ(VCOMSER_QueuedWriteBytes(queue), 100u + 7u + 40u);

    EXPECT_EQ(VCOMSER_QueueFindRequest(queue, NULL), &a);
    a.Aborted = 1; // purge-marked: no longer the oldest reader, still found by its request
    EXPECT_EQ(VCOMSER_QueueFindRequest(queue, NULL), &c);
    EXPECT_EQ(VCOMSER_QueueFindRequest(queue, &ra), &a);

    EXPECT_TRUE(VCOMSER_QueueUnlink(&queue, &b));
    EXPECT_FALSE(VCOMSER_QueueUnlink(&queue, &b));
    EXPECT_EQ(VCOMSER_QueuePop(&queue), &head);
    EXPECT_EQ(VCOMSER_QueuePop(&queue), &a);
    EXPECT_EQ(VCOMSER_QueuePop(&queue), &c);
    EXPECT_EQ(VCOMSER_QueuePop(&queue), nullptr);
}

} // namespace
