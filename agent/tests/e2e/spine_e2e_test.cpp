// The real agent on a pty: announcing, answering, enabling and the placeholder reply, as a station sees them.
#include "agent_process.h"

#include <gtest/gtest.h>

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
