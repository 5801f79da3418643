// perfbench_line_brevicom, perfbench_line_tallicom: a station's line through one loaded driver, for perfbench
// to read. The whole command table on 1, 4 and 16 handsets at once, each with its own agent, USB device and
// COM port; a row per line length, its time the slowest session's, compared with one handset alone.
//
//   perfbench_line_DRIVER [--tiny] [--seconds S] [--agent PATH]
//
// --tiny (the test command's run) runs one command on 1 and 2 handsets; --seconds is taken and ignored (a
// session is as long as its table). The rows are left out, and the exit status is 1, when a session did not
// go as its handset expects (a test that should pass did not, a wrong record) or the stand-ins found a rule
// broken or pool left after removal and unload.
#include "bench_table.h"

#include "handset_root.h"
#include "line_sessions.h"
#include "scenarios.h"
#include "sim_session.h"
#include "usb_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

double process_cpu_s() {
    struct rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

std::string row_name(size_t handsets) {
    return "whole table, " + std::to_string(handsets) + (handsets == 1 ? " handset" : " handsets") +
           " at once, through " + PERFBENCH_LINE_DRIVER;
}

// One line of `count` handsets; its row, or false with the reason.
bool run_line(size_t count, const handset_sim::SessionOptions &base, bench::Row *row, std::string *error) {
    const handset_sim::Scenario *scenario = handset_sim::find_scenario("all-pass");
    char tmpl[] = "/tmp/perfbench-line.XXXXXX";
    if (scenario == nullptr || mkdtemp(tmpl) == nullptr) {
        *error = "cannot make the handset roots";
        return false;
    }
    const std::string top = tmpl;
    std::unique_ptr<handset_sim::UsbLine> line =
        handset_sim::UsbLine::load(PERFBENCH_LINE_DRIVER, DriverEntry, {}, error);
    bool ok = line != nullptr;
    std::vector<handset_sim::LineSession> sessions(count);
    for (size_t i = 0; ok && i < count; ++i) {
        const std::string root = top + "/" + handset_sim::UsbLine::port_name(i);
        std::error_code made;
        std::filesystem::create_directories(root, made);
        ok = !made && handset_sim::write_handset_root(root, *scenario, error) &&
             line->plug(i, root + "/dev/ttyS1", error);
        sessions[i].options = base;
        sessions[i].options.root = root;
        sessions[i].options.open_link = [&line, i](std::string *why) { return line->open_link(i, why); };
    }
    double cpu0 = process_cpu_s();
    if (ok)
        handset_sim::run_sessions_at_once(sessions);
    double cpu = process_cpu_s() - cpu0;
    double slowest = 0, sum = 0;
    for (size_t i = 0; ok && i < count; ++i) {
        const handset_sim::LineSession &s = sessions[i];
        if (!s.ran) {
            *error = handset_sim::UsbLine::port_name(i) + ": " + s.error;
            ok = false;
            break;
        }
        std::vector<std::string> unmet = handset_sim::unmet_expectations(*scenario, s.result);
        if (!unmet.empty()) {
            *error = handset_sim::UsbLine::port_name(i) + ": " + unmet.front();
            ok = false;
        }
        slowest = std::max(slowest, s.result.seconds);
        sum += s.result.seconds;
    }
    for (handset_sim::LineSession &s : sessions)
        s.options.open_link = nullptr;
    if (line) {
        for (const std::string &problem : line->finish()) {
            if (ok)
                *error = std::string(PERFBENCH_LINE_DRIVER) + ": " + problem;
            ok = false;
        }
        line.reset();
    }
    std::error_code removed;
    std::filesystem::remove_all(top, removed);
    if (!ok)
        return false;
    row->group = "whole line";
    row->name = row_name(count);
    row->ops = 1;
    row->wall_s = slowest;
    row->cpu_s = cpu;
    char note[240];
    std::snprintf(
        note, sizeof note,
        "time: the slowest of %zu sessions (mean %.2f s), boot frame to the record read back; CPU: the "
        "station's process (links, driver, stand-ins, devices, bridges); every record right, no rule "
        "violation, no pool left",
        count, sum / static_cast<double>(count));
    row->note = note;
    if (count > 1)
        row->baseline = row_name(1);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bool tiny = false;
    const char *env_agent = std::getenv("TESTAGENT_BIN");
    handset_sim::SessionOptions base;
    base.agent = env_agent != nullptr && env_agent[0] != '\0' ? env_agent : PERFBENCH_DEFAULT_AGENT;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            tiny = true;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            ++i;
        } else if (std::strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
            base.agent = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--tiny] [--seconds S] [--agent PATH]\n", argv[0]);
            return 2;
        }
    }
    // perfbench holds its programs to one CPU; a line of handsets is about running side by side, as a
    // station's many cores let it.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN) && c < CPU_SETSIZE; ++c)
        CPU_SET(static_cast<int>(c), &all);
    sched_setaffinity(0, sizeof all, &all);
    if (tiny)
        base.only = {0x00};
    std::vector<size_t> lengths = tiny ? std::vector<size_t>{1, 2} : std::vector<size_t>{1, 4, 16};
    bool ok = true;
    for (size_t count : lengths) {
        bench::Row row;
        std::string error;
        if (!run_line(count, base, &row, &error)) {
            std::fprintf(stderr, "%s: %zu handset(s): %s\n", argv[0], count, error.c_str());
            ok = false;
            continue;
        }
        std::printf("%s\n", bench::row_to_line(row).c_str());
        std::fflush(stdout);
    }
    std::fflush(stderr);
    // The stand-ins are down; leave without their static destructors, which may wait for service threads.
    wk::remove_host_dirs();
    std::_Exit(ok ? 0 : 1);
}
