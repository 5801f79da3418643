// handset-sim: the real test agent against a simulated handset, for a named scenario.
//
//   handset-sim [SCENARIO] [--driver brevicom|tallicom|none] [--only SUB,SUB...] [--root DIR] [--keep]
//               [--agent PATH] [--runner PROGRAM] [--gap MS] [--frame-work N]
//
// Built three times: handset-sim itself (the station on a pty wired straight to the agent's serial
// device) and handset-sim-brevicom, handset-sim-tallicom with that driver linked in (each driver image
// defines DriverEntry); handset-sim runs the one --driver names, from its own directory.
//   handset-sim --list
//   handset-sim --describe SCENARIO
//   handset-sim --help
#include "handset_root.h"
#include "scenarios.h"
#include "sim_session.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef HANDSET_SIM_DEFAULT_AGENT
#define HANDSET_SIM_DEFAULT_AGENT "testagent"
#endif
#ifndef HANDSET_SIM_DRIVER
#define HANDSET_SIM_DRIVER "none"
#else
#include "usb_chain.h"

#include <atomic>
#include <thread>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
#endif

namespace {

std::string usage_text() {
    char text[3072];
    std::snprintf(
        text, sizeof(text),
        "usage: handset-sim [SCENARIO] [--only SUB,SUB...] [--root DIR] [--keep] [--agent PATH]\n"
        "                   [--runner PROGRAM] [--gap MS] [--frame-work N] [--driver NAME] [--frames FILE]\n"
        "                   [--port-setting NAME=NUMBER] [--prepare]\n"
        "       handset-sim --list | --describe SCENARIO | --help\n"
        "  SCENARIO      the simulated handset (default all-pass; --list shows them)\n"
        "  --driver      the station's path to the agent: brevicom (its COM port on the kernel stand-in, "
        "the\n"
        "                handset's USB bulk pipes bridged to the agent's serial device), tallicom likewise,\n"
        "                or none (a pty wired straight to the agent's serial device; the default)\n"
        "  --port-setting NAME=NUMBER  with --driver: a REG_DWORD in the port's hardware key (may repeat)\n"
        "  --frames      write every reply the station recorded to FILE: a line per test, its frames in hex\n"
        "  --prepare     with --root: only make the handset root (to run the agent on it by hand) and exit\n"
        "  --only        run just these commands: sub cmds in hexadecimal, for example --only 0A,17\n"
        "  --root        make the handset under DIR (default: a temporary directory, removed afterwards)\n"
        "  --keep        keep the handset root (the agent's log, device.log, shell.log, properties)\n"
        "  --agent       the testagent binary (default TESTAGENT_BIN or the one built here)\n"
        "  --runner      a program that runs it, e.g. qemu-arm (default TESTAGENT_RUNNER)\n"
        "  --gap         how long a frame that gets no reply is left alone before the next (default %d ms)\n"
        "  --frame-work  instead of the table, N placeholder frames back to back, and the agent's work per\n"
        "                frame measured from one reply to the next\n"
        "Exit status: 0 the session ran (the table gives each test's verdict), 1 it could not run (no boot\n"
        "frame, ...), the link was cut off, the stand-ins found a driver fault, or a scenario whose every\n"
        "test passes had one that did not; 2 usage error.\n",
        station::Link::kDefaultSendGapMs);
    return text;
}

int usage_error(const std::string &what) {
    std::fprintf(stderr, "handset-sim: %s\n%s", what.c_str(), usage_text().c_str());
    return 2;
}

std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

// "0A,17" into sub cmds of the table; false with the reason for anything else.
bool parse_only(const std::string &list, std::vector<uint8_t> *out, std::string *error) {
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char *end = nullptr;
        unsigned long sub = std::strtoul(item.c_str(), &end, 16);
        if (item.empty() || end == nullptr || *end != '\0' || sub > 0xFF) {
            *error = "--only: '" + item + "' is not a sub cmd (hexadecimal 00 to FF, separated by commas)";
            return false;
        }
        if (!handset_sim::is_table_command(static_cast<uint8_t>(sub))) {
            char text[96];
            std::snprintf(text, sizeof(text), "--only: 0x%02lX is not a command of the table", sub);
            *error = text;
            return false;
        }
        out->push_back(static_cast<uint8_t>(sub));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

// The replies of each test as the station recorded them, without their times: "0x01 backlight_cmd: 7E..
// 7E..".
bool write_frames(const std::string &path, const handset_sim::SessionResult &result) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        return false;
    for (const handset_sim::CommandResult &r : result.commands) {
        std::fprintf(out, "0x%02X %s:", r.spec->sub_cmd, r.spec->name);
        for (const station::Frame &f : r.frames)
            std::fprintf(out, " %s", station::to_hex(f.raw, "").c_str());
        std::fprintf(out, "\n");
    }
    return std::fclose(out) == 0;
}

// The handset root this run made (a mkdtemp name of ours, no quote in it).
void remove_root(const std::string &root) {
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "handset-sim: could not remove %s\n", root.c_str());
}

