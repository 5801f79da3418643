// The real agent on a pty running the loudspeaker test twice and then another test: the ring activity starts
// with the first ring frame, is left alone by the second and stops before the next test runs; the shell sees
// the mixer commands in the order the handset's audio path needs them.
#include "agent_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The audio path's commands, without the player's repeated tone and without other tests' commands.
Strings audio_commands(const std::string &shell_log) {
    Strings out;
    std::istringstream in(shell_log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tinymix ", 0) == 0 || line.find("_autotest") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

size_t position(const std::string &text, const std::string &what) {
    size_t at = text.find(what);
    return at == std::string::npos ? text.size() + 1 : at;
}

TEST(AgentEndToEnd, RingToneStartsOnceAndStopsBeforeTheNextTest) {
    AgentProcess agent;
    agent.write_file("/proc/cmdline", "console=ttyS1 autotest_mode\n");
    agent.write_file("/data/auto_ring.wav", "kept from an earlier run");
    // The player takes a moment per tone, as on a handset; everything else answers at once.
    agent.write_file("/shell-handler", "#!/bin/sh\ncase \"$1\" in tinyplay*) sleep 0.2 ;; esac\nexit 0\n");
    ASSERT_EQ(::chmod((agent.root() + "/shell-handler").c_str(), 0755), 0);

    std::string error;
    ASSERT_TRUE(agent.start(&error)) << error;
    station::Link &link = agent.link();
    ASSERT_TRUE(link.wait_for(0xFE, 0x01, 4500).has_value()) << "no boot frame";
    // One frame per read: each frame is sent once the agent has dealt with the one before. Its last step is
    // the record's update, which on this handset without a result partition ends in the line waited for.
    const char *kRecordUpdated = "saving bit fail when open file";
    link.send_frame(0xFE, 0xFF);
    ASSERT_TRUE(agent.wait_log(kRecordUpdated, 1, 10000));
    link.send_frame(0xFE, 0x0B);
    ASSERT_TRUE(agent.wait_log(kRecordUpdated, 2, 10000));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        station::TestRun ring = link.run_test(0x09, 5000);
        ASSERT_TRUE(ring.finished);
        ASSERT_EQ(ring.frames.size(), 2u);
        EXPECT_EQ(station::to_hex(ring.frames[0].raw), "7E 00 00 00 00 0C 00 46 09 06 00 00 00 7E");
        EXPECT_EQ(station::to_hex(ring.frames[1].raw), "7E 00 00 00 00 0C 00 46 09 02 00 00 00 7E");
    }
    station::TestRun backlight = link.run_test(0x01, 5000);
    ASSERT_TRUE(backlight.finished);

    const Strings kExecute = {"tinymix 36 1", "tinymix 37 1", "tinymix 36 0", "tinymix 37 0"};
    Strings expected = {"echo 0 > /proc/spk_autotest",
                        "tinymix 38 0",
                        "tinymix 39 0",
                        "tinymix 43 0",
                        "tinymix 0 7",
                        "tinymix 1 7",
                        "tinymix 24 1",
                        "tinymix 25 1",
                        "tinymix 36 1",
                        "tinymix 37 1",
                        "tinymix 24 0",
                        "tinymix 25 0",
                        "tinymix 36 0",
                        "tinymix 37 0",
                        "tinymix 24 1",
                        "tinymix 25 1",
                        "tinymix 36 1",
                        "tinymix 37 1"};
    expected.insert(expected.end(), kExecute.begin(), kExecute.end());
    expected.insert(expected.end(), kExecute.begin(), kExecute.end());
    for (const char *off : {"echo 1 > /proc/spk_autotest", "tinymix 25 0", "tinymix 24 0", "tinymix 36 0",
                            "tinymix 37 0", "tinymix 38 0", "tinymix 43 0"})
        expected.push_back(off);
    const std::string shell = agent.read_file("/shell.log");
    EXPECT_EQ(audio_commands(shell), expected) << shell;
    EXPECT_NE(shell.find("tinyplay /data/auto_ring.wav -d 0\n"), std::string::npos);
    EXPECT_EQ(shell.find("auto_rec.wav"), std::string::npos); // the receiver tone never played

    const std::string log = agent.log();
    EXPECT_LT(position(log, "E/auto_test: ring sin on\n"),
              position(log, "E/auto_test: cmd_listener_find_cmd: get CmdInterface for cmd 0x9\n"));
    EXPECT_LT(position(log, "E/auto_test: ring sin off\n"),
              position(log, "E/auto_test: cmd_listener_find_cmd: get CmdInterface for cmd 0x1\n"));
    EXPECT_LT(position(log, "E/auto_test: ring test sin play out\n"),
              position(log, "E/auto_test: ring sin off\n"));
    EXPECT_EQ(log.find("ring sin on"), log.rfind("ring sin on"));

    // Tone files are written once per handset: the ring file already there is kept as it is.
    EXPECT_EQ(agent.read_file("/data/auto_ring.wav"), "kept from an earlier run");
    const std::string rec = agent.read_file("/data/auto_rec.wav");
    ASSERT_EQ(rec.size(), 400000u);
    EXPECT_EQ(rec.substr(0, 4), "RIFF");
    EXPECT_EQ(rec.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(rec.substr(36, 4), "data");
}

} // namespace
