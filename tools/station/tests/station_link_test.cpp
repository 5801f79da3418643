#include "station_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(StationLink, ReassemblesFramesAcrossWritesAndSkipsNoise) {
    char dir[] = "/tmp/station.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link_path = std::string(dir) + "/ttyS1";
    std::string error;
    auto link = station::Link::create_pty(link_path, &error);
    ASSERT_NE(link, nullptr) << error;
    int agent = ::open(link_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(agent, 0);

    station::Bytes reply = station::encode_frame(0x46, 0x01, {6, 0, 0, 0});
    station::Bytes done = station::encode_frame(0x46, 0x01, {2, 0, 0, 0});
    station::Bytes stream = {0x11, 0x7E, 0x00};
    stream.insert(stream.end(), reply.begin(), reply.end());
    ASSERT_EQ(::write(agent, stream.data(), 8), 8);
    ASSERT_EQ(::write(agent, stream.data() + 8, stream.size() - 8), static_cast<ssize_t>(stream.size() - 8));
    ASSERT_EQ(::write(agent, done.data(), done.size()), static_cast<ssize_t>(done.size()));

    // The agent's side receives the test frame; then both replies are collected, the run ending at code 2.
    station::TestRun run = link->run_test(0x01, 2000);
    uint8_t got[10];
    ASSERT_EQ(::read(agent, got, sizeof(got)), 10);
    EXPECT_EQ(station::to_hex(station::Bytes(got, got + 10)), "7E 00 00 00 00 08 00 46 01 7E");
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(*station::result_code(run.frames[0]), 6u);
    EXPECT_EQ(*run.final_code, 2u);
    EXPECT_NE(station::describe(run.frames[1]).find("code=2 AUTOTEST_RET_DONE"), std::string::npos);
    ::close(agent);
    link.reset();
    EXPECT_NE(::access(link_path.c_str(), F_OK), 0); // the link goes with the station
    ::rmdir(dir);
}

TEST(StationLink, DescribesTextPayloadsAfterTheCode) {
    station::Frame f;
    f.main_cmd = 0x46;
    f.sub_cmd = 0x00;
    f.payload = {0, 0, 0, 0, 'V', '1', 0};
    std::string line = station::describe(f);
    EXPECT_NE(line.find("code=0 AUTOTEST_RET_OK"), std::string::npos);
    EXPECT_NE(line.find("text=\"V1\""), std::string::npos);
    EXPECT_NE(line.find("payload=00000000563100"), std::string::npos);
}

} // namespace
