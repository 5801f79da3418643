// Every scenario makes a handset root whose description the agent's host backend reads without complaint.
#include "handset_root.h"
#include "scenarios.h"
#include "sim_description.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HandsetRoot, EveryScenarioDescribesAHandsetTheBackendUnderstands) {
    ASSERT_NE(handset_sim::find_scenario("all-pass"), nullptr);
    ASSERT_NE(handset_sim::find_scenario("all-fail"), nullptr);
    EXPECT_EQ(handset_sim::find_scenario("no-such"), nullptr);
    for (const handset_sim::Scenario &s : handset_sim::scenarios()) {
        SCOPED_TRACE(s.name);
        hs::sim::Description d;
        std::string error;
        EXPECT_TRUE(hs::sim::parse(handset_sim::handset_description(s), &d, &error)) << error;
        EXPECT_EQ(d.nodes.count("/dev/input/event1"), s.keypad ? 1u : 0u);
        EXPECT_EQ(d.cards.size(), s.memory_card ? 1u : 0u);
        EXPECT_EQ(d.channels.size(), s.modem ? 2u : 0u);
    }
}

TEST(HandsetRoot, RootHoldsTheFilesAndTheToolsOfTheScenario) {
    char tmpl[] = "/tmp/handset-root-test.XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string error;
    const handset_sim::Scenario &pass = *handset_sim::find_scenario("all-pass");
    ASSERT_TRUE(handset_sim::write_handset_root(root, pass, &error)) << error;
    EXPECT_NE(slurp(root + "/proc/cmdline").find("autotest_mode"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((root + handset_sim::kRecordPartition).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10 * 1024 * 1024);
    ASSERT_EQ(::stat((root + "/dev/block/mmcblk0p8").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 24); // the product prefix and 20 serial characters, all the agent reads
    ASSERT_EQ(::stat((root + "/shell-handler").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // The shell handler plays only the tools whose effects the agent reads back.
    auto shell = [&](const std::string &command) {
        std::string cmd = "TESTAGENT_ROOT='" + root + "' '" + root + "/shell-handler' '" + command + "'";
        return std::system(cmd.c_str());
    };
    EXPECT_EQ(shell("/system/bin/camera_test_auto 1"), 0);
    EXPECT_EQ(::stat((root + "/data/cam_auto_ok.tmp").c_str(), &st), 0);
    EXPECT_EQ(shell("rm  /data/cam_auto_ok.tmp"), 0);
    EXPECT_NE(::stat((root + "/data/cam_auto_ok.tmp").c_str(), &st), 0);
    EXPECT_EQ(shell("wpa_cli scan_results > /data/wifi_test.txt"), 0);
    EXPECT_EQ(slurp(root + "/data/wifi_test.txt"), slurp(root + "/sim/scan_results"));
    EXPECT_EQ(shell("rm -rf /; touch /tmp/x"), 0); // anything else is only recorded by the agent
    EXPECT_EQ(::stat((root + "/tmp/x").c_str(), &st), -1);

    const handset_sim::Scenario &fail = *handset_sim::find_scenario("all-fail");
    ASSERT_TRUE(handset_sim::write_handset_root(root, fail, &error)) << error;
    EXPECT_EQ(shell("/system/bin/camera_test_auto 0"), 0);
    EXPECT_NE(::stat((root + "/data/cam_auto_ok.tmp").c_str(), &st), 0);
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace
