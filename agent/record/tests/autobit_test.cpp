#include "partition_backends.h"

#include "agent_fixture.h"

#include "autobit.h"
#include "record_layout.h"
#include "run_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

using namespace record_layout;

constexpr const char *kErased = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF";

uint32_t bits(std::initializer_list<int> ids) {
    uint32_t v = 0;
    for (int id : ids)
        v |= 1u << id;
    return v;
}

class RecordTest : public ::testing::TestWithParam<BenchKind> {
  protected:
    void SetUp() override {
        bench = make_partition_bench(GetParam());
        autobit_reset_process_state();
        recv_bits = 0;
        pass_bits = 0;
    }
    void TearDown() override { bench.reset(); }

    std::string record() { return hex(bench->peek(kRecordOffset, kRecordSize)); }
    uint8_t flag() { return bench->peek(kFirstRunFlagOffset, 1).at(0); }
    // A handset initialised on an earlier start, with an erased record.
    void initialised_handset() {
        bench->make_partition(0x00);
        bench->poke(kFirstRunFlagOffset, {kFirstRunFlagSet});
        bench->poke(kRecordOffset, Bytes(kRecordSize, 0xFF));
    }
    void run(uint32_t received, uint32_t passed) {
        recv_bits = received;
        pass_bits = passed;
        autobit_update();
    }

    std::unique_ptr<PartitionBench> bench;
};

TEST_P(RecordTest, FirstStartSetsTheFlagAndErasesTheRecordOnly) {
    bench->make_partition(0x00);
    autobit_first_init();
    EXPECT_EQ(flag(), 0xAA);
    EXPECT_EQ(record(), kErased);
    // Nothing around the two places is touched.
    EXPECT_EQ(hex(bench->peek(kRecordOffset - 2, 2)), "00 00");
    EXPECT_EQ(hex(bench->peek(kRecordOffset + kRecordSize, 2)), "00 00");
    EXPECT_EQ(hex(bench->peek(kFirstRunFlagOffset - 1, 1)), "00");
    EXPECT_EQ(hex(bench->peek(kFirstRunFlagOffset + 1, 1)), "00");
    EXPECT_TRUE(bench->log_contains("first_flag = 0x0\n"));
    EXPECT_TRUE(bench->log_contains("first_flag = 0xaa\n"));
}

TEST_P(RecordTest, LaterStartsKeepTheRecord) {
    bench->make_partition(0x00);
    autobit_first_init();
    run(bits({1}), bits({1}));
    const std::string after_first_run = record();

    autobit_reset_process_state(); // the next boot
    recv_bits = pass_bits = 0;
    autobit_first_init();
    EXPECT_EQ(record(), after_first_run);
    EXPECT_EQ(flag(), 0xAA);
    EXPECT_EQ(bench->log_count("set all autobit to 1\n"), 1u);
}

