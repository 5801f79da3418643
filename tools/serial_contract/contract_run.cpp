/*
 * Runs the chosen contract rows against a port, one after another, and prints a verdict line for
 * each and a summary. A row goes through the same steps: ask whether the host can run it, open the
 * port, reset its state, run the row, close the handle. The raw outcome is then adjusted twice,
 * first by what the host itself gets wrong and then by the differences kept for this driver and
 * mode. Only a failure that neither explains counts as a fail in the totals, which the callers
 * turn into their exit status.
 */
#include "contract_run.h"

#include "contract_differences.h"
#include "contract_rows.h"

#include <algorithm>

namespace serial_contract {

namespace {

// An id in the list that matches no row is not reported; it just selects nothing.
bool wanted(const RunOptions &options, const char *id) {
    return options.only.empty() ||
           std::find(options.only.begin(), options.only.end(), id) != options.only.end();
}

} // namespace

RunTotals run_table(Port &port, const RunOptions &options, std::FILE *out) {
    RunTotals totals;
    std::string where =
        options.driver + (options.mode.empty() ? "" : " (" + options.mode + ")") + " on " + port.host();
    std::fprintf(out, "serial contract: %s\n", where.c_str());
    const std::vector<Row> &table = rows();
    // Counted ahead so that the progress numbers cover the selected rows: two ids that both exist
    // print as 1/2 and 2/2.
    size_t count = 0;
    for (const Row &row : table)
        count += wanted(options, row.id) ? 1 : 0;
    size_t index = 0;
    for (const Row &row : table) {
        if (!wanted(options, row.id))
            continue;
        ++index;
        // Each row on a handle of its own, so that what one row leaves in the driver (events, a
        // request the driver would not let go) cannot decide the next one.
        Outcome outcome;
        // Asked before the open, so a row this host cannot run never touches the driver.
        std::string not_here = port.host_cannot_run(row.id);
        if (!not_here.empty()) {
            ++totals.gap;
            std::fprintf(out, "[%2zu/%zu] %-20s %-10s %s | %s\n", index, count, row.id, "gap",
                         not_here.c_str(), row.call);
            std::fflush(out);
            continue;
        }
        uint32_t opened = port.open();
        if (opened != 0) {
            outcome = {Verdict::Fail, "the port did not open (error " + std::to_string(opened) + ")"};
        } else {
            reset_port(port);
            outcome = row.run(port);
            // The removal row keeps its handle open, and the port's destructor closes it later.
            // For the others a failed close overrides a pass or a gap, but not a failure, whose
            // detail is the earlier finding.
            if (std::string(row.id) != "after-removal") {
                uint32_t closed = port.close();
                if (closed != 0 && outcome.verdict != Verdict::Fail)
                    outcome = {Verdict::Fail, "CloseHandle failed (error " + std::to_string(closed) + ")"};
            }
        }
        // Only a failure of a row that ran can be put down to the host; a port that did not open
        // stays a failure.
        if (outcome.verdict == Verdict::Fail && opened == 0) {
            std::string departure = port.host_departure(row.id);
            if (!departure.empty())
                outcome = {Verdict::Gap, departure + "; the row found: " + outcome.detail};
        }
        // A kept difference is what the driver answers to the row, so it applies only to a row that ran.
        const Difference *kept =
            opened == 0 ? find_difference(options.driver.c_str(), options.mode.c_str(), row.id) : nullptr;
        const char *verdict = "pass";
        std::string text;
        switch (outcome.verdict) {
        case Verdict::Pass:
            ++totals.pass;
            // Still a pass, but the text tells the maintainer that the kept difference may be out
            // of date.
            if (kept != nullptr)
                text = std::string("(the difference kept in ") + kept->readme + ", row \"" +
                       kept->readme_row + "\", was not seen)";
            break;
        case Verdict::Gap:
            ++totals.gap;
            verdict = "gap";
            text = outcome.detail;
            break;
        case Verdict::Fail:
            if (kept != nullptr) {
                ++totals.difference;
                verdict = "difference";
                text = std::string(kept->readme) + ", row \"" + kept->readme_row + "\": " + outcome.detail;
            } else {
                ++totals.fail;
                verdict = "FAIL";
                text = outcome.detail;
            }
            break;
        }
        std::fprintf(out, "[%2zu/%zu] %-20s %-10s %s | %s\n", index, count, row.id, verdict, text.c_str(),
                     row.call);
        std::fflush(out);
    }
    std::fprintf(out, "serial contract: %s: %u pass, %u difference, %u fail, %u gap\n", where.c_str(),
                 totals.pass, totals.difference, totals.fail, totals.gap);
    return totals;
}

} // namespace serial_contract
