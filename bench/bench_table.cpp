#include "bench_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

const int kRepetitions = 5;

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const Row *find(const std::vector<Row> &all, const std::string &name) {
    for (const Row &r : all) {
        if (r.name == name) {
            return &r;
        }
    }
    return nullptr;
}

std::string json_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

double wall_us_per_op(const Row &row) {
    return row.ops > 0 ? row.wall_s * 1e6 / row.ops : 0;
}

double cpu_us_per_op(const Row &row) {
    return row.ops > 0 ? row.cpu_s * 1e6 / row.ops : 0;
}

double mb_per_s(const Row &row) {
    if (row.modelled_mbps >= 0) {
        return row.modelled_mbps;
    }
    return row.wall_s > 0 ? row.bytes / row.wall_s / 1e6 : 0;
}

double cpu_ms_per_mb(const Row &row) {
    return row.bytes > 0 ? row.cpu_s * 1e3 / (row.bytes / 1e6) : 0;
}

Row measure(const std::string &group, const std::string &name, double bytes_per_op, double min_s,
            const std::function<void(uint64_t n)> &body) {
    struct Run {
        uint64_t n;
        double wall;
        double cpu;
    };
    auto run = [&](uint64_t n) {
        auto start = std::chrono::steady_clock::now();
        double cpu0 = process_cpu_s();
        body(n);
        double cpu1 = process_cpu_s();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Run{n, wall, cpu1 - cpu0};
    };
    // Calibrate: grow n until one run takes a fifth of the span asked for.
    const double slice = min_s / kRepetitions;
    Run r = run(1);
    while (r.wall < slice && r.n < (1ull << 40)) {
        double grow = r.wall > 0 ? slice / r.wall * 1.2 : 10;
        r = run(static_cast<uint64_t>(static_cast<double>(r.n) * (grow > 10 ? 10 : (grow < 2 ? 2 : grow))));
    }
    // The machine is shared: the median of several runs, each as long as the calibrated one.
    std::vector<Run> runs{r};
    while (min_s > 0 && runs.size() < static_cast<size_t>(kRepetitions)) {
        runs.push_back(run(r.n));
    }
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.wall < b.wall; });
    const Run &median = runs[runs.size() / 2];
    Row row;
    row.group = group;
    row.name = name;
    row.ops = static_cast<double>(median.n);
    row.bytes = bytes_per_op * static_cast<double>(median.n);
    row.wall_s = median.wall;
    row.cpu_s = median.cpu;
    return row;
}

static double ratio_to(const Row &row, const std::string &name, const std::vector<Row> &all) {
    const Row *base = name.empty() ? nullptr : find(all, name);
    if (base == nullptr) {
        return 0;
    }
    if (row.bytes > 0 || row.modelled_mbps >= 0) {
        double b = mb_per_s(*base);
        return b > 0 ? mb_per_s(row) / b : 0;
    }
    double b = wall_us_per_op(*base);
    return b > 0 ? wall_us_per_op(row) / b : 0;
}

double ratio_to_baseline(const Row &row, const std::vector<Row> &all) {
    return ratio_to(row, row.baseline, all);
}

double ratio_to_baseline2(const Row &row, const std::vector<Row> &all) {
    return ratio_to(row, row.baseline2, all);
}

