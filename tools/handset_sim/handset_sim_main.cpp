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
#include "line_sessions.h"
#include "scenarios.h"
#include "sim_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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
#include "link_fault.h"
#include "usb_line.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
#endif

namespace {

// COM7 to COM70: more ports than a station's hubs take.
constexpr int kMostHandsets = 64;

std::string usage_text() {
    char text[4096];
    std::snprintf(
        text, sizeof(text),
        "usage: handset-sim [SCENARIO] [--only SUB,SUB...] [--root DIR] [--keep] [--agent PATH]\n"
        "                   [--runner PROGRAM] [--gap MS] [--frame-work N] [--driver NAME] [--frames FILE]\n"
        "                   [--port-setting NAME=NUMBER] [--prepare] [--handsets N]\n"
        "                   [--handset-scenario K=SCENARIO]\n"
        "       handset-sim --list | --describe SCENARIO | --help\n"
        "  SCENARIO      the simulated handset (default all-pass; --list shows them)\n"
        "  --driver      the station's path to the agent: brevicom (its COM port on the kernel stand-in, "
        "the\n"
        "                handset's USB bulk pipes bridged to the agent's serial device), tallicom likewise,\n"
        "                or none (a pty wired straight to the agent's serial device; the default)\n"
        "  --port-setting NAME=NUMBER  with --driver: a REG_DWORD in the port's hardware key (may repeat)\n"
        "  --handsets    N handsets at once (default 1), each with its own agent, USB device and COM port\n"
        "                (COM7, COM8, ...) on the one loaded driver, their sessions at the same time\n"
        "  --handset-scenario K=SCENARIO  handset K (from 1) runs SCENARIO instead (may repeat)\n"
        "  --frames      write every reply the station recorded to FILE: a line per test, its frames in hex\n"
        "                (with several handsets: FILE.1, FILE.2, ...)\n"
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
    int handsets = 1;
    std::vector<std::pair<int, std::string>> scenario_of;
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
        } else if (a == "--handsets") {
            std::string text;
            char *end = nullptr;
            long v = value(&text) ? std::strtol(text.c_str(), &end, 10) : 0;
            if (text.empty() || end == nullptr || *end != '\0' || v < 1 || v > kMostHandsets)
                return usage_error("--handsets takes a number from 1 to " + std::to_string(kMostHandsets) +
                                   ", not '" + text + "'");
            handsets = static_cast<int>(v);
        } else if (a == "--handset-scenario") {
            std::string text, number;
            size_t eq = std::string::npos;
            char *end = nullptr;
            long v = 0;
            if (value(&text) && (eq = text.find('=')) != std::string::npos && eq > 0) {
                number = text.substr(0, eq);
                v = std::strtol(number.c_str(), &end, 10);
            }
            if (end == nullptr || *end != '\0' || eq + 1 >= text.size())
                return usage_error("--handset-scenario needs K=SCENARIO (handset K, from 1, runs SCENARIO)");
            scenario_of.emplace_back(static_cast<int>(v), text.substr(eq + 1));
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
    // Per handset: its scenario (the one named, unless --handset-scenario gives it another).
    std::vector<const handset_sim::Scenario *> handset_scenarios(static_cast<size_t>(handsets), scenario);
    for (const auto &[number, name] : scenario_of) {
        if (number < 1 || number > handsets)
            return usage_error("--handset-scenario " + std::to_string(number) + ": there are " +
                               std::to_string(handsets) + " handset(s)");
        const handset_sim::Scenario *s = handset_sim::find_scenario(name);
        if (s == nullptr)
            return usage_error("--handset-scenario: no scenario \"" + name + "\" (see --list)");
        handset_scenarios[static_cast<size_t>(number - 1)] = s;
    }
    for (const handset_sim::Scenario *s : handset_scenarios)
        if (driver == "none" && !s->link_fault.empty())
            return usage_error("scenario " + s->name +
                               " acts on the USB link: it needs --driver brevicom or tallicom");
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
    const std::string top_root = options.root;
    const size_t count = static_cast<size_t>(handsets);
    // One handset: the root itself; several: a root each under it.
    auto root_of = [&](size_t i) {
        return count == 1 ? top_root : top_root + "/handset-" + std::to_string(i + 1);
    };
    // What the progress and the results call each handset: its COM port (the driver's path), or its
    // number on ptys wired straight to the agents.
    auto label_of = [&](size_t i) {
#ifdef HANDSET_SIM_WITH_DRIVER
        return handset_sim::UsbLine::port_name(i);
#else
        return "handset " + std::to_string(i + 1);
#endif
    };
    for (size_t i = 0; i < count; ++i) {
        bool made = count == 1 || ::mkdir(root_of(i).c_str(), 0755) == 0 || errno == EEXIST;
        if (!made)
            error = "cannot make " + root_of(i) + ": " + std::strerror(errno);
        if (!made || !handset_sim::write_handset_root(root_of(i), *handset_scenarios[i], &error)) {
            std::fprintf(stderr, "handset-sim: %s%s\n", made_root ? "" : "--root: ", error.c_str());
            if (made_root)
                remove_root(top_root);
            return 1;
        }
    }
    if (prepare_only) {
        for (size_t i = 0; i < count; ++i)
            std::printf("Handset root for scenario %s: %s (TESTAGENT_ROOT=%s testagent)\n",
                        handset_scenarios[i]->name.c_str(), root_of(i).c_str(), root_of(i).c_str());
        return 0;
    }
    if (count == 1) {
        std::printf("Scenario %s: %s\nHandset root: %s\n", scenario->name.c_str(), scenario->summary.c_str(),
                    top_root.c_str());
    } else {
        std::printf("%zu handsets at once, roots under %s:\n", count, top_root.c_str());
        for (size_t i = 0; i < count; ++i)
            std::printf("  %-9s scenario %s: %s\n", label_of(i).c_str(), handset_scenarios[i]->name.c_str(),
                        handset_scenarios[i]->summary.c_str());
    }
    std::printf("Starting the agent%s (%s%s%s) and waiting for %s boot frame...\n", count == 1 ? "" : "s",
                options.runner.c_str(), options.runner.empty() ? "" : " ", options.agent.c_str(),
                count == 1 ? "its" : "their");
    std::fflush(stdout);
    // Sessions on other handsets print too: a line goes out whole.
    std::mutex print_lock;
    const int label_width = static_cast<int>(label_of(count - 1).size());
    auto say = [&](size_t i, const std::string &text) {
        std::lock_guard<std::mutex> hold(print_lock);
        if (count == 1)
            std::printf("%s\n", text.c_str());
        else
            std::printf("%-*s  %s\n", label_width, label_of(i).c_str(), text.c_str());
        std::fflush(stdout);
    };
    std::vector<handset_sim::LineSession> sessions(count);
    for (size_t i = 0; i < count; ++i) {
        sessions[i].options = options;
        sessions[i].options.root = root_of(i);
        sessions[i].options.on_command = [&, i](const handset_sim::CommandResult &r, size_t done,
                                                size_t total) {
            std::string line = handset_sim::format_progress(r, done, total);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            say(i, line);
        };
    }
    std::vector<std::vector<std::string>> problems(count);
    std::vector<std::vector<std::string>> notes(count);
    std::vector<std::string> line_problems;
#ifdef HANDSET_SIM_WITH_DRIVER
    std::printf(
        "Loading %s on the kernel stand-in, plugging the handset%s USB device%s (%s%s), bridging %s to "
        "the agent%s serial device%s...\n",
        HANDSET_SIM_DRIVER, count == 1 ? "'s" : "s'", count == 1 ? "" : "s",
        handset_sim::UsbLine::port_name(0).c_str(),
        count == 1 ? "" : (" to " + handset_sim::UsbLine::port_name(count - 1)).c_str(),
        count == 1 ? "it" : "each", count == 1 ? "'s" : "s'", count == 1 ? "" : "s");
    std::fflush(stdout);
    std::unique_ptr<handset_sim::UsbLine> line =
        handset_sim::UsbLine::load(HANDSET_SIM_DRIVER, DriverEntry, port_settings, &error);
    for (size_t i = 0; line && i < count; ++i)
        if (!line->plug(i, root_of(i) + "/dev/ttyS1", &error)) {
            line->finish();
            line.reset();
        }
    if (!line) {
        std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
        if (made_root && !keep)
            remove_root(top_root);
        return 1;
    }
    std::vector<std::unique_ptr<handset_sim::LinkFault>> faults;
    for (size_t i = 0; i < count; ++i) {
        faults.push_back(std::make_unique<handset_sim::LinkFault>(
            *line, i, handset_scenarios[i]->link_fault, [&, i](const std::string &text) { say(i, text); }));
        faults[i]->at_start();
        handset_sim::LinkFault *fault = faults[i].get();
        sessions[i].options.open_link = [&, i](std::string *why) { return line->open_link(i, why); };
        sessions[i].options.before_test = [fault](uint8_t sub_cmd) { fault->before_test(sub_cmd); };
    }
#endif
    handset_sim::run_sessions_at_once(sessions);
#ifdef HANDSET_SIM_WITH_DRIVER
    const uint8_t in_endpoint = std::string(HANDSET_SIM_DRIVER) == "tallicom" ? 0x82 : 0x81;
    for (size_t i = 0; i < count; ++i) {
        std::vector<std::string> found = faults[i]->finish(in_endpoint, &notes[i]);
        if (sessions[i].ran)
            problems[i] = found;
        sessions[i].options.open_link = nullptr;
    }
    faults.clear();
    line_problems = line->finish();
    line.reset();
#endif
    bool passed = true;
    for (size_t i = 0; i < count; ++i) {
        handset_sim::LineSession &s = sessions[i];
        if (count > 1)
            std::printf("\n==== %s (%s) ====\n", label_of(i).c_str(), handset_scenarios[i]->name.c_str());
        if (!s.ran) {
            std::fprintf(stderr, "handset-sim: %s%s%s (%s)\n", count == 1 ? "" : label_of(i).c_str(),
                         count == 1 ? "" : ": ", s.error.c_str(),
                         made_root && !keep ? "--keep keeps the handset root with the agent's log"
                                            : ("the agent's log: " + root_of(i) + "/log").c_str());
            passed = false;
            continue;
        }
        for (const std::string &n : notes[i])
            std::printf("%s\n", n.c_str());
        if (options.frame_work_frames > 0)
            std::fputs(handset_sim::format_frame_work(s.result).c_str(), stdout);
        else
            std::printf("\n%s", handset_sim::format_results(s.result).c_str());
        std::string frames_path =
            count == 1 || frames_file.empty() ? frames_file : frames_file + "." + std::to_string(i + 1);
        if (!frames_path.empty() && !write_frames(frames_path, s.result)) {
            std::fprintf(stderr, "handset-sim: cannot write %s\n", frames_path.c_str());
            passed = false;
        }
        if (s.result.cut_off != nullptr || !problems[i].empty())
            passed = false;
        if (handset_scenarios[i]->every_test_passes)
            for (const handset_sim::CommandResult &r : s.result.commands)
                if (r.verdict != "PASS" && r.verdict != "STEPS OK") {
                    std::printf("Expected to pass, did not: 0x%02X %s (%s)\n", r.spec->sub_cmd, r.spec->name,
                                r.verdict.c_str());
                    passed = false;
                }
        for (const std::string &p : problems[i])
            std::printf("%s: %s\n", HANDSET_SIM_DRIVER, p.c_str());
    }
    if (count > 1) {
        std::printf("\n%-9s %-14s %-8s %6s %6s %6s  %s\n", "Port", "Scenario", "Session", "Tests", "Passed",
                    "Time", "Cut off");
        for (size_t i = 0; i < count; ++i) {
            const handset_sim::LineSession &s = sessions[i];
            size_t ok = 0;
            for (const handset_sim::CommandResult &r : s.result.commands)
                ok += r.verdict == "PASS" || r.verdict == "STEPS OK";
            std::printf("%-9s %-14s %-8s %6zu %6zu %5.1fs  %s\n", label_of(i).c_str(),
                        handset_scenarios[i]->name.c_str(), s.ran ? "ran" : "not run",
                        s.result.commands.size(), ok, s.result.seconds,
                        s.result.cut_off != nullptr ? s.result.cut_off->name : "-");
        }
    }
    if (std::string(HANDSET_SIM_DRIVER) != "none") {
        if (line_problems.empty() &&
            std::all_of(problems.begin(), problems.end(), [](const auto &p) { return p.empty(); }))
            std::printf(
                "%s: every request completed, no rule violation, no pool left after removal and unload.\n",
                HANDSET_SIM_DRIVER);
        for (const std::string &p : line_problems)
            std::printf("%s: %s\n", HANDSET_SIM_DRIVER, p.c_str());
        passed = passed && line_problems.empty();
    }
    if (made_root && !keep) {
        remove_root(top_root);
    } else {
        std::printf("\nKept the handset root%s %s (log, device.log, shell.log, properties).\n",
                    count == 1 ? "" : "s under", top_root.c_str());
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
