// station history --serial S [--db FILE]        every run of one handset
// station report [--since DATE] [--db FILE]      runs, first-pass yield per test and overall, top failures
// station import FILE.json ... [--db FILE]       adds runs written elsewhere (the Windows build) to the
// history
#include "history_command.h"

#include "run_history.h"
#include "run_results.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace station {
namespace {

struct Args {
    std::string db, serial, since;
    std::vector<std::string> files;
};

// 0 parsed, -1 help printed, 2 usage error (printed).
int parse(int argc, char **argv, const char *usage, bool wants_serial, bool wants_since, bool wants_files,
          Args *a) {
    // The caller must have checked that argv[1] is there: it names the command in the messages,
    // and the options start at argv[2].
    const std::string command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // An option that this command does not take leaves slot null and ends as an unknown
        // argument: --since is refused by history, and --serial by report.
        std::string *slot = arg == "--db"                       ? &a->db
                            : arg == "--serial" && wants_serial ? &a->serial
                            : arg == "--since" && wants_since   ? &a->since
                                                                : nullptr;
        if (arg == "-h" || arg == "--help") {
            std::printf("%s", usage);
            return -1;
        }
        if (slot != nullptr) {
            // An empty value is refused like a missing one, so a field that is still empty after
            // parsing means the option was not given.
            if (v == nullptr || *v == '\0') {
                std::fprintf(stderr, "station %s: %s needs a value\n%s", command.c_str(), arg.c_str(), usage);
                return 2;
            }
            *slot = v;
            // Steps over the value, which would otherwise be read as an argument of its own.
            ++i;
        } else if (wants_files && arg.rfind("--", 0) != 0) {
            // Files and options may come in any order; only a name that starts with "--" cannot be
            // given as a file.
            a->files.push_back(arg);
        } else {
            std::fprintf(stderr, "station %s: unknown argument '%s'\n%s", command.c_str(), arg.c_str(),
                         usage);
            return 2;
        }
    }
    if (wants_serial && a->serial.empty()) {
        std::fprintf(stderr, "station %s: give --serial S\n%s", command.c_str(), usage);
        return 2;
    }
    if (wants_files && a->files.empty()) {
        std::fprintf(stderr, "station %s: give the JSON results to import\n%s", command.c_str(), usage);
        return 2;
    }
    // A date or time as the results hold them: 2027-01-04 or 2027-01-04T06:30:00Z.
    if (wants_since && !a->since.empty()) {
        const std::string &s = a->since;
        // The length is tested first, so the indexes below stay inside the string. Only the shape
        // of the first ten characters counts: digits with dashes at 4 and 7. "2027-1-4" fails on
        // its length, while a time after the date is not looked at.
        bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
        for (size_t i = 0; ok && i < 10; ++i)
            ok = i == 4 || i == 7 || (s[i] >= '0' && s[i] <= '9');
        if (!ok) {
            std::fprintf(stderr,
                         "station %s: --since takes a date (YYYY-MM-DD, or with a time as in the "
                         "results), not '%s'\n",
                         command.c_str(), s.c_str());
            return 2;
        }
    }
    return 0;
}

// Returns null when the history cannot be opened, with the reason already printed, so callers must
// not print it again. Without --db the default path is used.
std::unique_ptr<RunHistory> open_history(const Args &a, const char *command) {
    std::string error;
    auto history = RunHistory::open(a.db.empty() ? default_history_path() : a.db, &error);
    if (!history)
        std::fprintf(stderr, "station %s: %s\n", command, error.c_str());
    return history;
}

} // namespace

int history_main(int argc, char **argv) {
    static const char usage[] =
        "usage: station history --serial S [--db FILE]   (every run of one handset)\n";
    Args a;
    // Help asked for ends with exit status 0 and a usage error with 2; failures of the work itself
    // give 1 below.
    if (int rc = parse(argc, argv, usage, true, false, false, &a); rc != 0)
        return rc < 0 ? 0 : rc;
    auto history = open_history(a, "history");
    std::string out, error;
    if (!history || !history->history_of(a.serial, &out, &error)) {
        // With no history, open_history has printed the reason and error is still empty; only a
        // failed query is reported here.
        if (history)
            std::fprintf(stderr, "station history: %s\n", error.c_str());
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

int report_main(int argc, char **argv) {
    static const char usage[] = "usage: station report [--since DATE] [--db FILE]   (runs, first-pass yield, "
                                "most frequent failures)\n";
    Args a;
    if (int rc = parse(argc, argv, usage, false, true, false, &a); rc != 0)
        return rc < 0 ? 0 : rc;
    auto history = open_history(a, "report");
    std::string out, error;
    // Without --since an empty string is passed on, which parse lets through unchecked.
    if (!history || !history->report(a.since, &out, &error)) {
        if (history)
            std::fprintf(stderr, "station report: %s\n", error.c_str());
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

// Handles each file on its own: one that fails is reported and skipped, and the rest are still
// imported. The exit status is 1 if at least one failed, even when others were added.
int import_main(int argc, char **argv) {
    static const char usage[] =
        "usage: station import FILE.json ... [--db FILE]   (adds runs written by another "
        "station, such as the Windows build, to the history)\n";
    Args a;
    if (int rc = parse(argc, argv, usage, false, false, true, &a); rc != 0)
        return rc < 0 ? 0 : rc;
    auto history = open_history(a, "import");
    if (!history)
        return 1;
    int status = 0;
    for (const std::string &file : a.files) {
        // Binary mode keeps the bytes as they are, with no line-end conversion on Windows.
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The false turns exceptions off: text that does not parse gives a discarded value, tested
        // below, so one bad file does not end the whole import.
        nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
        HandsetRecord record;
        std::string error;
        // The order matters: a file that did not open leaves empty text, which is also discarded
        // as JSON, so the stream is tested first here and in the message. record_from_document
        // runs only on a document that parsed, and error holds its reason.
        if (!in || document.is_discarded() || !record_from_document(document, &record, &error)) {
            std::fprintf(stderr, "station import: %s: %s\n", file.c_str(),
                         !in                       ? "cannot be read"
                         : document.is_discarded() ? "not JSON"
                                                   : error.c_str());
            status = 1;
            continue;
        }
        // The history is handed the parsed document written out again by dump, not the bytes of
        // the file, so white space may differ from the file's.
        if (!history->add(record, &error, document.dump())) {
            std::fprintf(stderr, "station import: %s: %s\n", file.c_str(), error.c_str());
            status = 1;
            continue;
        }
        std::printf("%s: run of %s on %s at %s added\n", file.c_str(),
                    record.serial.empty() ? "(no serial)" : record.serial.c_str(), record.port.c_str(),
                    record.start.c_str());
    }
    return status;
}

} // namespace station
