// The framework bind check on the real x86 driver image the build made (its path in
// FT_BOUND_IMAGE): the image passes, and each fault of a bind, made in a copy of its bytes or in
// what the check expects, is reported.
#include "framework_bind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace kernel_image;

struct BoundImage : ::testing::Test {
    std::vector<uint8_t> bytes;
    size_t record = 0; // file offset of the bind record
    FrameworkExpectation wanted;

    void SetUp() override {
        const char *path = std::getenv("FT_BOUND_IMAGE");
        if (path == nullptr)
            GTEST_SKIP() << "FT_BOUND_IMAGE names no image (the Windows trees are not built here)";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The 32-bit record: its size, then at 8 the version 1.9.
        for (size_t at = 0; at + 32 <= bytes.size(); at += 4)
            if (u32(at) == 32 && u32(at + 8) == 1 && u32(at + 12) == 9) {
                record = at;
                break;
            }
        ASSERT_NE(record, 0u);
        wanted.table_entries = 396;
        wanted.calls = {{"WdfDriverCreate", 116}, {"WdfRequestComplete", 263}, {"WdfIoQueueCreate", 152}};
    }
    uint32_t u32(size_t at) const {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    }
    std::string broken() const {
        std::string out;
        for (const std::string &rule : check_framework_bind(bytes, wanted).broken)
            out += rule + "\n";
        return out;
    }
};

TEST_F(BoundImage, TheImagePassesWithEachCallAtItsIndex) {
    const FrameworkBindReport report = check_framework_bind(bytes, wanted);
    EXPECT_TRUE(report.broken.empty()) << broken();
    EXPECT_NE(report.summary.find("3 calls at their 1.9 indices"), std::string::npos) << report.summary;
}

TEST_F(BoundImage, ACallAtAnotherIndexIsNamed) {
    wanted.calls[0].second = 117;
    EXPECT_EQ(broken(), "WdfDriverCreate calls through table entry 116, not 117\n");
}

TEST_F(BoundImage, EachFaultOfTheRecordIsReported) {
    const std::vector<uint8_t> good = bytes;
    put32(record + 20, 395);
    EXPECT_EQ(broken(), "the bind record asks for 395 entries, not 396\n");

    // FuncTable one pointer in front of the record, as an image handing over one pointer
    // variable has it: the copy would run over the record (and past the record's data).
    bytes = good;
    const FrameworkBindReport found = check_framework_bind(bytes, wanted);
    put32(record + 24, u32(record + 24) - found.table_rva + found.record_rva - 4);
    EXPECT_NE(broken().find("the bind record lies inside the table the bind fills\n"), std::string::npos)
        << broken();

    bytes = good;
    put32(record, 0);
    EXPECT_EQ(broken(), "no bind record of the framework 1.9 in the image's data (size 32)\n");

    bytes = good;
    put32(record + 24, 0);
    EXPECT_EQ(broken(), "FuncTable points at no 396 writable entries of the image\n");
}

} // namespace
