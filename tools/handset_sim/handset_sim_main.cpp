// handset-sim: the real test agent against a simulated handset, for a named scenario.
//
//   handset-sim [SCENARIO] [--only SUB,SUB...] [--root DIR] [--keep] [--agent PATH] [--runner PROGRAM]
//   handset-sim --list
//   handset-sim --describe SCENARIO
#include "handset_root.h"
#include "scenarios.h"
#include "sim_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifndef HANDSET_SIM_DEFAULT_AGENT
#define HANDSET_SIM_DEFAULT_AGENT "testagent"
#endif

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: handset-sim [SCENARIO] [--only SUB,SUB...] [--root DIR] [--keep] [--agent PATH]\n"
        "                   [--runner PROGRAM] [--gap MS] [--frame-work N]\n"
        "SUB is a sub cmd in hexadecimal (for example --only 0A,17); the default runs the whole table.\n"
        "--gap MS: how long a frame that gets no reply is left alone before the next (default %d).\n"
        "--frame-work N: instead of the table, N placeholder frames back to back, and the agent's work per\n"
        "frame measured from one reply to the next.\n"
        "       handset-sim --list | --describe SCENARIO\n"
        "The agent defaults to TESTAGENT_BIN or the one built here, the runner to TESTAGENT_RUNNER.\n",
        station::Link::kDefaultSendGapMs);
    return 2;
}

std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

} // namespace

int main(int argc, char **argv) {
    std::string scenario_name = "all-pass";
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
        if (a == "--list") {
            for (const handset_sim::Scenario &s : handset_sim::scenarios())
                std::printf("%-26s %s\n", s.name.c_str(), s.summary.c_str());
            return 0;
        } else if (a == "--describe") {
            std::string name;
            const handset_sim::Scenario *s = value(&name) ? handset_sim::find_scenario(name) : nullptr;
            if (s == nullptr)
                return usage();
            std::fputs(handset_sim::handset_description(*s).c_str(), stdout);
            return 0;
        } else if (a == "--root") {
            if (!value(&options.root))
                return usage();
        } else if (a == "--agent") {
            if (!value(&options.agent))
                return usage();
        } else if (a == "--runner") {
            if (!value(&options.runner))
                return usage();
        } else if (a == "--only") {
            std::string list;
            if (!value(&list))
                return usage();
            for (size_t at = 0; at < list.size();) {
                size_t comma = list.find(',', at);
                std::string item =
                    list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                char *end = nullptr;
                unsigned long sub = std::strtoul(item.c_str(), &end, 16);
                if (item.empty() || end == nullptr || *end != '\0' || sub > 0xFF)
                    return usage();
                options.only.push_back(static_cast<uint8_t>(sub));
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (a == "--gap" || a == "--frame-work") {
            std::string text;
            char *end = nullptr;
            long v = value(&text) ? std::strtol(text.c_str(), &end, 10) : -1;
            if (text.empty() || end == nullptr || *end != '\0' || v < 0 || v > 600000)
                return usage();
            (a == "--gap" ? options.send_gap_ms : options.frame_work_frames) = static_cast<int>(v);
        } else if (a == "--keep") {
            keep = true;
        } else if (!a.empty() && a[0] != '-') {
            scenario_name = a;
        } else {
            return usage();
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
    std::printf("Scenario %s: %s\nHandset root: %s\n\n", scenario->name.c_str(), scenario->summary.c_str(),
                options.root.c_str());
    std::fflush(stdout);
    handset_sim::SessionResult result;
    bool ran = handset_sim::run_session(options, &result, &error);
    if (!ran)
        std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    else if (options.frame_work_frames > 0)
        std::fputs(handset_sim::format_frame_work(result).c_str(), stdout);
    else
        std::fputs(handset_sim::format_results(result).c_str(), stdout);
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
