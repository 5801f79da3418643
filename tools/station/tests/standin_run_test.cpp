// A station run through a port driver on the stand-ins: brevicom on the kernel stand-in, the simulated
// handset's USB device bridged to the real agent's serial device, and the station's plan run on the driver's
// COM port through the comm layer, as the Windows station drives a COM port.
#include "handset_root.h"
#include "handset_run.h"
#include "operator_answers.h"
#include "run_results.h"
#include "scenarios.h"
#include "test_plan.h"
#include "usb_chain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

// The driver's entry point, declared here so that its address can be handed to the USB chain. The
// C linkage has to match the definition or the test does not link.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

TEST(StationOnTheStandIns, APlanRunsThroughBrevicomsComPort) {
    char dir[] = "/tmp/station-standin.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = std::string(dir) + "/handset";
    std::string error;
    ASSERT_TRUE(handset_sim::write_handset_root(root, *handset_sim::find_scenario("all-pass"), &error))
        << error;
    // The run must report this text without its leading QVSN as the handset's serial.
    std::ofstream(root + "/dev/block/mmcblk0p8", std::ios::trunc) << "QVSNSTANDIN0000000000001";
    // Clears the path that is given to the chain next for the serial device.
    std::filesystem::remove(root + "/dev/ttyS1");

    auto chain = handset_sim::UsbChain::start("brevicom", DriverEntry, root + "/dev/ttyS1", {}, &error);
    ASSERT_TRUE(chain) << error;
    std::unique_ptr<station::Link> link = chain->open_link(&error);
    ASSERT_TRUE(link) << error;
    pid_t agent = fork();
    if (agent == 0) {
        setenv("TESTAGENT_ROOT", root.c_str(), 1);
        execl(TESTAGENT_BIN, TESTAGENT_BIN, static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the test process's
        // exit handlers and flushing its copied output buffers.
        _exit(127);
    }

    station::TestPlan plan;
    ASSERT_TRUE(station::parse_plan(R"({"name": "through the driver",
        "tests": ["version_info", "eeprom_cmd", "vibrator_cmd", "lcd_cmd", "keybl_cmd"]})",
                                    "standin.json", &plan, &error))
        << error;
    // Nobody watches this handset, so the operator's tests are answered yes without asking.
    auto answers = station::assumed_answers(true);
    station::HandsetRunOptions options;
    options.station = "standin";
    options.port = handset_sim::UsbChain::kPortName;
    options.send_gap_ms = 300;
    station::HandsetRecord record = station::run_handset(link.get(), "", plan, *answers, options);

    // Everything is taken down before the results are checked, so a failed check leaves no agent
    // or folder behind. The agent goes first, then the link, then the chain that opened it.
    kill(agent, SIGKILL);
    int status;
    // Reaps the agent; a wait broken off by a signal is begun again.
    while (waitpid(agent, &status, 0) < 0 && errno == EINTR) {
    }
    link.reset();
    std::vector<std::string> problems = chain->finish();
    chain.reset();
    std::filesystem::remove_all(dir);

    EXPECT_EQ(record.overall, "PASS") << station::run_document(record).dump(2);
    EXPECT_EQ(record.port, "COM7");
    EXPECT_EQ(record.serial, "STANDIN0000000000001");
    ASSERT_EQ(record.tests.size(), 5u);
    // Results keep the plan's order, so index 2 is vibrator_cmd and index 4 is keybl_cmd. Both
    // code lists must end in 2, AUTOTEST_RET_DONE.
    EXPECT_EQ(record.tests[2].attempts.back().codes, (std::vector<uint32_t>{6, 7, 2}));
    EXPECT_EQ(record.tests[4].attempts.back().codes, (std::vector<uint32_t>{6, 2}));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

} // namespace
