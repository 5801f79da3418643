#include "expected_output.h"

#include <gtest/gtest.h>

namespace winsim {
namespace {

TEST(ExpectedOutput, OnlyTheDocumentedVolatilePartsAreIgnored) {
    const std::vector<std::string> expected = {
        R"({"op": "tracefile", "lines": ["[2026-12-18 10:29:58] <COM7> -> CancelReadThread"]})",
        R"({"op": "summary", "violations": [{"rule": "r", "detail": "irp 0x55d0c3a2b2a0", "where": "IoX, thread \"a\""}], "pool": {}})",
    };
    const std::vector<std::string> actual = {
        R"({"op": "tracefile", "lines": ["[2027-01-01 00:00:01] <COM7> -> CancelReadThread"]})",
        R"({"op": "summary", "violations": [{"rule": "r", "detail": "irp 0x7f0012345678", "where": "IoY, thread \"b\""}], "pool": {}})",
    };
    EXPECT_TRUE(compare_output(expected, actual).same);

    std::vector<std::string> changed = actual;
    changed[0] = R"({"op": "tracefile", "lines": ["[2027-01-01 00:00:01] <COM8> -> CancelReadThread"]})";
    Comparison c = compare_output(expected, changed);
    EXPECT_FALSE(c.same);
    EXPECT_EQ(c.line, 1);

    changed = actual;
    changed[1] =
        R"({"op": "summary", "violations": [{"rule": "s", "detail": "irp 0x7f0012345678", "where": ""}], "pool": {}})";
    EXPECT_EQ(compare_output(expected, changed).line, 2);
}

TEST(ExpectedOutput, StatusCodesAndShortNumbersAreNotMistakenForAddresses) {
    EXPECT_FALSE(compare_output({R"({"code": "0xC0000001"})"}, {R"({"code": "0xC0000002"})"}).same);
    EXPECT_FALSE(compare_output({R"({"data": "0x12345678"})"}, {R"({"data": "0x12345679"})"}).same);
}

TEST(ExpectedOutput, ElapsedTimeIsIgnoredUnlessTheExpectedLineGivesARange) {
    const std::string got = R"({"op": "read", "status": "STATUS_TIMEOUT", "elapsed_ms": 512})";
    EXPECT_TRUE(
        compare_output({R"({"op": "read", "status": "STATUS_TIMEOUT", "elapsed_ms": 3})"}, {got}).same);
    EXPECT_FALSE(
        compare_output({R"({"op": "read", "status": "STATUS_SUCCESS", "elapsed_ms": 512})"}, {got}).same);
    // The field itself is not volatile: a line without it differs.
    EXPECT_FALSE(compare_output({R"({"op": "read", "status": "STATUS_TIMEOUT"})"}, {got}).same);
    const struct {
        const char *range;
        bool within;
    } cases[] = {
        {"500..600", true}, {"512..512", true}, {"513..600", false}, {"400..511", false},
        {"500..", true},    {"..511", false},   {"..", true},
    };
    for (const auto &c : cases) {
        std::string want =
            std::string(R"({"op": "read", "status": "STATUS_TIMEOUT", "elapsed_ms": ")") + c.range + "\"}";
        EXPECT_EQ(compare_output({want}, {got}).same, c.within) << c.range;
    }
    // A range needs a measured value to judge.
    EXPECT_FALSE(
        compare_output({R"({"op": "read", "elapsed_ms": "0.."})"}, {R"({"op": "read", "elapsed_ms": "0.."})"})
            .same);
}

TEST(ExpectedOutput, MissingAndExtraLinesDiffer) {
    Comparison c = compare_output({"a", "b"}, {"a"});
    EXPECT_FALSE(c.same);
    EXPECT_EQ(c.line, 2);
    EXPECT_EQ(c.actual, "<no line>");
    EXPECT_FALSE(compare_output({"a"}, {"a", "b"}).same);
}

TEST(ExpectedOutput, ExitStatusFollowsTheErrorLines) {
    EXPECT_EQ(exit_status_of({R"({"op": "load"})", R"({"op": "summary"})"}), 0);
    EXPECT_EQ(exit_status_of({R"({"op": "load"})", R"({"op": "error", "line": 3})", R"({"op": "summary"})"}),
              1);
    EXPECT_EQ(exit_status_of({R"({"op": "parse-error", "line": 3})"}), 2);
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace winsim