// This program's own path, to find the builds beside it.
std::string self_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    path[n] = '\0';
    return path;
}

// The agent must be a program this run can start: executable itself, or a file the runner can read.
bool check_agent(const handset_sim::SessionOptions &options, std::string *error) {
    struct stat st;
    if (::stat(options.agent.c_str(), &st) != 0) {
        *error = options.agent + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = options.agent + " is not a file";
        return false;
    }
    if (::access(options.agent.c_str(), options.runner.empty() ? X_OK : R_OK) != 0) {
        *error = options.agent + (options.runner.empty() ? " cannot be run: " : " cannot be read: ") +
                 std::strerror(errno);
        return false;
    }
    return true;
}

// A file to write at the end: its folder must exist and take files, and it must not be a folder.
bool check_output_file(const std::string &path, std::string *error) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = path + " is a directory";
        return false;
    }
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no folder " + folder + " to write " + path + " in";
        return false;
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        *error = "cannot write in " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string scenario_name = "all-pass";
    bool scenario_given = false;
    handset_sim::SessionOptions options;
    options.agent = env_or("TESTAGENT_BIN", HANDSET_SIM_DEFAULT_AGENT);
    options.runner = env_or("TESTAGENT_RUNNER", "");
    bool keep = false;
    std::string driver = "none";
    std::vector<std::pair<std::string, uint32_t>> port_settings;
    std::string frames_file;
    bool prepare_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        } else if (a == "--list") {
            for (const handset_sim::Scenario &s : handset_sim::scenarios())
                std::printf("%-26s %s\n", s.name.c_str(), s.summary.c_str());
            return 0;
        } else if (a == "--describe") {
            std::string name;
            if (!value(&name))
                return usage_error("--describe needs a SCENARIO");
            const handset_sim::Scenario *s = handset_sim::find_scenario(name);
            if (s == nullptr)
                return usage_error("--describe: no scenario \"" + name + "\" (see --list)");
            std::fputs(handset_sim::handset_description(*s).c_str(), stdout);
            return 0;
        } else if (a == "--root") {
            if (!value(&options.root))
                return usage_error("--root needs a DIR");
        } else if (a == "--agent") {
            if (!value(&options.agent))
                return usage_error("--agent needs a PATH");
        } else if (a == "--runner") {
            if (!value(&options.runner))
                return usage_error("--runner needs a PROGRAM");
        } else if (a == "--only") {
            std::string list, error;
            if (!value(&list))
                return usage_error("--only needs sub cmds, for example --only 0A,17");
            if (!parse_only(list, &options.only, &error))
                return usage_error(error);
        } else if (a == "--gap" || a == "--frame-work") {
            std::string text;
            char *end = nullptr;
            if (!value(&text))
                return usage_error(a + (a == "--gap" ? " needs MS" : " needs N"));
            long v = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || end == nullptr || *end != '\0' || v < 0 || v > 600000)
                return usage_error(a + " takes a number from 0 to 600000, not '" + text + "'");
            (a == "--gap" ? options.send_gap_ms : options.frame_work_frames) = static_cast<int>(v);
        } else if (a == "--driver") {
            if (!value(&driver) || (driver != "brevicom" && driver != "tallicom" && driver != "none"))
                return usage_error("--driver needs brevicom, tallicom or none");
        } else if (a == "--port-setting") {
            std::string text;
            size_t eq = std::string::npos;
            char *end = nullptr;
            unsigned long v = 0;
            if (value(&text) && (eq = text.find('=')) != std::string::npos && eq > 0)
                v = std::strtoul(text.c_str() + eq + 1, &end, 0);
            if (end == nullptr || end == text.c_str() + eq + 1 || *end != '\0' || v > 0xFFFFFFFFul)
                return usage_error(
                    "--port-setting needs NAME=NUMBER (a REG_DWORD of the port, e.g. UseContinuousRead=1)");
            port_settings.emplace_back(text.substr(0, eq), static_cast<uint32_t>(v));
        } else if (a == "--prepare") {
            prepare_only = true;
        } else if (a == "--frames") {
            if (!value(&frames_file))
                return usage_error("--frames needs a FILE");
        } else if (a == "--keep") {
            keep = true;
        } else if (!a.empty() && a[0] != '-') {
            if (scenario_given)
                return usage_error("one SCENARIO only ('" + scenario_name + "' and '" + a + "' given)");
            scenario_name = a;
            scenario_given = true;
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    const handset_sim::Scenario *scenario = handset_sim::find_scenario(scenario_name);
    if (scenario == nullptr) {
        std::fprintf(stderr, "handset-sim: no scenario \"%s\" (see --list)\n", scenario_name.c_str());
        return 2;
    }
    if (driver == "none" && !scenario->link_fault.empty())
        return usage_error("scenario " + scenario->name +
                           " acts on the USB link: it needs --driver brevicom or tallicom");
    if (driver != HANDSET_SIM_DRIVER) {
        if (std::string(HANDSET_SIM_DRIVER) != "none")
            return usage_error("this build carries " HANDSET_SIM_DRIVER ", not " + driver);
        // The build with that driver linked in, beside this one.
        std::string self = self_path();
        std::string sibling = self.substr(0, self.rfind('/') + 1) + "handset-sim-" + driver;
        execv(sibling.c_str(), argv);
        std::fprintf(stderr, "handset-sim: the %s chain is not built here (%s: %s)\n", driver.c_str(),
                     sibling.c_str(), std::strerror(errno));
        return 1;
    }
    bool made_root = options.root.empty();
    if (prepare_only && made_root)
        return usage_error("--prepare needs --root DIR");
    std::string error;
    // What can be checked before the session is, so that a wrong path is named now, not after the run.
    if (!prepare_only && !check_agent(options, &error))
        return usage_error("--agent: " + error);
    if (!frames_file.empty() && !check_output_file(frames_file, &error))
        return usage_error("--frames: " + error);
    if (made_root) {
        char tmpl[] = "/tmp/handset-sim.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::fprintf(stderr, "handset-sim: cannot make a handset root in /tmp: %s\n",
                         std::strerror(errno));
            return 1;
        }
        options.root = tmpl;
    }
    if (!handset_sim::write_handset_root(options.root, *scenario, &error)) {
        std::fprintf(stderr, "handset-sim: %s%s\n", made_root ? "" : "--root: ", error.c_str());
        if (made_root)
            remove_root(options.root);
        return 1;
    }
    if (prepare_only) {
        std::printf("Handset root for scenario %s: %s (TESTAGENT_ROOT=%s testagent)\n",
                    scenario->name.c_str(), options.root.c_str(), options.root.c_str());
        return 0;
    }
    std::printf("Scenario %s: %s\nHandset root: %s\n", scenario->name.c_str(), scenario->summary.c_str(),
                options.root.c_str());
    std::printf("Starting the agent (%s%s%s) and waiting for its boot frame...\n", options.runner.c_str(),
                options.runner.empty() ? "" : " ", options.agent.c_str());
    std::fflush(stdout);
    options.on_command = [](const handset_sim::CommandResult &r, size_t done, size_t total) {
        std::fputs(handset_sim::format_progress(r, done, total).c_str(), stdout);
        std::fflush(stdout);
    };
