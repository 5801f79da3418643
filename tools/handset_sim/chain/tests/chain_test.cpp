// The whole chain as a user runs it: handset-sim through brevicom, through tallicom and straight to the
// agent's pty. The replies the station records are the same frame for frame on the three paths; the link
// faults end as the station and the drivers must end them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The commands of the comparison: step replies, a key test, a failing calibration, the clock, a trace
// frame, the radios. CHAIN_COMPARE_ONLY=all (or a list) runs more.
const char *const kCompareOnly = "00,FF,01,05,04,06,0A,14,0B,0E,19,1B";

struct SimRun {
    pid_t pid = -1;
    std::string output_path;
    std::string frames_path;
    int status = -1;
    std::string output;
    std::string frames;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/chain-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Starts handset-sim with these arguments (and --frames into the test's directory).
    SimRun start(const std::string &name, std::vector<std::string> args) {
        SimRun run;
        run.output_path = dir_ + "/" + name + ".out";
        run.frames_path = dir_ + "/" + name + ".frames";
        args.insert(args.begin(), HANDSET_SIM_BIN);
        args.push_back("--frames");
        args.push_back(run.frames_path);
        // The ARM stage of the test command names its agent and runner in the environment.
        const char *agent = std::getenv("TESTAGENT_BIN");
        args.push_back("--agent");
        args.push_back(agent != nullptr && agent[0] != 0 ? agent : TESTAGENT_BIN);
        run.pid = fork();
        if (run.pid == 0) {
            int fd = open(run.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return run;
    }
    void finish(SimRun *run) {
        int status = 0;
        ASSERT_EQ(waitpid(run->pid, &status, 0), run->pid);
        run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run->output = slurp(run->output_path);
        run->frames = slurp(run->frames_path);
    }

    std::string dir_;
};

const char *const kDriverClean =
    ": every request completed, no rule violation, no pool left after removal and unload.";

TEST_F(ChainTest, ThreePathsGiveTheSameRepliesFrameForFrame) {
    const char *env = std::getenv("CHAIN_COMPARE_ONLY");
    std::string only = env != nullptr ? env : kCompareOnly;
    for (const char *scenario : {"all-pass", "all-fail"}) {
        SCOPED_TRACE(scenario);
        std::vector<SimRun> runs;
        for (const char *driver : {"none", "brevicom", "tallicom"}) {
            std::vector<std::string> args = {scenario, "--driver", driver};
            if (only != "all") {
                args.push_back("--only");
                args.push_back(only);
            }
            runs.push_back(start(std::string(scenario) + "-" + driver, args));
        }
        for (SimRun &r : runs)
            finish(&r);
        for (SimRun &r : runs) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_FALSE(r.frames.empty()) << r.output;
        }
        EXPECT_NE(runs[1].output.find(std::string("brevicom") + kDriverClean), std::string::npos)
            << runs[1].output;
        EXPECT_NE(runs[2].output.find(std::string("tallicom") + kDriverClean), std::string::npos)
            << runs[2].output;
        EXPECT_EQ(runs[1].frames, runs[0].frames) << "brevicom differs from the direct pty";
        EXPECT_EQ(runs[2].frames, runs[0].frames) << "tallicom differs from the direct pty";
    }
}

TEST_F(ChainTest, APulledCableNamesTheTestItCutOffAndLeavesTheDriverClean) {
    std::vector<SimRun> runs;
    for (const char *driver : {"brevicom", "tallicom"})
        runs.push_back(start(std::string("pulled-") + driver,
                             {"cable-pulled", "--driver", driver, "--only", "00,01,04"}));
    for (SimRun &r : runs)
        finish(&r);
    for (size_t i = 0; i < runs.size(); ++i) {
        const SimRun &r = runs[i];
        SCOPED_TRACE(i == 0 ? "brevicom" : "tallicom");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("CUT OFF: the port stopped working during 0x01 backlight_cmd"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(std::string(i == 0 ? "brevicom" : "tallicom") + kDriverClean),
                  std::string::npos)
            << r.output;
        // The version test ran before the cable was pulled; the EEPROM test after it never did.
        EXPECT_NE(r.frames.find("0x00 version_info: 7E"), std::string::npos) << r.frames;
        EXPECT_EQ(r.frames.find("0x04"), std::string::npos) << r.frames;
    }
}

TEST_F(ChainTest, ABulkInPipeStalledOnceIsRecoveredAndTheRunPasses) {
    // tallicom in both receive modes: its own bulk read request (the default) resets the pipe itself,
    // the framework's continuous reader has the framework reset it.
    std::vector<SimRun> runs;
    runs.push_back(start("stall-brevicom", {"bulk-in-stall", "--driver", "brevicom", "--only", "00,FF,04"}));
    runs.push_back(start("stall-tallicom", {"bulk-in-stall", "--driver", "tallicom", "--only", "00,FF,04"}));
    runs.push_back(start("stall-tallicom-continuous", {"bulk-in-stall", "--driver", "tallicom", "--only",
                                                       "00,FF,04", "--port-setting", "UseContinuousRead=1"}));
    for (SimRun &r : runs)
        finish(&r);
    for (const SimRun &r : runs) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("pipe reset(s)"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(" 0 pipe reset(s)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(kDriverClean), std::string::npos) << r.output;
    }
}

TEST_F(ChainTest, ASlowHandsetAnswersLateButInsideTheStationsTimeouts) {
    std::vector<SimRun> runs;
    for (const char *driver : {"brevicom", "tallicom"})
        runs.push_back(
            start(std::string("slow-") + driver, {"slow-handset", "--driver", driver, "--only", "00,01,04"}));
    for (SimRun &r : runs)
        finish(&r);
    for (const SimRun &r : runs) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(kDriverClean), std::string::npos) << r.output;
        // The test frame's write alone completes no sooner than 300 ms after it was sent.
        size_t at = r.output.find("0x04 eeprom_cmd");
        ASSERT_NE(at, std::string::npos) << r.output;
        size_t line_end = r.output.find('\n', at);
        std::string line = r.output.substr(at, line_end - at);
        double seconds = std::atof(line.substr(line.rfind(')') + 1).c_str());
        EXPECT_GE(seconds, 0.3) << line;
    }
}

} // namespace

