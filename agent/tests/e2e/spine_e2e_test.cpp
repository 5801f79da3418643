// The real agent on a pty: announcing, answering, enabling and the placeholder reply, as a station sees them.
#include "agent_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

const station::Bytes kBoot = {0x7E, 0, 0, 0, 0, 0x08, 0x00, 0xFE, 0x01, 0x7E};

TEST(AgentEndToEnd, AnnouncesUntilAnsweredAndServesAfterEnable) {
    AgentProcess agent;
    agent.write_file("/proc/cmdline", "console=ttyS1 androidboot.hardware=x autotest_mode\n");
    std::string error;
    ASSERT_TRUE(agent.start(&error)) << error;
    station::Link &link = agent.link();

    // The first boot frame goes out at start, the first repetition 5 s after it: a frame within 4.5 s of
    // starting the process can only be the first one, however long a loaded machine takes to start it.
    auto first = link.next_frame(4500);
    ASSERT_TRUE(first.has_value()) << "no boot frame within 4.5 s of start";
    EXPECT_EQ(first->raw, kBoot);
    auto second = link.next_frame(7000);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->raw, kBoot);
    EXPECT_GT(second->time_s - first->time_s, 4.0);
    EXPECT_LT(second->time_s - first->time_s, 6.5);

    // A test frame before the enable frame runs nothing.
    link.send_frame(0x46, 0x0D);
    EXPECT_FALSE(link.next_frame(500).has_value());

    link.send_frame(0xFE, 0xFF); // answers the boot frame
    link.send_frame(0xFE, 0x0B); // enables test frames
    station::TestRun run = link.run_test(0x0D, 3000);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(station::to_hex(run.frames[0].raw), "7E 00 00 00 00 0C 00 46 0D 00 00 00 00 7E");

    // No more boot frames after the answer: the timer ends within one period.
    auto later = link.next_frame(6500);
    EXPECT_FALSE(later.has_value()) << station::describe(*later);

    // The console is silenced first; the Wi-Fi scan started with the command table follows.
    std::string shell = agent.read_file("/shell.log");
    EXPECT_EQ(shell.substr(0, shell.find('\n') + 1), "echo 0 >/proc/sys/kernel/printk\n") << shell;
    std::string props = agent.read_file("/properties");
    EXPECT_NE(props.find("ctl.stop=mlistener\n"), std::string::npos) << props;
    EXPECT_NE(props.find("ro.factory.mode=true\n"), std::string::npos) << props;
    EXPECT_NE(agent.log().find("E/auto_test: main: CmdListener create\n"), std::string::npos);
}

// A station on a link that answered the boot frame and enabled the tests.
void start_enabled(AgentProcess &agent) {
    agent.write_file("/proc/cmdline", "autotest_mode\n");
    std::string error;
    ASSERT_TRUE(agent.start(&error)) << error;
    ASSERT_TRUE(agent.link().wait_for(0xFE, 0x01, 10000).has_value()) << "no boot frame";
    agent.link().send_frame(0xFE, 0xFF);
    agent.link().send_frame(0xFE, 0x0B);
}

const char kPlaceholderReply[] = "7E 00 00 00 00 0C 00 46 0D 00 00 00 00 7E";

TEST(AgentEndToEnd, FrameInPiecesIsAnsweredOnce) {
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start_enabled(agent));
    station::Link &link = agent.link();
    ASSERT_TRUE(link.run_test(0x0D, 3000).finished);
    const station::Bytes frame = {0x7E, 0, 0, 0, 0, 0x08, 0x00, 0x46, 0x0D, 0x7E};
    struct Case {
        const char *name;
        std::vector<station::Bytes> pieces;
        int pause_ms;
    } cases[] = {
        {"two writes 40 ms apart",
         {{frame.begin(), frame.begin() + 4}, {frame.begin() + 4, frame.end()}},
         40},
        {"a byte at a time", {}, 5},
    };
    for (uint8_t b : frame)
        cases[1].pieces.push_back({b});
    link.set_send_gap_ms(0); // the pieces of one frame follow each other as the line delivers them
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms)); // the line's own pause
            ASSERT_TRUE(link.send(c.pieces[i]));
        }
        auto reply = link.next_frame(3000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(station::to_hex(reply->raw), kPlaceholderReply);
        auto again = link.next_frame(700);
        EXPECT_FALSE(again.has_value()) << station::describe(*again);
    }

    // Two frames in one write: the first is answered, the second shares its read and is not kept.
    station::Bytes two = frame;
    for (uint8_t b : frame)
        two.push_back(b);
    two[two.size() - 2] = 0x13;
    ASSERT_TRUE(link.send(two));
    auto reply = link.next_frame(3000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(station::to_hex(reply->raw), kPlaceholderReply);
    auto again = link.next_frame(1000);
    EXPECT_FALSE(again.has_value()) << station::describe(*again);
}

// The cable is pulled and plugged in again: the agent opens its port again and serves the new link with the
// run's state as it was (the tests stay enabled).
TEST(AgentEndToEnd, HungUpPortIsOpenedAgainAndServedWithTheRunKept) {
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start_enabled(agent));
    ASSERT_TRUE(agent.link().run_test(0x0D, 3000).finished);

    std::string error;
    ASSERT_TRUE(agent.replace_link(&error)) << error;
    ASSERT_TRUE(agent.wait_log("/dev/ttyS1 open again", 1, 20000)) << agent.log();
    station::Link &link = agent.link();
    auto boot = link.next_frame(5000); // the agent announces itself on the new link
    ASSERT_TRUE(boot.has_value());
    EXPECT_EQ(boot->raw, kBoot);
    station::TestRun run = link.run_test(0x0D, 3000);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(station::to_hex(run.frames[0].raw), kPlaceholderReply);
    std::string log = agent.log();
    EXPECT_TRUE(agent.wait_log("hung up (poll events", 1, 0)) << log;
    EXPECT_FALSE(agent.wait_log("hung up (poll events", 2, 0)) << log; // one hang-up, handled once
    EXPECT_FALSE(agent.wait_log("cannot be opened yet", 2, 0)) << log; // said once, however long it takes
}

TEST(AgentEndToEnd, OrdinaryBootEndsAt255TouchingNothing) {
    AgentProcess agent;
    agent.write_file("/proc/cmdline", "console=ttyS1 androidboot.mode=normal\n");
    std::string error;
    ASSERT_TRUE(agent.start(&error)) << error;
    EXPECT_EQ(agent.wait_exit(20000), 255);
    EXPECT_FALSE(agent.exists("/shell.log"));
    EXPECT_FALSE(agent.exists("/properties"));
    EXPECT_FALSE(agent.link().next_frame(200).has_value());
}

} // namespace
