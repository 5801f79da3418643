#include "getprop_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(const std::string &listing) {
    Pairs out;
    hs::parse_getprop_listing(
        listing,
        [](const char *name, const char *value, void *c) {
            static_cast<Pairs *>(c)->emplace_back(name, value);
        },
        &out);
    return out;
}

TEST(GetpropListing, ReadsEveryWellFormedLineInOrder) {
    const std::string listing = "[ro.device.support.fm]: [false]\n"
                                "[ro.build.qvr.ver]: [V1 [rc]]\r\n"
                                "[empty]: []\n"
                                "garbage line\n"
                                "[]: [no name]\n"
                                "[cut]: [no closing bracket\n"
                                "[last]: [no newline]";
    EXPECT_EQ(parse(listing), (Pairs{{"ro.device.support.fm", "false"},
                                     {"ro.build.qvr.ver", "V1 [rc]"},
                                     {"empty", ""},
                                     {"last", "no newline"}}));
}

TEST(GetpropListing, LongValuesAreCutAsPropertyGetWouldCutThem) {
    Pairs p = parse("[long]: [" + std::string(200, 'x') + "]\n");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].second, std::string(91, 'x'));
}

} // namespace