TEST_P(RecordTest, RecordsAfterOneRun) {
    struct Case {
        const char *what;
        uint32_t received;
        uint32_t passed;
        const char *expected;
    };
    const Case cases[] = {
        // Fail bit 1 and tested bit 1 cleared; the other supported tests have not passed: verdict 7.
        {"backlight passed", bits({1}), bits({1}),
         "FF FF FF FF 7F FF FF FD FF FF FF FF FF FF FF FD FF FF FF FF"},
        // Tested but failed: only the tested bit is cleared.
        {"backlight failed", bits({1}), 0, "FF FF FF FF 7F FF FF FF FF FF FF FF FF FF FF FD FF FF FF FF"},
        // Fail 16 cleared; fail 17 and 39 stay set; tested 16, 17 and 39 cleared.
        {"one camera passed", bits({0x10, 0x11}), bits({0x10}),
         "FF FF FF FF 7F FE FF FF FF FF FF 7F FF FC FF FF FF FF FF FF"},
        {"both cameras passed", bits({0x10, 0x11}), bits({0x10, 0x11}),
         "FF FF FF 7F 7F FC FF FF FF FF FF 7F FF FC FF FF FF FF FF FF"},
        // A single camera says nothing about the pair.
        {"camera 0 alone", bits({0x10}), bits({0x10}),
         "FF FF FF FF 7F FE FF FF FF FF FF FF FF FE FF FF FF FF FF FF"},
        // The proximity result is copied to bits 33 and 34 of both maps.
        {"proximity passed", bits({0x17}), bits({0x17}),
         "FF FF FF F9 7F 7F FF FF FF FF FF F9 FF 7F FF FF FF FF FF FF"},
        {"proximity failed", bits({0x17}), 0, "FF FF FF FF 7F FF FF FF FF FF FF F9 FF 7F FF FF FF FF FF FF"},
        // The placeholders and the bits above 27 never reach the record.
        {"placeholders", bits({0x0D, 0x12, 0x13, 28, 31}), bits({0x0D, 0x12, 0x13, 28, 31}),
         "FF FF FF FF 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
        // Passed bits of tests that were not received change nothing.
        {"pass without frame", 0, bits({1, 2}),
         "FF FF FF FF 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        initialised_handset();
        run(c.received, c.passed);
        EXPECT_EQ(record(), c.expected);
    }
}

TEST_P(RecordTest, ResultsAccumulateAcrossRunsAndReservedBytesSurvive) {
    initialised_handset();
    bench->poke(kRecordOffset + kReservedStart, {0x12, 0x34, 0x56, 0x78});
    run(bits({1, 6}), bits({1, 6}));

    // Next boot: test 6 fails this time, test 1 is not run; its earlier pass stays.
    autobit_reset_process_state();
    autobit_first_init();
    run(bits({6}), 0);
    EXPECT_EQ(record(), "FF FF FF FF 7F FF FF FD FF FF FF FF FF FF FF BD 12 34 56 78");
}

TEST_P(RecordTest, PlaceholderBitsKeepWhatTheyHeld) {
    initialised_handset();
    // Bits 13, 18 and 19 cleared in both maps by something else: the update leaves them so.
    Bytes r(kRecordSize, 0xFF);
    for (size_t map : {kFailMapStart, kTestedMapStart})
        for (int bit : {13, 18, 19})
            set_map_bit(r.data(), map, bit, false);
    bench->poke(kRecordOffset, r);
    run(bits({0x0D, 0x12, 0x13, 2}), 0);
    EXPECT_EQ(record(), "FF FF FF FF 7F F3 DF FF FF FF FF FF FF F3 DF FB FF FF FF FF");
}

TEST_P(RecordTest, VerdictCountsOnlySupportedTests) {
    const uint32_t all_but_fm = kStorableBits & ~bits({0x0F});
    struct Case {
        const char *property;
        const char *value;
        uint32_t passed;
        uint8_t verdict;
    };
    const Case cases[] = {
        {nullptr, nullptr, kStorableBits, kVerdictAllPassed},
        {nullptr, nullptr, all_but_fm, kVerdictNotAllPassed},
        {"ro.device.support.fm", "false", all_but_fm, kVerdictAllPassed},
        {"ro.device.support.fm", "FALSE", all_but_fm, kVerdictNotAllPassed}, // only the exact text counts
        {"ro.device.support.fm", "true", all_but_fm, kVerdictNotAllPassed},
        {"ro.device.support.lightsensor", "false", kStorableBits & ~bits({0x17}), kVerdictAllPassed},
        {"ro.device.support.Proximity", "false", kStorableBits & ~bits({0x17}), kVerdictAllPassed},
        {"ro.device.support.camera", "false", kStorableBits & ~bits({0x11}),
         kVerdictNotAllPassed}, // 0x11 counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.property ? std::string(c.property) + "=" + c.value : std::string("no property"));
        bench.reset();
        bench = make_partition_bench(GetParam()); // fresh properties
        initialised_handset();
        if (c.property != nullptr)
            bench->set_property(c.property, c.value);
        run(kStorableBits, c.passed);
        Bytes r = bench->peek(kRecordOffset, kRecordSize);
        EXPECT_EQ(verdict_nibble(r.data()), c.verdict);
        EXPECT_EQ(r[kVerdictByte] & 0x0F, 0x00); // fail bits 24 to 27: all passed here
    }
}

TEST_P(RecordTest, SupportSetFollowsTheProperties) {
    bench->set_property("ro.device.support.fm", "false");
    bench->set_property("ro.device.support.version", "false");
    bench->set_property("ro.device.support.wifi", "0");
    EXPECT_EQ(autobit_support_bits(), 0x0FFF7FFEu);
    initialised_handset();
    run(bits({1}), bits({1}));
    EXPECT_TRUE(bench->log_contains("support_bit=fff7ffe\n"));
    EXPECT_TRUE(bench->log_contains("sub_cmd = 1  suc"));
    EXPECT_TRUE(bench->log_contains("autobit write done\n"));
}

TEST_P(RecordTest, EachUpdateWritesOncePausesAndVerifies) {
    initialised_handset();
    run(bits({1}), bits({1}));
    EXPECT_EQ(bench->slept_ms(), 200); // written and read back at the first try
    EXPECT_FALSE(bench->log_contains("count_w="));
    run(bits({1, 3}), bits({1}));
    EXPECT_EQ(bench->slept_ms(), 400);
    // A line of its own per received test and update.
    EXPECT_EQ(bench->log_count("sub_num = 3  fail"), 1u);
    EXPECT_EQ(bench->log_count("sub_cmd = 1  suc"), 2u);
}

TEST_P(RecordTest, UnopenablePartitionOnlyLogs) {
    bench->remove_partition();
    autobit_first_init();
    EXPECT_TRUE(bench->log_contains("Check first_flag Fail when open file\n"));
    for (int i = 0; i < 3; ++i)
        run(bits({1}), bits({1}));
    EXPECT_EQ(bench->log_count("saving bit fail when open file\n"), 3u);
    EXPECT_FALSE(bench->log_contains("autobit write done"));
    EXPECT_EQ(bench->slept_ms(), 0);
}

TEST_P(RecordTest, PartitionEndingBeforeTheRecordIsNeverGrown) {
    bench->make_partition(0x00, 1 << 20);
    autobit_first_init();
    EXPECT_TRUE(bench->log_contains("read firstbit fail\n"));
    run(bits({1}), bits({1}));
    EXPECT_TRUE(bench->log_contains("read autobit fail\n"));
    EXPECT_EQ(bench->partition_size(), 1u << 20);
    EXPECT_EQ(bench->slept_ms(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordTest, ::testing::Values(BenchKind::fake, BenchKind::host_image),
                         [](const ::testing::TestParamInfo<BenchKind> &info) {
                             return info.param == BenchKind::fake ? std::string("Fake")
                                                                  : std::string("HostImage");
                         });

} // namespace

namespace {

// A partition whose writes can be lost or cut short, to see what the record does when storage misbehaves.
class UnreliablePartition : public hs::fake::Node {
  public:
    int writes_to_lose = 0;    // writes that report success but never land
    bool short_writes = false; // every write stores and reports only half of what was asked
    int writes_until_cut = -1; // the power goes after this many writes: every later one fails (-1: never)
    ssize_t write(uint64_t &pos, const void *buf, size_t count) override {
        if (writes_until_cut == 0) {
            errno = EIO;
            return -1;
        }
        if (writes_until_cut > 0)
            --writes_until_cut;
        if (writes_to_lose > 0) {
            --writes_to_lose;
            pos += count;
            return static_cast<ssize_t>(count);
        }
        if (short_writes)
            return Node::write(pos, buf, count / 2);
        return Node::write(pos, buf, count);
    }
};

class UnreliableRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hs::set_backend(&fake);
        autobit_reset_process_state();
        recv_bits = bits({1});
        pass_bits = bits({1});
        partition = std::make_shared<UnreliablePartition>();
        partition->data.assign(kPartitionSize, 0x00);
        partition->data[kFirstRunFlagOffset] = kFirstRunFlagSet;
        std::fill_n(partition->data.begin() + kRecordOffset, kRecordSize, 0xFF);
        fake.add_node(kPartition, partition);
    }
    void TearDown() override { hs::set_backend(nullptr); }
    std::string record() {
        return hex(Bytes(partition->data.begin() + kRecordOffset,
                         partition->data.begin() + kRecordOffset + static_cast<long long>(kRecordSize)));
    }
    hs::fake::FakePlatform fake;
    std::shared_ptr<UnreliablePartition> partition;
};

constexpr const char *kBacklightPassed = "FF FF FF FF 7F FF FF FD FF FF FF FF FF FF FF FD FF FF FF FF";

TEST_F(UnreliableRecordTest, LostWriteIsFoundOnReadBackAndRewritten) {
    // The lost write changes only bytes past the first four; the read-back compares the whole record.
    partition->writes_to_lose = 1;
    autobit_update();
    EXPECT_EQ(record(), kBacklightPassed);
    EXPECT_TRUE(fake.log_contains("autobit write done\n")); // the storage claimed success
    EXPECT_EQ(fake.log_count("count_w="), 1u);
    EXPECT_TRUE(fake.log_contains("count_w=4\n"));
    EXPECT_EQ(fake.now_ms(), 400);
}

TEST_F(UnreliableRecordTest, StorageThatNeverTakesTheRecordIsTriedFourTimes) {
    partition->writes_to_lose = 100;
    autobit_update();
    EXPECT_EQ(record(), kErased);
    for (const char *line : {"count_w=4\n", "count_w=3\n", "count_w=2\n", "count_w=1\n"})
        EXPECT_EQ(fake.log_count(line), 1u) << line;
    EXPECT_EQ(fake.log_count("count_w="), 4u);
    EXPECT_EQ(fake.now_ms(), 1000);
}

TEST_F(UnreliableRecordTest, ShortWritesAreNotReportedAsDone) {
    partition->short_writes = true;
    autobit_update();
    EXPECT_FALSE(fake.log_contains("autobit write done"));
    EXPECT_EQ(fake.log_count("count_w="), 4u);
}

// A fresh handset whose old partition holds zeros (every test "passed") must never come out flagged with that
// record: the record is erased and synced before the flag is written.
TEST_F(UnreliableRecordTest, PowerCutBetweenTheTwoFirstStartWritesLeavesTheHandsetUnflaggedAndErased) {
    partition->data[kFirstRunFlagOffset] = 0x00;
    std::fill_n(partition->data.begin() + kRecordOffset, kRecordSize, 0x00);
    partition->writes_until_cut = 1;
    autobit_first_init();
    EXPECT_EQ(record(), kErased);
    EXPECT_EQ(partition->data[kFirstRunFlagOffset], 0x00);
    EXPECT_TRUE(fake.log_contains("write first flag fail\n"));

    // The next start finds the handset fresh still and finishes the job.
    partition->writes_until_cut = -1;
    autobit_reset_process_state();
    std::fill_n(partition->data.begin() + kRecordOffset, kRecordSize, 0x00);
    autobit_first_init();
    EXPECT_EQ(record(), kErased);
    EXPECT_EQ(partition->data[kFirstRunFlagOffset], kFirstRunFlagSet);
}

TEST_F(UnreliableRecordTest, RecordThatCannotBeErasedLeavesTheFlagUnwritten) {
    partition->data[kFirstRunFlagOffset] = 0x00;
    std::fill_n(partition->data.begin() + kRecordOffset, kRecordSize, 0x00);
    for (bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "write fails" : "write short");
        partition->writes_until_cut = cut ? 0 : -1;
        partition->short_writes = !cut;
        autobit_first_init();
        EXPECT_EQ(partition->data[kFirstRunFlagOffset], 0x00);
        EXPECT_TRUE(fake.log_contains("set all autobit to 1\n"));
        EXPECT_TRUE(fake.log_contains("read autobit fail\n"));
        EXPECT_FALSE(fake.log_contains("first_flag = 0xaa\n"));
    }
}

} // namespace