#ifdef HANDSET_SIM_WITH_DRIVER
    std::printf(
        "Loading %s on the kernel stand-in, plugging the handset's USB device, bridging it to the agent's "
        "serial device...\n",
        HANDSET_SIM_DRIVER);
    std::fflush(stdout);
    std::unique_ptr<handset_sim::UsbChain> chain = handset_sim::UsbChain::start(
        HANDSET_SIM_DRIVER, DriverEntry, options.root + "/dev/ttyS1", port_settings, &error);
    if (!chain) {
        std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
        if (made_root && !keep)
            remove_root(options.root);
        return 1;
    }
    options.open_link = [&](std::string *why) { return chain->open_link(why); };
    std::thread puller;
    if (scenario->link_fault == "slow-handset") {
        usbsim::FaultOptions slow;
        slow.delay_ms = 300;
        chain->device()->fault(usbsim::FaultKind::Slow, slow);
    }
    options.before_test = [&](uint8_t sub_cmd) {
        if (scenario->link_fault == "bulk-in-stall" && sub_cmd == 0x00)
            chain->device()->fault(usbsim::FaultKind::StallIn);
        if (scenario->link_fault == "cable-pulled" && sub_cmd == 0x01 && !puller.joinable())
            puller = std::thread([&] {
                // In the middle of the backlight test, between its step replies.
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                std::printf("-- the USB cable is pulled --\n");
                std::fflush(stdout);
                chain->pull_cable();
            });
    };
