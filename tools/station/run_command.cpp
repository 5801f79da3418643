// station run --port PORT [--port PORT ...] [--plan FILE] [--answers FILE | --assume pass|fail] ...
//
// Everything a run needs is checked before a frame goes out: the plan, the answers for every port, the
// results folder and the history. Then every port gets its own session at the same time; a port that does
// not open or sends no boot frame ends its own session only. Each test's verdict is one progress line with
// its port; when all have ended, each handset's run is written as a JSON document, a line of the CSV summary
// and a test suite of the JUnit file, and added to the history.
#include "run_command.h"

#include "console.h"
#include "handset_run.h"
#include "operator_answers.h"
#include "parallel_runs.h"
#include "run_results.h"
#include "serial_port.h"
#include "test_plan.h"
#ifdef STATION_HAS_HISTORY
#include "run_history.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace station {
namespace {

// The format's two fields are filled in order by the arguments at the end: the history path, then
// the default gap. The path's field and its argument sit under the same #ifdef and have to stay
// together, or the gap would be matched with the wrong field.
void run_usage(FILE *to = stderr) {
    std::fprintf(
        to,
        "usage: station run --port PORT [--port PORT ...] [options]\n"
        "  --port PORT         a handset's port (may repeat); a range in brackets gives several:\n"
        "                      /dev/ttyUSB[0-3], COM[3-6]\n"
#ifndef _WIN32
        "  --pty LINK          make a pty linked at LINK for an agent on this machine (may repeat)\n"
#endif
        "  --plan FILE         the test plan (JSON); default: the whole command table\n"
        "  --answers FILE      the operator's answers (\"TEST yes|no\" or \"PORT TEST yes|no\" a line)\n"
        "  --assume pass|fail  the same answer to every operator question (unattended runs)\n"
        "                      without either, questions are asked on the terminal\n"
        "  --station NAME      this station's name in the results (default: the computer's name)\n"
        "  --results DIR       where results are written (default station-results)\n"
#ifdef STATION_HAS_HISTORY
        "  --db FILE           the history database (default %s)\n"
        "  --no-history        do not add the runs to the history\n"
#endif
        "  --boot-timeout MS   how long to wait for a handset's boot frame (default 15000)\n"
        "  --open-wait MS      how long to keep trying a port that does not open yet (default 0)\n"
        "  --gap MS            pause after a frame that gets no reply (default %d)\n"
#ifdef _WIN32
        "  --read-poll MS      reads return at once and are polled every MS (default 0: the port's\n"
        "                      own read time-outs)\n"
#endif
        "Exit status: 0 every handset passed, 1 one did not (or could not be run), 2 bad usage, a\n"
        "refused plan or answers.\n",
#ifdef STATION_HAS_HISTORY
        default_history_path().c_str(),
#endif
        Link::kDefaultSendGapMs);
}

// Accepts a whole decimal number from 0 to kMaxTimeoutMs; "5s", an empty word and "-1" are
// refused, and *out then keeps its default. The option messages spell the limit out as 3600000, so
// they have to follow a change of the constant.
bool parse_ms(const char *text, int *out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > kMaxTimeoutMs)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Names the station when --station is not given; a failed system call leaves the fixed word
// "station", so the results are never without a name.
std::string computer_name() {
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof(name);
    // On success size has become the length without the closing null, so it can bound the string.
    if (GetComputerNameA(name, &size))
        return std::string(name, size);
#else
    char name[256] = {};
    // The array starts zeroed and the call is told of one byte less, so the name ends in a null
    // even where a long one is cut without it.
    if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0')
        return name;
#endif
    return "station";
}

bool stdin_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// One handset to run. The name is also the key for its answers and the label of its progress
// lines, and for a pty it is the path of the link.
struct Target {
    std::string name;
    bool pty = false;
};

// An empty string means the option was not given: the default plan, the terminal's questions, the
// computer's name or the default history path is then used by run_main().
struct RunOptions {
    std::vector<Target> targets;
    std::string plan_file, answers_file, assume, station, results = "station-results", db;
    bool history = true;
    int boot_timeout_ms = 15000, open_wait_ms = 0, gap_ms = Link::kDefaultSendGapMs, read_poll_ms = 0;
};

// 0 parsed, 2 a usage error (printed).
int parse_run_options(int argc, char **argv, RunOptions *o) {
    // Prints the message with the usage and returns 2, so a caller can report and leave in one
    // statement.
    auto bad = [](const std::string &message) {
        std::fprintf(stderr, "station run: %s\n", message.c_str());
        run_usage();
        return 2;
    };
    // Starts at 2 because argv[1] is the word that chose this command.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Looks at the next word without taking it; a branch that uses the value advances i
        // itself, once it has accepted it.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needs = [&](const char *what) { return bad(a + " needs " + what); };
        // Returns 0 with the value stored and taken, or 2 with the error already printed; the
        // check after the chain passes the 2 on.
        auto ms = [&](int *out) {
            if (v == nullptr)
                return needs("milliseconds (0 to 3600000)");
            if (!parse_ms(v, out))
                return bad(a + " takes milliseconds (0 to 3600000), not '" + v + "'");
            ++i;
            return 0;
        };
        int rc = 0;
        if (a == "-h" || a == "--help") {
            run_usage(stdout);
            // Not 0, which would let the run start: run_main() turns this negative value into exit
            // status 0.
            return -1;
        } else if (a == "--port" || a == "--pty") {
            if (v == nullptr)
                return needs(a == "--port" ? "a port" : "a path");
#ifdef _WIN32
            if (a == "--pty")
                return bad("--pty: there are no ptys on Windows; give --port COMn");
#endif
            std::vector<std::string> names;
            // A link's path is taken as it stands; brackets are expanded for --port only, where
            // COM[3-6] gives four targets.
            if (a == "--pty")
                names.push_back(v);
            else if (!expand_port_range(v, &names))
                return bad(std::string("--port: '") + v + "' is not a port or a range such as COM[3-6]");
            for (const std::string &n : names)
                o->targets.push_back({n, a == "--pty"});
            ++i;
        } else if (a == "--plan" || a == "--answers" || a == "--station" || a == "--results" || a == "--db" ||
                   a == "--assume") {
            if (v == nullptr || *v == '\0')
                return needs(a == "--station" ? "a name" : a == "--assume" ? "pass or fail" : "a path");
            // Picks the field that the option fills. --assume is what remains at the end of the
            // chain, so a path option added to the condition above needs its own case here, or it
            // would land in assume.
            std::string *slot = a == "--plan"      ? &o->plan_file
                                : a == "--answers" ? &o->answers_file
                                : a == "--station" ? &o->station
                                : a == "--results" ? &o->results
                                : a == "--db"      ? &o->db
                                                   : &o->assume;
            *slot = v;
            ++i;
            if (a == "--assume" && o->assume != "pass" && o->assume != "fail")
                return bad(std::string("--assume takes pass or fail, not '") + v + "'");
        } else if (a == "--no-history") {
            o->history = false;
        } else if (a == "--boot-timeout") {
            rc = ms(&o->boot_timeout_ms);
        } else if (a == "--open-wait") {
            rc = ms(&o->open_wait_ms);
        } else if (a == "--gap") {
            rc = ms(&o->gap_ms);
        } else if (a == "--read-poll") {
            rc = ms(&o->read_poll_ms);
        } else {
            return bad("unknown option '" + a + "'");
        }
        if (rc != 0)
            return rc;
    }
    if (o->targets.empty())
        return bad("give at least one --port");
    // Checked after the ranges are expanded, so an overlap such as COM[3-5] with COM5 is caught as
    // well. Two sessions on one name would compete for the same port.
    std::set<std::string> seen;
    for (const Target &t : o->targets)
        if (!seen.insert(t.name).second)
            return bad("the port " + t.name + " is given twice");
    if (!o->answers_file.empty() && !o->assume.empty())
        return bad("give --answers FILE or --assume, not both");
    return 0;
}

