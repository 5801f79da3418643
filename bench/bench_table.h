// The benchmark's table: one row per measured path, with its absolute figures and its ratio to a
// baseline measured in the same run (a pipe or memcpy for data, the host's own thread wake-up for
// hand-offs), printed as a table and written as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Row {
    std::string group;     // "baseline", "stand-in", "agent", "bus ceiling", ...
    std::string name;      // what was measured
    double ops = 0;        // operations done
    double bytes = 0;      // bytes moved (0 where the row is not about data)
    double wall_s = 0;     // elapsed time
    double cpu_s = 0;      // CPU time of the whole process over the same span
    std::string baseline;  // the row this one is compared with ("" for none)
    std::string baseline2; // a second one (memcpy of the same chunks for data rows)
    std::string note;      // what the figure means where it is not plain
    // Rows computed from a model rather than measured carry their figure here.
    double modelled_mbps = -1;
};

double wall_us_per_op(const Row &row);
double cpu_us_per_op(const Row &row);
double mb_per_s(const Row &row);      // bytes / wall time, in 10^6 bytes per second
double cpu_ms_per_mb(const Row &row); // CPU milliseconds per 10^6 bytes

// Runs `body(n)` for n operations: n grows until a run takes a fifth of `min_s`, then five runs
// of that n give the median's wall and process CPU time. min_s 0 runs the body once with n 1.
Row measure(const std::string &group, const std::string &name, double bytes_per_op, double min_s,
            const std::function<void(uint64_t n)> &body);

// Ratio of a row to its baseline: time per operation for hand-offs, throughput for data.
double ratio_to_baseline(const Row &row, const std::vector<Row> &all);
double ratio_to_baseline2(const Row &row, const std::vector<Row> &all);

void print_table(const std::vector<Row> &rows, const std::string &machine);
bool write_json(const std::vector<Row> &rows, const std::string &machine, const std::string &path);

// One row as a tab-separated line and back, for rows measured by another program of the bench.
std::string row_to_line(const Row &row);
bool row_from_line(const std::string &line, Row *row);

// Runs the bench program `program` (a sibling of this one) with `args` and adds the rows it
// prints; false when it could not run or failed (a program not built here is left out).
bool add_rows_of(const std::string &program, const std::vector<std::string> &args, std::vector<Row> &rows);

// CPU model, core count and load average, for the table's heading.
std::string machine_description();

} // namespace bench
