// The read time-out rules and the write send time-out, without the framework.
#include <gtest/gtest.h>

#include "usbcomm_read_timeouts.h"

namespace {

constexpr uint32_t M = USBCOMM_MAXULONG;
constexpr int64_t kNow = 1000000;
constexpr int64_t ms(int64_t n) {
    return n * USBCOMM_UNITS_PER_MS;
}

struct EndsCase {
    USBCOMM_READ_TIMEOUTS timeouts;
    uint32_t copied;
    bool ends;
};

TEST(ReadTimeouts, WhichReadsEndWithTheirFirstBytes) {
    const EndsCase cases[] = {
        {{M, 0, 0}, 1, true},   {{M, 0, 0}, 0, true}, // at once, also empty
        {{M, M, 500}, 3, true}, {{M, M, 500}, 0, false}, {{M, M, M - 1}, 1, true},
        {{M, M, M}, 1, false},  {{M, M, 0}, 1, false},   {{M, 1, 0}, 1, false},
        {{M, 0, 10}, 1, false}, {{50, 0, 0}, 1, false},  {{0, 0, 0}, 9, false},
    };
    for (const EndsCase &c : cases) {
        EXPECT_EQ(ReadEndsWithFirstBytes(&c.timeouts, c.copied), c.ends)
            << c.timeouts.Interval << "/" << c.timeouts.Multiplier << "/" << c.timeouts.Constant << " copied "
            << c.copied;
    }
}

struct DeadlineCase {
    USBCOMM_READ_TIMEOUTS timeouts;
    uint32_t length, copied;
    int64_t interval, total; // USBCOMM_NEVER or the offset from now
};

TEST(ReadTimeouts, DeadlinesFromNow) {
    const int64_t N = USBCOMM_NEVER;
    const DeadlineCase cases[] = {
        {{0, 0, 0}, 10, 4, N, N},                              // no time-outs at all
        {{M, 0, 0}, 10, 0, N, N},                              // waits for the first byte without a deadline
        {{M, M, 500}, 10, 0, N, ms(500)},                      // the constant alone, whatever the length
        {{0, 0, 1000}, 100, 20, N, ms(1000)},                  // total constant
        {{0, 10, 5}, 100, 0, N, ms(1005)},                     // length x multiplier + constant
        {{50, 0, 0}, 10, 0, N, N},                             // the interval starts after the first byte
        {{50, 0, 0}, 10, 1, ms(50), N},                        //
        {{50, 2, 0}, 10, 3, ms(50), ms(20)},                   //
        {{0, 0x80000000u, 0}, 2, 0, N, ms(0x100000000ll)},     // the product does not wrap to 0
        {{0, 0x80000000u, 7}, 3, 0, N, ms(0x180000007ll)},     // nor past 32 bits, the constant added
        {{0, 0x10000000u, 1000}, 16, 0, N, ms(0x1000003E8ll)}, // not 1000 ms
        {{0, M - 1, M - 1}, M, 0, N, N},                       // beyond the clock: no deadline, no overflow
    };
    for (const DeadlineCase &c : cases) {
        USBCOMM_READ_DEADLINES d = ComputeReadDeadlines(&c.timeouts, c.length, c.copied, kNow);
        EXPECT_EQ(d.Interval, c.interval == N ? N : kNow + c.interval) << c.timeouts.Interval;
        EXPECT_EQ(d.Total, c.total == N ? N : kNow + c.total) << c.timeouts.Constant;
    }
}

TEST(ReadTimeouts, ADeadlinePassesOnlyAfterItsTime) {
    USBCOMM_READ_DEADLINES d = {kNow + ms(50), USBCOMM_NEVER};
    EXPECT_FALSE(ReadDeadlinePassed(&d, kNow));
    EXPECT_FALSE(ReadDeadlinePassed(&d, kNow + ms(50)));
    EXPECT_TRUE(ReadDeadlinePassed(&d, kNow + ms(50) + 1));
    USBCOMM_READ_DEADLINES never = {USBCOMM_NEVER, USBCOMM_NEVER};
    EXPECT_FALSE(ReadDeadlinePassed(&never, INT64_MAX - 1));
    USBCOMM_READ_DEADLINES total = {USBCOMM_NEVER, kNow};
    EXPECT_TRUE(ReadDeadlinePassed(&total, kNow + 1));
}

TEST(ReadTimeouts, WriteSendTimeoutIsMultiplierTimesLengthPlusConstantWrapping) {
    EXPECT_EQ(WriteSendTimeoutMs(0, 0, 100), 0u);
    EXPECT_EQ(WriteSendTimeoutMs(0, 1000, 100), 1000u);
    EXPECT_EQ(WriteSendTimeoutMs(2, 10, 100), 210u);
    EXPECT_EQ(WriteSendTimeoutMs(0x80000000u, 0, 2), 0u);
}

} // namespace
