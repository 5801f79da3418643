#include "reverse_hex.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *text;
    uint32_t value;
};

TEST(ReverseHex, ReadsFromTheEndAndStopsAtTheX) {
    const Case cases[] = {
        {"0x1ff3", 0x1FF3}, {"12", 0x12}, {"", 0},      {"0x", 0},         {"X", 0},
        {"3f\n", 0x3F0},    {"zz1", 0x1}, {"ab0X12", 0x12}, {"FFFFFFFF", 0xFFFFFFFF}, {"1FFFFFFFF", 0xFFFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reverse_hex_value(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(reverse_hex_value(nullptr), 0u);
}

} // namespace