// Joins the codes for a progress line: 1 and 7 give "(1, 7)", an empty list "()".
std::string codes_text(const std::vector<uint32_t> &codes) {
    std::string out;
    for (uint32_t c : codes)
        out += (out.empty() ? "" : ", ") + std::to_string(c);
    return "(" + out + ")";
}

// Shows the codes of the last attempt only, and counts from 1: index 0 of 12 tests reads "[
// 1/12]". The fixed part is cut at 255 characters by snprintf; the number of attempts and the
// operator's answer are added to the string afterwards, so a long code list cannot push them out.
std::string progress_line(const HandsetRecord &r, size_t index) {
    const TestRecord &t = r.tests[index];
    char line[256];
    std::snprintf(line, sizeof(line), "[%s] [%2zu/%zu] 0x%02X %-22s %-10s %-11s %5.1f s", r.port.c_str(),
                  index + 1, r.tests.size(), t.planned.test->sub_cmd, t.planned.test->name, t.verdict.c_str(),
                  t.attempts.empty() ? "()" : codes_text(t.attempts.back().codes).c_str(), t.seconds);
    std::string out = line;
    if (t.attempts.size() > 1)
        out += "  attempts " + std::to_string(t.attempts.size());
    if (t.answer)
        out += std::string("  operator: ") + (t.answer->yes ? "yes" : "no");
    return out;
}

