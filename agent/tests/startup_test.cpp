#include "agent_fixture.h"

#include "run_bits.h"
#include "startup.h"

namespace {

class StartupTest : public AgentTest {};

TEST_F(StartupTest, OrdinaryBootLeavesTheHandsetAlone) {
    const char *lines[] = {"console=ttyS0 androidboot.mode=normal", "", "autotest mode"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        fake.add_text("/proc/cmdline", line);
        EXPECT_EQ(agent_main(), -1);
        EXPECT_TRUE(fake.shell_commands.empty());
        EXPECT_TRUE(fake.property_sets.empty());
    }
    fake.remove("/proc/cmdline");
    EXPECT_EQ(agent_main(), -1);
    EXPECT_TRUE(fake.log_contains("main: open /proc/cmdline fail"));
}

TEST_F(StartupTest, FactoryBootTakesTheHandsetOverInOrder) {
    // Any occurrence counts, also inside a longer token. Without a serial port the listener cannot be made,
    // and the agent returns after logging that.
    fake.remove("/dev/ttyS1");
    fake.add_text("/proc/cmdline", "console=ttyS0 autotest_mode=1 quiet\n");
    EXPECT_EQ(agent_main(), 0);
    EXPECT_EQ(fake.shell_commands, std::vector<std::string>{"echo 0 >/proc/sys/kernel/printk"});
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(fake.property_sets, (std::vector<P>{P{"ctl.stop", "zygote"}, P{"ctl.stop", "mlistener"},
                                                  P{"ro.factory.mode", "true"}}));
    EXPECT_GE(fake.now_ms(), 200); // the pause after taking over
    EXPECT_TRUE(fake.log_contains("AUTOTEST_MODE: cmdline=console=ttyS0 autotest_mode=1 quiet\n"));
    EXPECT_TRUE(fake.log_contains("main: CmdListener create"));
    EXPECT_TRUE(fake.log_contains("main: no CmdListener (see the lines above)"));
    EXPECT_TRUE(fake.log_contains("cmd_listener_start:"));
    EXPECT_TRUE(fake.log_contains("cmd_listener_destroy:"));
}

TEST_F(StartupTest, FactoryBootSaysOnceWhenTheModemClientCannotBeReached) {
    fake.remove("/dev/ttyS1");
    const std::string line = "main: modem client libengclient unavailable in this build";
    fake.add_text("/proc/cmdline", "console=ttyS0\n");
    fake.engapi_present = false;
    EXPECT_EQ(agent_main(), -1); // an ordinary boot touches nothing, the log neither
    EXPECT_EQ(fake.log_count(line), 0u);
    fake.add_text("/proc/cmdline", "autotest_mode\n");
    EXPECT_EQ(agent_main(), 0);
    EXPECT_EQ(fake.log_count(line), 1u);
    fake.engapi_present = true;
    EXPECT_EQ(agent_main(), 0);
    EXPECT_EQ(fake.log_count(line), 1u);
}

TEST_F(StartupTest, FactoryBootStartsTheRunWithNoBitsSet) {
    // Whatever the bit sets held, a factory boot starts its run with nothing received and nothing passed; an
    // ordinary boot leaves them alone.
    fake.remove("/dev/ttyS1");
    fake.add_text("/proc/cmdline", "console=ttyS0 quiet\n");
    pass_bits = 0x5A5A5A5Au;
    recv_bits = 0xA5A5A5A5u;
    EXPECT_EQ(agent_main(), -1);
    EXPECT_EQ(pass_bits, 0x5A5A5A5Au);
    EXPECT_EQ(recv_bits, 0xA5A5A5A5u);

    fake.add_text("/proc/cmdline", "console=ttyS0 autotest_mode\n");
    EXPECT_EQ(agent_main(), 0);
    EXPECT_EQ(pass_bits, 0u);
    EXPECT_EQ(recv_bits, 0u);
}

TEST_F(StartupTest, LongCommandLineIsSearchedWithinItsBuffer) {
    std::string line(1023, 'x');
    fake.add_text("/proc/cmdline", line + "autotest_mode");
    EXPECT_EQ(agent_main(), -1); // the marker lies past what is read
}

} // namespace
