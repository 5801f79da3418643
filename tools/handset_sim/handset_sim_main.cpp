// handset-sim: the real test agent against a simulated handset, for a named scenario.
//
//   handset-sim [SCENARIO] [--only SUB,SUB...] [--root DIR] [--keep] [--agent PATH] [--runner PROGRAM]
//   handset-sim --list
//   handset-sim --describe SCENARIO
//   handset-sim --help
#include "handset_root.h"
#include "scenarios.h"
#include "sim_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef HANDSET_SIM_DEFAULT_AGENT
#define HANDSET_SIM_DEFAULT_AGENT "testagent"
#endif

namespace {

const char *const kUsage =
    "usage: handset-sim [SCENARIO] [--only SUB,SUB...] [--root DIR] [--keep] [--agent PATH]\n"
    "                   [--runner PROGRAM] [--gap MS] [--frame-work N]\n"
    "       handset-sim --list | --describe SCENARIO | --help\n"
    "  SCENARIO   the simulated handset (default all-pass; --list shows them)\n"
    "  --only     run just these commands: sub cmds in hexadecimal, for example --only 0A,17\n"
    "  --root     make the handset under DIR (default: a temporary directory, removed afterwards)\n"
    "  --keep     keep the handset root (the agent's log, device.log, shell.log, properties)\n"
    "  --agent    the testagent binary (default TESTAGENT_BIN or the one built here)\n"
    "  --runner   a program that runs it, e.g. qemu-arm (default TESTAGENT_RUNNER)\n"
    "  --gap      how long a frame that gets no reply is left alone before the next, in ms (default 600)\n"
    "  --frame-work N  instead of the table, N placeholder frames back to back, and the agent's work per\n"
    "             frame measured from one reply to the next\n"
    "Exit status: 0 the session ran (the table gives each test's verdict), 1 it could not run (no boot\n"
    "frame, ...), 2 usage error.\n";

int usage_error(const std::string &what) {
    std::fprintf(stderr, "handset-sim: %s\n%s", what.c_str(), kUsage);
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

} // namespace

int main(int argc, char **argv) {
    std::string scenario_name = "all-pass";
    bool scenario_given = false;
    handset_sim::SessionOptions options;
    options.agent = env_or("TESTAGENT_BIN", HANDSET_SIM_DEFAULT_AGENT);
    options.runner = env_or("TESTAGENT_RUNNER", "");
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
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
            long v = value(&text) ? std::strtol(text.c_str(), &end, 10) : -1;
            if (text.empty() || end == nullptr || *end != '\0' || v < 0 || v > 600000)
                return usage_error(a + " needs a number from 0 to 600000");
            (a == "--gap" ? options.send_gap_ms : options.frame_work_frames) = static_cast<int>(v);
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
    bool made_root = options.root.empty();
    if (made_root) {
        char tmpl[] = "/tmp/handset-sim.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("handset-sim: mkdtemp");
            return 2;
        }
        options.root = tmpl;
    }
    std::string error;
    if (!handset_sim::write_handset_root(options.root, *scenario, &error)) {
        std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
        return 2;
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
    handset_sim::SessionResult result;
    bool ran = handset_sim::run_session(options, &result, &error);
    if (!ran)
        std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    else if (options.frame_work_frames > 0)
        std::fputs(handset_sim::format_frame_work(result).c_str(), stdout);
    else
        std::printf("\n%s", handset_sim::format_results(result).c_str());
    if (made_root && !keep) {
        std::string cmd = "rm -rf '" + options.root + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "handset-sim: could not remove %s\n", options.root.c_str());
    } else {
        std::printf("\nKept the handset root %s (log, device.log, shell.log, properties).\n",
                    options.root.c_str());
    }
    return ran ? 0 : 1;
}
