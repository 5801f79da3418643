// The real agent on a pty with a partition image: the queries a station makes first, and what the handset
// keeps.
#include "agent_process.h"

#include "record_layout.h"
#include "version/serial_prefix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string read_at(const std::string &file, long long offset, size_t count) {
    std::string out(count, '\0');
    int fd = ::open(file.c_str(), O_RDONLY);
    ssize_t n = fd >= 0 ? ::pread(fd, out.data(), count, offset) : -1;
    if (fd >= 0)
        ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string hex_of(const std::string &bytes) {
    return station::to_hex(station::Bytes(bytes.begin(), bytes.end()));
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(AgentEndToEnd, QueriesAnswerAndTheRecordIsKeptOnThePartition) {
    AgentProcess agent;
    agent.write_file("/proc/cmdline", "console=ttyS1 autotest_mode\n");
    agent.write_file("/proc/hwinfo", "board=x\noptionflags=0x1fff,0xffff\n");
    agent.write_file("/properties", "ro.build.qvr.ver=K1.02.17_user_20131101\n");
    agent.write_file("/dev/block/mmcblk0p8", std::string(kSerialPrefix) + "0123456789ABCDEFGHIJ");
    agent.write_file("/dev/block/mmcblk0p2", "");
    const std::string image = agent.root() + record_layout::kPartition;
    ASSERT_EQ(::truncate(image.c_str(), 10 * 1024 * 1024), 0); // a fresh partition: zeros

    std::string error;
    ASSERT_TRUE(agent.start(&error)) << error;
    station::Link &link = agent.link();
    ASSERT_TRUE(link.wait_for(0xFE, 0x01, 4500).has_value()) << "no boot frame";
    link.send_frame(0xFE, 0xFF);
    link.send_frame(0xFE, 0x0B);

    station::TestRun version = link.run_test(0x00, 3000);
    ASSERT_TRUE(version.finished);
    ASSERT_EQ(version.frames.size(), 1u);
    station::Bytes expected = {0, 0, 0, 0};
    for (char c : std::string("K1.02.17 S/N:0123456789ABCDEFGHIJ"))
        expected.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(station::to_hex(version.frames[0].payload), station::to_hex(expected));

    station::TestRun option = link.run_test(0xFF, 3000);
    ASSERT_TRUE(option.finished);
    ASSERT_EQ(option.frames.size(), 1u);
    EXPECT_EQ(station::to_hex(option.frames[0].raw), "7E 00 00 00 00 10 00 46 FF 00 00 00 00 FF DF F3 1F 7E");

    EXPECT_FALSE(agent.exists("/data/autotest.tmp"));
    for (const char *reply :
         {"7E 00 00 00 00 0C 00 46 1C 00 00 00 00 7E", "7E 00 00 00 00 0C 00 46 1C 02 00 00 00 7E"}) {
        station::TestRun saved = link.run_test(0x1C, 3000);
        ASSERT_TRUE(saved.finished);
        ASSERT_EQ(saved.frames.size(), 1u);
        EXPECT_EQ(station::to_hex(saved.frames[0].raw), reply);
    }
    EXPECT_TRUE(agent.exists("/data/autotest.tmp"));
    // The record is rewritten after every parsed frame, once its command has answered: six frames so far.
    EXPECT_TRUE(agent.wait_log("autobit write done", 6, 5000));
    EXPECT_EQ(count_of(agent.log(), "autobit write done"), 6u);

    // Received: the enable frame's sub cmd 0x0B (never passed) and the version query 0x00 (passed on its
    // first run). Fail map: bit 0 cleared, verdict 7; tested map: bits 0 and 11 cleared.
    EXPECT_EQ(hex_of(read_at(image, record_layout::kRecordOffset, record_layout::kRecordSize)),
              "FF FF FF FF 7F FF FF FE FF FF FF FF FF FF F7 FE FF FF FF FF");
    EXPECT_EQ(hex_of(read_at(image, record_layout::kFirstRunFlagOffset, 1)), "AA");
    EXPECT_EQ(agent.log().find("count_w"), std::string::npos) << "the record needed rewriting";
}

} // namespace
