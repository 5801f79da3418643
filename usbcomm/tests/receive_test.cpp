#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "usbcomm_connect.h"
#include "usbcomm_events.h"
#include "usbcomm_receive.h"
#include "ring_fixture.h"

namespace {

struct ReceiveFixture : RingOverStorage {
    USBCOMM_RX_OUTCOME store(const std::vector<uint8_t> &data, uint8_t event_char = 0) {
        return StoreChunkInRing(&ring, data.data(), (uint32_t)data.size(), event_char);
    }
    USBCOMM_RX_OUTCOME store(const std::string &text, uint8_t event_char = 0) {
        return StoreChunkInRing(&ring, (const uint8_t *)text.data(), (uint32_t)text.size(), event_char);
    }
};

std::vector<uint8_t> pattern(uint32_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = (uint8_t)(first + i);
    }
    return v;
}

TEST_F(ReceiveFixture, ChunkLargerThanFreeRoomStoresWhatFitsAndCountsTheRest) {
    make(1024);
    ASSERT_EQ(store(pattern(1013, 0)).Stored, 1013u); // 10 positions left
    USBCOMM_RX_OUTCOME r = store(pattern(100, 0x40));
    EXPECT_EQ(r.Stored, 10u);
    EXPECT_EQ(r.Dropped, 90u);
    EXPECT_EQ(r.Events, USBCOMM_EV_RXCHAR | USBCOMM_EV_RX80FULL);
    std::vector<uint8_t> out = take();
    ASSERT_EQ(out.size(), 1023u);
    EXPECT_EQ(out[1012], 1012 & 0xFF);
    EXPECT_EQ(out[1013], 0x40); // the first bytes of the chunk got in, in order
    EXPECT_EQ(out[1022], 0x49);
}

TEST_F(ReceiveFixture, ChunkIntoFullRingDropsAllButStillRaisesRxChar) {
    make(16);
    store(pattern(15, 0));
    USBCOMM_RX_OUTCOME r = store(std::string("xCONNECT"), 'x');
    EXPECT_EQ(r.Stored, 0u);
    EXPECT_EQ(r.Dropped, 8u);
    // Dropped bytes are not examined: no flag event, no connect.
    EXPECT_EQ(r.Events, USBCOMM_EV_RXCHAR | USBCOMM_EV_RX80FULL);
    EXPECT_FALSE(r.ConnectSeen);
}

TEST_F(ReceiveFixture, ChunkLargerThanWholeRingAfterWrap) {
    make(64);
    store(pattern(40, 0));
    std::vector<uint8_t> first(40);
    for (auto &b : first) {
        ASSERT_TRUE(RingGet(&ring, &b));
    }
    USBCOMM_RX_OUTCOME r = store(pattern(200, 100)); // Head wraps past End inside this chunk
    EXPECT_EQ(r.Stored, 63u);
    EXPECT_EQ(r.Dropped, 137u);
    EXPECT_EQ(take(), pattern(63, 100));
}

TEST_F(ReceiveFixture, Rx80FullFromEightyPercentOfStorage) {
    make(100);
    EXPECT_EQ(store(pattern(79, 0)).Events, USBCOMM_EV_RXCHAR);
    EXPECT_EQ(store(pattern(1, 0)).Events, USBCOMM_EV_RXCHAR | USBCOMM_EV_RX80FULL);
}

TEST_F(ReceiveFixture, EventCharacter) {
    make(64);
    EXPECT_EQ(store(std::vector<uint8_t>{1, 0, 2}, 0).Events, USBCOMM_EV_RXCHAR); // 0: no event character
    EXPECT_EQ(store(std::vector<uint8_t>{1, 0x7E, 2}, 0x7E).Events, USBCOMM_EV_RXCHAR | USBCOMM_EV_RXFLAG);
    EXPECT_EQ(store(std::vector<uint8_t>{1, 2, 3}, 0x7E).Events, USBCOMM_EV_RXCHAR);
}

TEST_F(ReceiveFixture, ZeroLengthTransferChangesNothing) {
    make(64);
    USBCOMM_RX_OUTCOME r = StoreChunkInRing(&ring, nullptr, 0, 'x');
    EXPECT_EQ(r.Stored, 0u);
    EXPECT_EQ(r.Dropped, 0u);
    EXPECT_EQ(r.Events, 0u);
    EXPECT_FALSE(r.ConnectSeen);
    EXPECT_TRUE(RingIsEmpty(&ring));
}

TEST_F(ReceiveFixture, ConnectKeywordWithinOneTransfer) {
    struct Case {
        const char *chunk;
        bool seen;
    } cases[] = {
        {"CONNECT 115200\r\n", true},
        {"\r\nCONNECT", true},
        {"xxCON", true},    // the last three bytes are the keyword's first three letters
        {"CONVERT", true},  // only three letters are compared
        {"xCO", false},     // fewer than three bytes left from the C
        {"connect", false}, // the comparison is exact
        {"CCON", true},     // a C that does not start the keyword does not hide the next one
        {"COIN", false},
        {"", false},
    };
    for (const Case &c : cases) {
        make(64);
        EXPECT_EQ(store(std::string(c.chunk)).ConnectSeen, c.seen) << c.chunk;
    }
}

TEST_F(ReceiveFixture, KeywordSplitAcrossTransfersIsNotSeen) {
    make(64);
    EXPECT_FALSE(store(std::string("xxCO")).ConnectSeen);
    EXPECT_FALSE(store(std::string("NNECT")).ConnectSeen);
}

TEST_F(ReceiveFixture, KeywordStartingAtLastStoredByteIsSeen) {
    // Only the C has room; the comparison looks at the transfer, not at the ring.
    make(8);
    store(pattern(6, 0));
    USBCOMM_RX_OUTCOME r = store(std::string("CON"));
    EXPECT_EQ(r.Stored, 1u);
    EXPECT_EQ(r.Dropped, 2u);
    EXPECT_TRUE(r.ConnectSeen);
}

TEST_F(ReceiveFixture, OnlyStoredBytesAreScannedForTheEventCharacterAndTheKeyword) {
    make(8);
    store(pattern(4, 0)); // 3 positions left
    USBCOMM_RX_OUTCOME r = store(std::string("abcxCON"), 'x');
    EXPECT_EQ(r.Stored, 3u);
    EXPECT_EQ(r.Events & USBCOMM_EV_RXFLAG, 0u);
    EXPECT_FALSE(r.ConnectSeen);
    r = store(std::string("x")); // full now
    EXPECT_EQ(r.Stored, 0u);
    take();
    r = store(std::string("ab xCCON"), 'x'); // the second C starts the keyword
    EXPECT_EQ(r.Stored, 7u);
    EXPECT_NE(r.Events & USBCOMM_EV_RXFLAG, 0u);
    EXPECT_TRUE(r.ConnectSeen);
}

TEST(ConnectKeyword, ComparesThreeLetters) {
    EXPECT_EQ(ConnectMatchLength, 3u);
    const uint8_t con[] = {'C', 'O', 'N'};
    EXPECT_TRUE(ConnectKeywordAt(con, 3));
    EXPECT_FALSE(ConnectKeywordAt(con, 2));
}

} // namespace
