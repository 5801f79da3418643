// The performance table: every measured path beside same-run baselines. Not a test: run it by hand
// (README, "Performance"); the test command runs it once with --tiny to keep it working.
//
//   perfbench [--tiny] [--seconds S] [--json FILE] [--all-cpus]
//
// By default the process is held to the one CPU it starts on: on a shared or virtual machine a
// wake-up across CPUs costs whatever the other CPU is doing (tens of microseconds when it idles in
// a guest), which swamps the paths measured here. On one CPU every row, baselines included, pays
// the same switch and the figures repeat from run to run; --all-cpus lifts it.
#include "agent_rows.h"
#include "baseline_rows.h"
#include "ceiling_rows.h"
#include "standin_rows.h"

#include <cstdio>
#include <sched.h>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    bench::Size size{0.3, false};
    bool pin = true;
    bool failed = false;
    std::string json = "perfbench.json";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            size = {0.0, true};
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            size.min_s = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--all-cpus") == 0) {
            pin = false;
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--tiny] [--seconds S] [--json FILE] [--all-cpus]\n", argv[0]);
            return 2;
        }
    }
    std::string machine = bench::machine_description();
    if (pin) {
        int cpu = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu < 0 ? 0 : cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            machine += ", the process held to CPU " + std::to_string(cpu < 0 ? 0 : cpu);
        }
    } else {
        machine += ", threads on any CPU";
    }
    std::vector<bench::Row> rows;
    bench::add_baseline_rows(rows, size);
    // Each driver's data path, measured by its own program (held to the same CPU).
    std::vector<std::string> child_args;
    if (size.tiny) {
        child_args.push_back("--tiny");
    } else {
        child_args.push_back("--seconds");
        child_args.push_back(std::to_string(size.min_s));
    }
    for (const char *program : {"perfbench_brevicom", "perfbench_tallicom"}) {
        if (!bench::add_rows_of(program, child_args, rows)) {
            std::fprintf(stderr, "%s: did not run or failed; its rows are missing\n", program);
            failed = true;
        }
    }
    // The whole system: the station's frames to the real agent on each path, and the agent's own work.
    for (const char *program : {"perfbench_chain", "perfbench_chain_brevicom", "perfbench_chain_tallicom",
                                "perfbench_line_brevicom", "perfbench_line_tallicom"}) {
        if (!bench::add_rows_of(program, child_args, rows)) {
            std::fprintf(stderr, "%s: did not run or failed; its rows are missing\n", program);
            failed = true;
        }
    }
    bench::add_standin_rows(rows, size);
    bench::add_agent_rows(rows, size);
    bench::add_bus_limit_rows(rows);
    bench::print_table(rows, machine);
    if (!bench::write_json(rows, machine, json)) {
        std::fprintf(stderr, "could not write %s\n", json.c_str());
        return 1;
    }
    std::printf("\nJSON: %s\n", json.c_str());
    return failed ? 1 : 0;
}
