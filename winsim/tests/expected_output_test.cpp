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