#endif
    handset_sim::SessionResult result;
    bool ran = handset_sim::run_session(options, &result, &error);
    std::vector<std::string> problems;
#ifdef HANDSET_SIM_WITH_DRIVER
    if (puller.joinable())
        puller.join();
    if (ran && scenario->link_fault == "bulk-in-stall") {
        usbsim::EndpointCounters in =
            chain->device()->counters(std::string(HANDSET_SIM_DRIVER) == "tallicom" ? 0x82 : 0x81);
        std::printf("Bulk IN: %u transfer(s) failed, %u pipe reset(s)\n", in.failed, in.resets);
        if (in.resets == 0)
            problems.push_back("the stalled bulk IN pipe was never reset");
    }
    if (chain->transfer_errors().count > 0)
        std::printf(
            "Station: %u read(s) or write(s) failed with a transfer error (last status 0x%08X) and were "
            "retried\n",
            chain->transfer_errors().count, static_cast<unsigned>(chain->transfer_errors().last));
    options.open_link = nullptr;
    for (const std::string &p : chain->finish())
        problems.push_back(p);
    chain.reset();
#endif
    if (!ran)
        std::fprintf(stderr, "handset-sim: %s (%s)\n", error.c_str(),
                     made_root && !keep ? "--keep keeps the handset root with the agent's log"
                                        : ("the agent's log: " + options.root + "/log").c_str());
    else if (options.frame_work_frames > 0)
        std::fputs(handset_sim::format_frame_work(result).c_str(), stdout);
    else
        std::printf("\n%s", handset_sim::format_results(result).c_str());
    if (ran && !frames_file.empty() && !write_frames(frames_file, result)) {
        std::fprintf(stderr, "handset-sim: cannot write %s\n", frames_file.c_str());
        ran = false;
    }
    bool passed = ran && result.cut_off == nullptr && problems.empty();
    if (ran && scenario->every_test_passes)
        for (const handset_sim::CommandResult &r : result.commands)
            if (r.verdict != "PASS" && r.verdict != "STEPS OK") {
                std::printf("Expected to pass, did not: 0x%02X %s (%s)\n", r.spec->sub_cmd, r.spec->name,
                            r.verdict.c_str());
                passed = false;
            }
    if (ran && std::string(HANDSET_SIM_DRIVER) != "none") {
        if (problems.empty())
            std::printf(
                "%s: every request completed, no rule violation, no pool left after removal and unload.\n",
                HANDSET_SIM_DRIVER);
        for (const std::string &p : problems)
            std::printf("%s: %s\n", HANDSET_SIM_DRIVER, p.c_str());
    }
    if (made_root && !keep) {
        remove_root(options.root);
    } else {
        std::printf("\nKept the handset root %s (log, device.log, shell.log, properties).\n",
                    options.root.c_str());
    }
    int status = passed ? 0 : 1;
#ifdef HANDSET_SIM_WITH_DRIVER
    // The stand-ins are down; leave without their static destructors, which may wait for service threads.
    std::fflush(stdout);
    std::fflush(stderr);
    wk::remove_host_dirs();
    std::_Exit(status);
#endif
    return status;
}