void print_table(const std::vector<Row> &rows, const std::string &machine) {
    std::printf("machine: %s\n\n", machine.c_str());
    std::printf("%-12s %-64s %10s %10s %10s %10s %8s %8s  %s\n", "group", "path", "wall us/op", "cpu us/op",
                "MB/s", "cpu ms/MB", "ratio", "ratio2", "baseline / baseline2");
    for (const Row &r : rows) {
        bool data = r.bytes > 0 || r.modelled_mbps >= 0;
        char mbps[32] = "-";
        char cpumb[32] = "-";
        if (data) {
            std::snprintf(mbps, sizeof mbps, "%.2f", mb_per_s(r));
            if (r.bytes > 0) {
                std::snprintf(cpumb, sizeof cpumb, "%.3f", cpu_ms_per_mb(r));
            }
        }
        char wall[32] = "-";
        char cpu[32] = "-";
        if (r.ops > 0) {
            std::snprintf(wall, sizeof wall, "%.3f", wall_us_per_op(r));
            std::snprintf(cpu, sizeof cpu, "%.3f", cpu_us_per_op(r));
        }
        char ratio[32] = "-";
        double q = ratio_to_baseline(r, rows);
        if (q > 0) {
            std::snprintf(ratio, sizeof ratio, "%.3f", q);
        }
        char ratio2[32] = "-";
        double q2 = ratio_to_baseline2(r, rows);
        if (q2 > 0) {
            std::snprintf(ratio2, sizeof ratio2, "%.4f", q2);
        }
        std::string against = r.baseline;
        if (!r.baseline2.empty()) {
            against += " / " + r.baseline2;
        }
        std::printf("%-12s %-64s %10s %10s %10s %10s %8s %8s  %s%s%s\n", r.group.c_str(), r.name.c_str(),
                    wall, cpu, mbps, cpumb, ratio, ratio2, against.c_str(), r.note.empty() ? "" : "  ",
                    r.note.c_str());
    }
    std::fflush(stdout);
}

bool write_json(const std::vector<Row> &rows, const std::string &machine, const std::string &path) {
    std::ofstream out(path);
    if (!out) {
        return false;
    }
    out << "{\n  \"machine\": \"" << json_escape(machine) << "\",\n  \"rows\": [\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        out << "    {\"group\": \"" << json_escape(r.group) << "\", \"name\": \"" << json_escape(r.name)
            << "\", \"ops\": " << r.ops << ", \"bytes\": " << r.bytes << ", \"wall_s\": " << r.wall_s
            << ", \"cpu_s\": " << r.cpu_s << ", \"wall_us_per_op\": " << wall_us_per_op(r)
            << ", \"cpu_us_per_op\": " << cpu_us_per_op(r) << ", \"mb_per_s\": " << mb_per_s(r)
            << ", \"cpu_ms_per_mb\": " << cpu_ms_per_mb(r) << ", \"baseline\": \"" << json_escape(r.baseline)
            << "\", \"ratio\": " << ratio_to_baseline(r, rows) << ", \"baseline2\": \""
            << json_escape(r.baseline2) << "\", \"ratio2\": " << ratio_to_baseline2(r, rows)
            << ", \"note\": \"" << json_escape(r.note) << "\"}" << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
    return static_cast<bool>(out);
}

std::string row_to_line(const Row &row) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%.17g\t%.17g\t%.17g\t%.17g", row.ops, row.bytes, row.wall_s,
                  row.cpu_s);
    char modelled[32];
    std::snprintf(modelled, sizeof modelled, "%.17g", row.modelled_mbps);
    return row.group + "\t" + row.name + "\t" + numbers + "\t" + row.baseline + "\t" + row.baseline2 + "\t" +
           row.note + "\t" + modelled;
}

bool row_from_line(const std::string &line, Row *row) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    if (fields.size() < 6) {
        return false;
    }
    fields.resize(10);
    row->group = fields[0];
    row->name = fields[1];
    row->ops = std::atof(fields[2].c_str());
    row->bytes = std::atof(fields[3].c_str());
    row->wall_s = std::atof(fields[4].c_str());
    row->cpu_s = std::atof(fields[5].c_str());
    row->baseline = fields[6];
    row->baseline2 = fields[7];
    row->note = fields[8];
    // Rows of a model carry their figure last; measured rows carry -1 there (or nothing).
    row->modelled_mbps = fields[9].empty() ? -1 : std::atof(fields[9].c_str());
    return true;
}

bool add_rows_of(const std::string &program, const std::vector<std::string> &args, std::vector<Row> &rows) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + program;
    if (access(path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is not built here: its rows are left out\n", program.c_str());
        return true;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return false;
    }
    std::string out;
    char buf[4096];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Row row;
        if (row_from_line(line, &row)) {
            rows.push_back(row);
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string machine_description() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                model = line.substr(colon + 2);
            }
            break;
        }
    }
    std::string load;
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s, %u hardware threads, load average at start %s", model.c_str(),
                  std::thread::hardware_concurrency(), load.substr(0, load.find(' ')).c_str());
    return buf;
}

} // namespace bench
