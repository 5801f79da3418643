#include "agent_fixture.h"

#include "parcel.h"

#include <cstring>

namespace {

class ParcelTest : public AgentTest {
  protected:
    Parcel *p = nullptr;
    void SetUp() override {
        AgentTest::SetUp();
        p = parcel_create();
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        parcel_destroy(p);
        AgentTest::TearDown();
    }
    Bytes frame() {
        uint8_t *buf = nullptr;
        int n = parcel_get_buf(p, &buf);
        return Bytes(buf, buf + n);
    }
    // Every successful operation leaves the record and the frame agreeing.
    void expect_consistent() {
        Bytes f = frame();
        ASSERT_EQ(f.size(), p->len + 2u);
        EXPECT_EQ(f.front(), 0x7E);
        EXPECT_EQ(f.back(), 0x7E);
        EXPECT_EQ(f[5] | (f[6] << 8), p->len);
        EXPECT_EQ(f[7], p->main_cmd);
        EXPECT_EQ(f[8], p->sub_cmd);
        if (p->len > 8) {
            EXPECT_EQ(std::memcmp(p->content, f.data() + 9, p->len - 8u), 0);
        }
    }
};

TEST_F(ParcelTest, NewParcelIsTheEmptyFrame) {
    EXPECT_EQ(hex(frame()), "7E 00 00 00 00 08 00 00 00 7E");
    EXPECT_EQ(p->content, nullptr);
    expect_consistent();
}

TEST_F(ParcelTest, ContentBuildsTheReplyFrameAndReplacesTheOldPayload) {
    parcel_set_main_cmd(p, 0x46);
    parcel_set_sub_cmd(p, 0x09);
    const uint8_t first[] = {0x06, 0, 0, 0};
    ASSERT_EQ(parcel_set_content(p, first, 4), 0);
    EXPECT_EQ(hex(frame()), "7E 00 00 00 00 0C 00 46 09 06 00 00 00 7E");
    uint8_t *buf = nullptr;
    EXPECT_EQ(parcel_get_buf(p, &buf), 14);

    const uint8_t second[] = {0x02, 0, 0, 0};
    ASSERT_EQ(parcel_set_content(p, second, 4), 0);
    EXPECT_EQ(hex(frame()), "7E 00 00 00 00 0C 00 46 09 02 00 00 00 7E");
    expect_consistent();

    ASSERT_EQ(parcel_set_content(p, nullptr, 0), 0);
    EXPECT_EQ(hex(frame()), "7E 00 00 00 00 08 00 46 09 7E");
    expect_consistent();
}

TEST_F(ParcelTest, LargestPayloadFitsAndOneMoreIsRefused) {
    Bytes big(65527, 0x7E);
    ASSERT_EQ(parcel_set_content(p, big.data(), big.size()), 0);
    EXPECT_EQ(p->len, 65535);
    expect_consistent();
    Bytes too_big(65528, 0x11);
    EXPECT_EQ(parcel_set_content(p, too_big.data(), too_big.size()), 4);
    EXPECT_EQ(p->len, 65535); // unchanged
}

TEST_F(ParcelTest, ParsesTheFirstFrameAfterNoise) {
    const Bytes in = {0x31, 0x32, 0x7E, 0, 0, 0, 0, 0x08, 0x00, 0x46, 0x01, 0x7E};
    ASSERT_EQ(parcel_set_buf(p, in.data(), in.size()), 0);
    EXPECT_EQ(p->main_cmd, 0x46);
    EXPECT_EQ(p->sub_cmd, 0x01);
    EXPECT_EQ(p->len, 8);
    EXPECT_EQ(p->content, nullptr);
    EXPECT_EQ(hex(frame()), "7E 00 00 00 00 08 00 46 01 7E");
}

TEST_F(ParcelTest, PayloadMayHoldTheMarkerAndSecondFrameIsIgnored) {
    Bytes in = make_frame(0x46, 0x07, {0x7E, 0x7E, 0x01});
    Bytes second = make_frame(0x46, 0x08);
    in.insert(in.end(), second.begin(), second.end());
    ASSERT_EQ(parcel_set_buf(p, in.data(), in.size()), 0);
    EXPECT_EQ(p->sub_cmd, 0x07);
    EXPECT_EQ(hex(Bytes(p->content, p->content + 3)), "7E 7E 01");
    expect_consistent();
}

struct BadFrame {
    const char *name;
    Bytes bytes;
    int status;
    const char *log;
};

TEST_F(ParcelTest, MalformedInputIsRefusedAndLeavesTheParcelAsItWas) {
    Bytes good = make_frame(0x46, 0x0D, {1, 2});
    ASSERT_EQ(parcel_set_buf(p, good.data(), good.size()), 0);
    Bytes before = frame();

    Bytes short_by_two = make_frame(0x46, 0x01, {0, 0, 0, 0}); // says 12, needs 14
    short_by_two.resize(12);
    Bytes bad_end = make_frame(0x46, 0x01);
    bad_end[9] = 0x00;
    Bytes short_len = make_frame(0x46, 0x01);
    short_len[5] = 0x07;
    Bytes marker_late = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7E};
    Bytes nine = make_frame(0x46, 0x01);
    nine.resize(9);
    const BadFrame cases[] = {
        {"nine bytes", nine, 3, "parcel_set_buf:"},
        {"no marker", Bytes(12, 0x11), 4, "parcel_set_buf: buf error\n"},
        {"frame longer than block", short_by_two, 4, "parcel_set_buf: buf length error\n"},
        {"wrong end byte", bad_end, 4, "package end is 0x0\n"},
        {"length below header", short_len, 4, "parcel_set_buf: buf length error\n"},
        {"marker at the very end", marker_late, 4, "parcel_set_buf: buf length error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parcel_set_buf(p, c.bytes.data(), c.bytes.size()), c.status);
        EXPECT_TRUE(fake.log_contains(c.log)) << c.log;
        EXPECT_EQ(frame(), before);
    }
    EXPECT_TRUE(fake.log_contains("Warning: thiz != NULL && buf != NULL && len >= 10 failed.\n"));
}

TEST_F(ParcelTest, MissingParcelIsGuarded) {
    uint8_t *buf = reinterpret_cast<uint8_t *>(0x1);
    EXPECT_EQ(parcel_get_buf(nullptr, &buf), 3);
    EXPECT_EQ(buf, reinterpret_cast<uint8_t *>(0x1));
    EXPECT_EQ(parcel_set_main_cmd(nullptr, 1), 3);
    EXPECT_EQ(parcel_set_sub_cmd(nullptr, 1), 3);
    parcel_destroy(nullptr);
    auto entries = fake.log_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].tag, "auto_test");
    EXPECT_EQ(entries[0].priority, 6);
    EXPECT_NE(entries[0].message.find("parcel_get_buf:"), std::string::npos);
    EXPECT_NE(entries[0].message.find(" Warning: thiz != NULL failed.\n"), std::string::npos);
}

} // namespace