namespace {

// The row of one handset in the line's closing table.
std::string line_row(const std::string &port, const std::string &scenario, size_t tests, size_t passed) {
    char text[96];
    std::snprintf(text, sizeof text, "%-9s %-14s %-8s %6zu %6zu", port.c_str(), scenario.c_str(), "ran",
                  tests, passed);
    return text;
}

TEST_F(ChainTest, OnALineOfEightOnlyTheFaultedHandsetsAreTouched) {
    // COM8's cable is pulled, COM9's bulk IN pipe stalls, COM10 is slow; the other five run untouched on
    // the same loaded driver at the same time.
    const std::vector<std::string> faults = {"--handset-scenario", "2=cable-pulled",     "--handset-scenario",
                                             "3=bulk-in-stall",    "--handset-scenario", "4=slow-handset"};
    std::vector<SimRun> runs;
    for (const char *driver : {"brevicom", "tallicom"}) {
        std::vector<std::string> args = {"all-pass", "--driver", driver,       "--handsets",
                                         "8",        "--only",   "00,FF,01,04"};
        args.insert(args.end(), faults.begin(), faults.end());
        runs.push_back(start(std::string("line-") + driver, args));
    }
    for (SimRun &r : runs)
        finish(&r);
    for (size_t d = 0; d < runs.size(); ++d) {
        SimRun &r = runs[d];
        SCOPED_TRACE(d == 0 ? "brevicom" : "tallicom");
        EXPECT_EQ(r.status, 1) << r.output; // the pulled cable's session was cut off
        EXPECT_NE(r.output.find(std::string(d == 0 ? "brevicom" : "tallicom") + kDriverClean),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("COM8   [3/4] 0x01 backlight_cmd            CUT OFF"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(line_row("COM8", "cable-pulled", 3, 2) + "   "), std::string::npos)
            << r.output;
        // The stalled pipe was reset and its session passed; the slow one passed late.
        size_t stalled = r.output.find("==== COM9 (bulk-in-stall) ====");
        ASSERT_NE(stalled, std::string::npos) << r.output;
        size_t counters = r.output.find("Bulk IN: ", stalled);
        ASSERT_NE(counters, std::string::npos) << r.output;
        unsigned failed = 0, resets = 0;
        ASSERT_EQ(std::sscanf(r.output.c_str() + counters, "Bulk IN: %u transfer(s) failed, %u pipe reset(s)",
                              &failed, &resets),
                  2)
            << r.output.substr(counters, 60);
        EXPECT_GT(resets, 0u) << r.output.substr(counters, 60);
        // Only COM9's pipe stalled: no other section names one.
        EXPECT_EQ(r.output.find("Bulk IN: ", counters + 1), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(line_row("COM9", "bulk-in-stall", 4, 4)), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(line_row("COM10", "slow-handset", 4, 4)), std::string::npos) << r.output;
        // Every other handset passed with the very replies of the first; the stalled and slow ones too.
        std::string first = slurp(r.frames_path + ".1");
        ASSERT_FALSE(first.empty()) << r.output;
        for (int k : {3, 4, 5, 6, 7, 8})
            EXPECT_EQ(slurp(r.frames_path + "." + std::to_string(k)), first) << "handset " << k;
        for (int k : {5, 6, 7, 8, 1})
            EXPECT_NE(r.output.find(line_row("COM" + std::to_string(6 + k), "all-pass", 4, 4)),
                      std::string::npos)
                << "COM" << 6 + k << "\n"
                << r.output;
        EXPECT_EQ(r.output.find("Expected to pass, did not"), std::string::npos) << r.output;
    }
}

} // namespace
