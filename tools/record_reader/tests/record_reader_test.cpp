#include "record_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef RECORD_READER_BIN
#define RECORD_READER_BIN "record-reader"
#endif

namespace {

using record_reader::DecodedRecord;
using record_reader::TestState;

std::vector<uint8_t> bytes_of(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Records as the agent writes them (the same bytes its own tests expect).
const std::string kBacklightPassed = "FF FF FF FF 7F FF FF FD FF FF FF FF FF FF FF FD FF FF FF FF";
const std::string kOneCameraPassed = "FF FF FF FF 7F FE FF FF FF FF FF 7F FF FC FF FF FF FF FF FF";
const std::string kErased = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF";

DecodedRecord decode(const std::string &hex, uint32_t support = record_reader::kAllSupported) {
    std::vector<uint8_t> b = bytes_of(hex);
    DecodedRecord d;
    std::string error;
    EXPECT_TRUE(record_reader::decode_record(b.data(), b.size(), support, &d, &error)) << error;
    return d;
}

const record_reader::TestLine &line(const DecodedRecord &d, int bit) {
    for (const auto &t : d.tests)
        if (t.bit == bit)
            return t;
    for (const auto &t : d.combined)
        if (t.bit == bit)
            return t;
    static record_reader::TestLine none{};
    ADD_FAILURE() << "no line for bit " << bit;
    return none;
}

TEST(RecordReader, StatesOfTestsAndCombinedResults) {
    DecodedRecord d = decode(kBacklightPassed);
    EXPECT_EQ(d.tests.size(), 25u); // 0 to 27 without the three placeholders
    EXPECT_EQ(line(d, 0x01).state, TestState::passed);
    EXPECT_STREQ(line(d, 0x01).name, "backlight_cmd");
    EXPECT_EQ(line(d, 0x00).state, TestState::not_tested);
    EXPECT_EQ(d.tested, 1);
    EXPECT_EQ(d.passed, 1);
    EXPECT_EQ(d.not_tested, 24);
    EXPECT_TRUE(d.verdict_known);
    EXPECT_FALSE(d.verdict_all_passed);
    EXPECT_EQ(d.verdict_nibble, 0x7);

    d = decode(kOneCameraPassed);
    EXPECT_EQ(line(d, 0x10).state, TestState::passed);
    EXPECT_EQ(line(d, 0x11).state, TestState::failed);
    EXPECT_EQ(line(d, 39).state, TestState::failed);
    EXPECT_EQ(line(d, 33).state, TestState::not_tested);

    d = decode(kErased);
    EXPECT_EQ(d.not_tested, 25);
    EXPECT_FALSE(d.verdict_known);
    EXPECT_NE(record_reader::format_record(d).find("none stored (erased record)"), std::string::npos);
}

TEST(RecordReader, BytesTheAgentCannotHaveWrittenAreNamed) {
    // Records the agent writes pass (its own first start, single results, a whole passing run).
    for (const std::string &agent_written :
         {kBacklightPassed, kOneCameraPassed, kErased,
          std::string("FF FF FF FF 90 0C A0 00 FF FF FF FF F0 0C 20 00 FF FF FF FF")}) {
        EXPECT_TRUE(decode(agent_written).not_agent_record.empty()) << agent_written;
    }
    struct Case {
        const char *bytes;
        const char *reason; // part of the first reason given
    };
    const Case cases[] = {
        {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "bytes 16 to 19 are 00 00 00 00"},
        {"FF FF FF FF 5F FF FF FD FF FF FF FF FF FF FF FD FF FF FF FF", "verdict nibble 0x5"},
        {"FF FF FF FF FF FF FF FD FF FF FF FF FF FF FF FD FF FF FF FF", "no verdict (0xF) although tests"},
        {"FF FF FF FF 7F FF DF FF FF FF FF FF FF FF DF FF FF FF FF FF",
         "fail map bits the agent never writes "
         "are cleared: 13"},
        {"FF FF FF FF 7F FF FF FD FF FF FF FF EF FF FF FD FF FF FF FF", "tested map bits the agent never "
                                                                        "writes are cleared: 28"},
        {"FF FF FF FF 7F FF FF FD FF FF FF FF FF FF FF FF FF FF FF FF",
         "marked passed but never tested: bits 1"},
        {"FF FF FF FD 7F 7F FF FF FF FF FF F9 FF 7F FF FF FF FF FF FF", "proximity result (bits 33 and 34) "
                                                                        "differ in the fail map"},
        {"FF FF FF FF 7F FF FF FF FF FF FF 7F FF FE FF FF FF FF FF FF", "camera pair (bit 39) is tested but"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        DecodedRecord d = decode(c.bytes);
        ASSERT_FALSE(d.not_agent_record.empty());
        EXPECT_NE(d.not_agent_record[0].find(c.reason), std::string::npos) << d.not_agent_record[0];
        EXPECT_NE(record_reader::format_record(d).find("Not a record the agent writes:\n  - " +
                                                       d.not_agent_record[0]),
                  std::string::npos);
    }
}

TEST(RecordReader, TestsTheCallerDidNotRunAreListedApartNotCountedAsFailed) {
    // Headset (0x0A) passed; the clock test (0x0B) marked failed by an enable frame, never run.
    DecodedRecord d = decode("FF FF FF FF 7F FF FB FF FF FF FF FF FF FF F3 FF FF FF FF FF");
    ASSERT_TRUE(d.not_agent_record.empty());
    EXPECT_EQ(d.failed, 1);
    std::string plain = record_reader::format_record(d);
    EXPECT_NE(plain.find("Tested 2 of 25: 1 passed, 1 failed, 23 not tested."), std::string::npos) << plain;
    std::string table = record_reader::format_record(d, {{0x0B, "marked by the enable frame"}});
    EXPECT_NE(table.find("Run 1 of 25: 1 passed, 0 failed, 23 not tested.\n"), std::string::npos) << table;
    EXPECT_NE(table.find("real-time clock                       failed      counts; not run (see below)"),
              std::string::npos)
        << table;
    EXPECT_NE(
        table.find("Not run, but marked in the record:\n  rtc_cmd (0x0B) as failed: marked by the enable "
                   "frame\n"),
        std::string::npos)
        << table;
    // A note on a test the record shows as not tested changes nothing.
    EXPECT_EQ(record_reader::format_record(d, {{0x01, "unused"}}), plain);
}

TEST(RecordReader, SupportSetExcludesTestsAndNamesWhy) {
    // Every storable test passed except FM: all passed once FM is not supported.
    // Fail map: bits 0 to 27 cleared but FM (15) and the never-stored 13, 18, 19; verdict 0x9. Tested map:
    // all stored tests tested.
    std::vector<uint8_t> r = bytes_of("FF FF FF FF 90 0C A0 00 FF FF FF FF F0 0C 20 00 FF FF FF FF");
    std::string error;
    DecodedRecord plain, without_fm;
    ASSERT_TRUE(
        record_reader::decode_record(r.data(), r.size(), record_reader::kAllSupported, &plain, &error));
    EXPECT_FALSE(plain.recomputed_all_passed);
    EXPECT_EQ(line(plain, 0x0F).state, TestState::failed);

    uint32_t support = record_reader::support_bits_from(
        [](const char *name) { return std::string(name) == "ro.device.support.fm" ? "false" : ""; });
    EXPECT_EQ(support, 0x0FFF7FFFu);
    ASSERT_TRUE(record_reader::decode_record(r.data(), r.size(), support, &without_fm, &error));
    EXPECT_TRUE(without_fm.recomputed_all_passed);
    EXPECT_FALSE(line(without_fm, 0x0F).counts);
    EXPECT_EQ(line(without_fm, 0x0F).excluded_by, "ro.device.support.fm=false");
    EXPECT_TRUE(line(without_fm, 0x0E).counts);
    std::string table = record_reader::format_record(without_fm);
    EXPECT_NE(table.find("excluded (ro.device.support.fm=false)"), std::string::npos) << table;
    EXPECT_NE(table.find("1 test excluded"), std::string::npos) << table;
    // The stored verdict was 0x9 and agrees.
    EXPECT_TRUE(without_fm.verdict_all_passed);
    EXPECT_EQ(table.find("Note:"), std::string::npos);
}

TEST(RecordReader, PropertiesFilesInBothForms) {
    char tmpl[] = "/tmp/record-reader-props.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        const char *text;
        uint32_t expected;
    };
    const Case cases[] = {
        {"ro.device.support.fm=false\nro.device.support.bt=true\n", 0x0FFF7FFFu},
        {"[ro.device.support.Proximity]: [false]\n[ro.build.qvr.ver]: [K1.02]\n", 0x0F7FFFFFu},
        {"# a comment\nro.device.support.fm=false\nro.device.support.fm=true\n", 0x0FFFFFFFu}, // last wins
        {"ro.device.support.wifi=False\n", 0x0FFFFFFFu}, // only the exact text counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(tmpl) << c.text;
        uint32_t support = 0;
        std::string error;
        ASSERT_TRUE(record_reader::support_bits_from_file(tmpl, &support, &error)) << error;
        EXPECT_EQ(support, c.expected);
    }
    ::unlink(tmpl);
    uint32_t support = 0;
    std::string error;
    EXPECT_FALSE(record_reader::support_bits_from_file("/nonexistent/props", &support, &error));
}

class RecordFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/record-reader.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string image_with(const std::string &record_hex, uint8_t flag) {
        std::vector<uint8_t> image(10 * 1024 * 1024, 0);
        std::vector<uint8_t> r = bytes_of(record_hex);
        std::copy(r.begin(), r.end(), image.begin() + 10485248);
        image[10485750] = flag;
        return write("p2.img", image);
    }
    std::string run(const std::string &args, int *status) {
        std::string cmd = std::string(RECORD_READER_BIN) + " " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        int st = pclose(p);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }
    std::string dir;
};

TEST_F(RecordFiles, ImageAndRecordFilesDecodeAlike) {
    std::string image = image_with(kOneCameraPassed, 0xAA);
    std::string record = write("record.bin", bytes_of(kOneCameraPassed));
    DecodedRecord from_image, from_record;
    std::string error;
    ASSERT_TRUE(record_reader::read_partition_image(image, record_reader::kAllSupported, &from_image, &error))
        << error;
    ASSERT_TRUE(record_reader::read_record_file(record, record_reader::kAllSupported, &from_record, &error))
        << error;
    EXPECT_TRUE(from_image.has_first_run_flag);
    EXPECT_EQ(from_image.first_run_flag, 0xAA);
    EXPECT_FALSE(from_record.has_first_run_flag);
    EXPECT_TRUE(
        std::equal(std::begin(from_image.bytes), std::end(from_image.bytes), std::begin(from_record.bytes)));

    // Wrong sizes are refused with a reason.
    EXPECT_FALSE(record_reader::read_record_file(image, record_reader::kAllSupported, &from_record, &error));
    EXPECT_NE(error.find("--image"), std::string::npos) << error;
    std::string short_image = write("short.img", std::vector<uint8_t>(4096, 0));
    EXPECT_FALSE(
        record_reader::read_partition_image(short_image, record_reader::kAllSupported, &from_image, &error));
    EXPECT_NE(error.find("before the result record"), std::string::npos) << error;
}

TEST_F(RecordFiles, CommandLinePrintsTheTable) {
    std::string image = image_with(kBacklightPassed, 0xAA);
    std::ofstream(dir + "/props") << "ro.device.support.camera=false\n";
    int status = -1;
    std::string out = run(image + " --image --support " + dir + "/props", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Result record: " + kBacklightPassed), std::string::npos) << out;
    EXPECT_NE(out.find("First-run flag: 0xAA (initialised)"), std::string::npos) << out;
    EXPECT_NE(out.find("Verdict: 0x7, not every supported test passed"), std::string::npos) << out;
    EXPECT_NE(out.find("0x01  backlight_cmd"), std::string::npos) << out;
    EXPECT_NE(out.find("excluded (ro.device.support.camera=false)"), std::string::npos) << out;
    EXPECT_NE(out.find("Tested 1 of 25: 1 passed, 0 failed, 24 not tested."), std::string::npos) << out;

    out = run(image, &status); // a whole image without --image
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("use --image"), std::string::npos) << out;
    // 20 bytes that are not a record the agent writes: the table, why, and exit status 1.
    std::string zeros = write("zeros.bin", std::vector<uint8_t>(20, 0));
    out = run(zeros, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Not a record the agent writes:"), std::string::npos) << out;
    EXPECT_NE(out.find("offset 10485248 (0x9FFE00) of /dev/block/mmcblk0p2"), std::string::npos) << out;
    out = run("", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("usage: record-reader FILE [--image] [--support PROPERTIES_FILE]"), std::string::npos);
}

} // namespace