// Binary mode keeps "\n" as one byte on Windows too. Append adds to what is there and creates a
// missing file; otherwise the old content is replaced.
bool write_file(const std::filesystem::path &path, const std::string &text, bool append, std::string *error) {
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    out << text;
    // Closed before the check, so that an error in flushing the last bytes counts too. A failed
    // open also ends here: the stream is already in its failed state and the write does nothing.
    out.close();
    if (!out) {
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

// Null when the port could not be opened, with the reason of the last try in *error. The deadline
// is looked at after a try, so an --open-wait of 0 still makes one. With 500 and quick failures
// the tries come at about 0, 200, 400 and 600 ms. A pty is made once and not retried.
std::unique_ptr<Link> open_target(const Target &t, const RunOptions &o, std::string *error) {
    // The steady clock, so that setting the computer's time during the wait neither shortens nor
    // lengthens it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.open_wait_ms);
    for (;;) {
#ifndef _WIN32
        if (t.pty)
            return Link::create_pty(t.name, error);
#endif
        PortOptions port_options;
        port_options.read_poll_ms = o.read_poll_ms;
        Link::OpenFailure failure = Link::OpenFailure::kNone;
        if (auto link = open_serial_port(t.name, port_options, error, &failure))
            return link;
        // A port that is there but is no port will not become one; one that is missing may be plugged in.
        if (failure == Link::OpenFailure::kRefused || std::chrono::steady_clock::now() >= deadline)
            return nullptr;
#ifdef _WIN32
        Sleep(200);
#else
        usleep(200 * 1000);
#endif
    }
}

} // namespace

// Goes from the checks to the sessions and then to the JUnit file. Returns made before the
// sessions start give 2, or 0 for help; after that the status is 1 as soon as one handset did not
// pass or one result could not be written.
int run_main(int argc, char **argv) {
    RunOptions o;
    if (int rc = parse_run_options(argc, argv, &o); rc != 0)
        return rc < 0 ? 0 : rc;

    // Stays in force unless --plan names a file, whose content then takes its place.
    TestPlan plan = default_plan();
    std::string error;
    if (!o.plan_file.empty() && !read_plan_file(o.plan_file, &plan, &error)) {
        std::fprintf(stderr, "station run: plan refused: %s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<AnswerSource> answers;
    if (!o.answers_file.empty()) {
        auto file = std::make_unique<FileAnswers>();
        if (!file->load(o.answers_file, &error)) {
            std::fprintf(stderr, "station run: answers refused: %s\n", error.c_str());
            return 2;
        }
        // Each port is checked by itself, since a line may answer for one port only: with "COM3
        // 0x0D yes" alone, a plan where the operator judges 0x0D is refused for COM4.
        for (const Target &t : o.targets) {
            std::string missing = file->first_unanswered(plan, t.name);
            if (!missing.empty()) {
                std::fprintf(stderr, "station run: answers refused: %s has no answer for %s on %s\n",
                             o.answers_file.c_str(), missing.c_str(), t.name.c_str());
                return 2;
            }
        }
        // Handed over only now, because first_unanswered() belongs to FileAnswers and cannot be
        // called through AnswerSource.
        answers = std::move(file);
    } else if (!o.assume.empty()) {
        answers = assumed_answers(o.assume == "pass");
    } else {
        // A plan without operator tests asks nothing, so it may run without a terminal.
        if (plan.has_operator_tests() && !stdin_is_terminal()) {
            std::fprintf(stderr,
                         "station run: the plan has tests the operator judges and there is no terminal "
                         "to ask: give --answers FILE or --assume pass|fail\n");
            return 2;
        }
        answers = terminal_answers();
    }
    if (o.station.empty())
        o.station = computer_name();

    std::error_code ec;
    std::filesystem::create_directories(o.results, ec);
    // The return value of create_directories says only whether it made something, and is false for
    // a folder that was already there; the error code and the second look decide instead.
    if (ec || !std::filesystem::is_directory(o.results)) {
        std::fprintf(stderr, "station run: --results: cannot make the folder %s\n", o.results.c_str());
        return 2;
    }
#ifdef STATION_HAS_HISTORY
    std::unique_ptr<RunHistory> history;
    if (o.history) {
        history = RunHistory::open(o.db.empty() ? default_history_path() : o.db, &error);
        if (!history) {
            std::fprintf(stderr, "station run: --db: %s\n", error.c_str());
            return 2;
        }
    }
#else
    // An explicit --db is refused here rather than ignored, so nobody believes the runs were added
    // to a database. --no-history is still accepted and changes nothing.
    if (!o.db.empty()) {
        std::fprintf(stderr, "station run: --db: this build keeps no history (the Linux build does: import "
                             "the JSON results there with station import)\n");
        return 2;
    }
#endif

    console_line("station " + o.station + ": plan \"" + plan.name + "\" (" +
                 std::to_string(plan.tests.size()) + " tests, sha256 " + plan.checksum.substr(0, 12) +
                 ") on " + std::to_string(o.targets.size()) + " port" + (o.targets.size() == 1 ? "" : "s"));
    // Sized before the threads start and not resized after, so each session writes its own element
    // without a lock. The statuses are int for the same reason: elements of a vector<bool> can
    // share a byte.
    std::vector<HandsetRecord> records(o.targets.size());
    std::filesystem::path folder(o.results);
    std::vector<int> statuses(o.targets.size(), 0);
    // Each handset's run is kept as soon as it ends, so a station stopped later loses none that finished;
    // the files and the history take one handset at a time (a console turn covers the writes).
    auto keep = [&](size_t i) {
        const HandsetRecord &r = records[i];
        // Taken before the look for summary.csv below. Otherwise two handsets ending together
        // could both find it missing and both write the header.
        ConsoleTurn turn;
        std::string problems;
        std::filesystem::path document = folder / (run_file_stem(r) + ".json");
        std::string write_error;
        if (!write_file(document, run_document(r).dump(2) + "\n", false, &write_error))
            problems += "  (" + write_error + ")";
        // The header goes in only with the first line of a new file; later runs into the same
        // folder append below it.
        bool new_summary = !std::filesystem::exists(folder / "summary.csv");
        if (!write_file(folder / "summary.csv", (new_summary ? csv_header() + "\n" : "") + csv_line(r) + "\n",
                        true, &write_error))
            problems += "  (" + write_error + ")";
#ifdef STATION_HAS_HISTORY
        std::string history_error;
        // history is null after --no-history, and the step is then passed over.
        if (history && !history->add(r, &history_error))
            problems += "  (not added to the history: " + history_error + ")";
#endif
        int passed = 0;
        for (const TestRecord &t : r.tests)
            passed += t.verdict == "PASS";
        console_line("[" + r.port + "] " + (r.serial.empty() ? "(no serial)" : r.serial) + "  " + r.overall +
                     "  " + std::to_string(passed) + " of " + std::to_string(r.tests.size()) + " passed  " +
                     document.string() + problems);
        // A result that could not be kept gives 1 even when the handset passed.
        statuses[i] = r.overall != "PASS" || !problems.empty() ? 1 : 0;
    };
    // Returns when all sessions have ended, which is why the jobs may hold references to this
    // function's locals and why records is complete below.
    run_side_by_side(o.targets.size(), [&](size_t i) {
        const Target &t = o.targets[i];
        std::string open_error;
        // A null link does not end the job here: run_handset() gets it together with the reason,
        // and the record it returns is kept like the others.
        std::unique_ptr<Link> link = open_target(t, o, &open_error);
        if (link && t.pty)
            console_line("[" + t.name + "] pty " + link->slave_path() + " linked at " + t.name);
        HandsetRunOptions ho;
        ho.station = o.station;
        ho.port = t.name;
        ho.boot_timeout_ms = o.boot_timeout_ms;
        ho.send_gap_ms = o.gap_ms;
        ho.on_test = [](const HandsetRecord &r, size_t index) { console_line(progress_line(r, index)); };
        // The one answer source serves all sessions at once. Answers from a file are only read
        // after loading, and the terminal's questions take turns.
        records[i] = run_handset(link.get(), open_error, plan, *answers, ho);
        link.reset(); // the port is free for the next handset while the results are written
        if (!records[i].error.empty())
            console_line("[" + t.name + "] ERROR: " + records[i].error);
        keep(i);
    });

    // The worst status wins: 0, 1, 0 gives 1.
    int status = 0;
    for (int s : statuses)
        status = std::max(status, s);
    std::string write_error;
    // There is a first record because options without a port were refused. Its start time names
    // the one JUnit file that covers all the handsets, written last for that reason.
    auto stamp = records.front().start;
    std::string junit_name = "junit-" + file_safe(stamp) + ".xml";
    if (!write_file(folder / junit_name, junit_xml(records), false, &write_error))
        status = 1;
    if (!write_error.empty())
        std::fprintf(stderr, "station run: %s\n", write_error.c_str());
    return status;
}

// Reads the plan with the same function as a run does, so a plan refused here is refused there
// too. No port is opened.
int plan_main(int argc, char **argv) {
    // Wants exactly one word after the command, and none that starts with a dash. A request for
    // help takes this way as well, but prints to stdout and gives 0 instead of 2.
    if (argc != 3 || std::string(argv[2]).rfind("-", 0) == 0) {
        std::fprintf(argc == 3 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h") ? stdout
                                                                                                     : stderr,
                     "usage: station plan FILE   (checks a test plan and lists its tests)\n");
        return argc == 3 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h") ? 0 : 2;
    }
    TestPlan plan;
    std::string error;
    if (!read_plan_file(argv[2], &plan, &error)) {
        std::fprintf(stderr, "station plan: refused: %s\n", error.c_str());
        return 2;
    }
    std::printf("plan \"%s\": %zu tests, sha256 %s%s\n", plan.name.c_str(), plan.tests.size(),
                plan.checksum.c_str(), plan.stop_on_failure ? ", stops at the first failure" : "");
    for (size_t i = 0; i < plan.tests.size(); ++i) {
        const PlannedTest &t = plan.tests[i];
        std::printf("%3zu  0x%02X %-22s time-out %d ms", i + 1, t.test->sub_cmd, t.test->name, t.timeout_ms);
        // Retries and the operator's question are shown only where the plan has them, so a plain
        // test stays a short line.
        if (t.retries > 0)
            std::printf(", retried %d times", t.retries);
        if (t.operator_judges)
            std::printf(", operator: \"%s\"", t.question.c_str());
        std::printf("\n");
    }
    return 0;
}

} // namespace station
