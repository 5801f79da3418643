/*
 * Writes finished handset runs to an SQLite file and answers questions about them in plain text.
 * Opening creates the folder, the tables and the index if needed, so the other methods can rely on
 * the schema. Adding a run puts one row in `runs` and one per test in `tests` inside a single
 * transaction, so a run is stored whole or not at all. The queries read those two tables, joined
 * by the run's row id, and format the rows as they step through them. All methods share one
 * connection, and each SQL statement lives in a local wrapper that is finalized before the
 * connection closes.
 */
#include "run_history.h"

#include "run_results.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace station {

namespace {

// A prepared statement, finalized when it goes.
class Statement {
  public:
    // A failed prepare leaves `stmt_` null and `ok_` false. The binds are then skipped and step()
    // returns SQLITE_MISUSE, so callers check only the result of step().
    Statement(sqlite3 *db, const char *sql) {
        ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool ok() const { return ok_; }
    // Bind indexes start at 1, while column indexes start at 0. SQLITE_TRANSIENT makes SQLite copy
    // the bytes, so a temporary such as the dumped document in add() may be passed.
    Statement &text(int index, const std::string &value) {
        ok_ = ok_ && sqlite3_bind_text(stmt_, index, value.c_str(), static_cast<int>(value.size()),
                                       SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement &integer(int index, long long value) {
        ok_ = ok_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
        return *this;
    }
    Statement &real(int index, double value) {
        ok_ = ok_ && sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    // SQLite owns the returned pointer and may drop it at the next step, so the text is copied. A
    // NULL column becomes an empty string, which history_of relies on for runs without failed
    // tests.
    std::string column_text(int index) {
        const unsigned char *t = sqlite3_column_text(stmt_, index);
        return t == nullptr ? std::string() : reinterpret_cast<const char *>(t);
    }
    long long column_integer(int index) { return sqlite3_column_int64(stmt_, index); }

  private:
    sqlite3_stmt *stmt_ = nullptr;
    bool ok_ = false;
};

// IF NOT EXISTS leaves tables already in the file as they are, so a column added here does not
// reach an existing database. Station, port and start together identify a run, and that UNIQUE
// constraint is what makes add() refuse a second copy.
constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY,
  station TEXT NOT NULL, port TEXT NOT NULL, serial TEXT NOT NULL, version TEXT NOT NULL,
  plan_name TEXT NOT NULL, plan_sha256 TEXT NOT NULL,
  start TEXT NOT NULL, end TEXT NOT NULL, overall TEXT NOT NULL, error TEXT NOT NULL,
  document TEXT NOT NULL,
  UNIQUE (station, port, start));
CREATE INDEX IF NOT EXISTS runs_by_serial ON runs (serial, start);
CREATE TABLE IF NOT EXISTS tests (
  run_id INTEGER NOT NULL REFERENCES runs (id),
  position INTEGER NOT NULL, name TEXT NOT NULL, sub_cmd INTEGER NOT NULL, verdict TEXT NOT NULL,
  attempts INTEGER NOT NULL, first_pass INTEGER NOT NULL,
  operator_answer TEXT, answer_time TEXT, duration_s REAL NOT NULL,
  PRIMARY KEY (run_id, position));
)sql";

// Both results are six characters wide so that the report's columns line up: 7 of 8 gives "
// 87.5%", and a whole of 0 gives a dash instead of a division by zero.
std::string percent(long long part, long long whole) {
    if (whole == 0)
        return "   -  ";
    char text[16];
    std::snprintf(text, sizeof(text), "%5.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

} // namespace

// A variable that is set but empty counts as unset. Without HOME the path starts at the current
// folder.
std::string default_history_path() {
    if (const char *env = std::getenv("STATION_DB"); env != nullptr && *env != '\0')
        return env;
    if (const char *data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0')
        return std::string(data) + "/station/history.db";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/station/history.db";
}

std::unique_ptr<RunHistory> RunHistory::open(const std::string &path, std::string *error) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has no parent, and there is nothing to create. The error code is not
    // examined: if the folder cannot be made, the open below fails and reports it.
    if (!folder.empty())
        std::filesystem::create_directories(folder, ec);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        *error = "cannot open the history " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        // SQLite usually hands back a connection even when opening fails, and it must still be
        // closed. Closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here the object owns the connection, so the early return after a schema error closes it
    // too.
    std::unique_ptr<RunHistory> history(new RunHistory(db));
    // Stations on one machine may share the file: a writer waits for the other's transaction.
    sqlite3_busy_timeout(db, 10000);
    if (!history->exec(kSchema, error)) {
        *error = "the history " + path + " cannot be used: " + *error;
        return nullptr;
    }
    return history;
}

RunHistory::~RunHistory() {
    // sqlite3_close refuses while statements are still alive. None are here, since each Statement
    // is a local of the method that uses it.
    sqlite3_close(db_);
}

// Runs SQL that needs no bound values and returns no rows to the caller. The message is allocated
// by SQLite, hence copied and released with sqlite3_free.
bool RunHistory::exec(const char *sql, std::string *error) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message != nullptr ? message : "failed";
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool RunHistory::add(const HandsetRecord &r, std::string *error, const std::string &document) {
    // IMMEDIATE takes the write lock at once, so waiting for another station happens here, under
    // the busy timeout, and not halfway through the inserts.
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    // The message is read before the ROLLBACK, because that call replaces the connection's last
    // error. The rollback's own result goes to a throwaway string to keep the first reason.
    auto fail = [&]() {
        *error = sqlite3_errmsg(db_);
        std::string ignored;
        exec("ROLLBACK", &ignored);
        return false;
    };
    Statement run(db_,
                  "INSERT INTO runs (station, port, serial, version, plan_name, plan_sha256, start, end, "
                  "overall, error, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    run.text(1, r.station).text(2, r.port).text(3, r.serial).text(4, r.version).text(5, r.plan_name);
    run.text(6, r.plan_checksum).text(7, r.start).text(8, r.end).text(9, r.overall).text(10, r.error);
    // A record read back with record_from_document has lost its frames, timeouts and retries.
    // Whoever adds such a record should pass the original document text, or the stored one will
    // lack them.
    run.text(11, document.empty() ? run_document(r).dump() : document);
    if (int rc = run.step(); rc != SQLITE_DONE) {
        // A constraint failure gets a message of its own, naming the station, port and start that
        // clash, in place of SQLite's wording.
        if (rc != SQLITE_CONSTRAINT)
            return fail();
        std::string ignored;
        exec("ROLLBACK", &ignored);
        *error = "a run of station " + r.station + " on " + r.port + " started " + r.start +
                 " is already in the history";
        return false;
    }
    // Must be read before the loop, since each insert into `tests` changes the last row id.
    long long id = sqlite3_last_insert_rowid(db_);
    for (size_t i = 0; i < r.tests.size(); ++i) {
        const TestRecord &t = r.tests[i];
        // Prepared afresh for each test, so the two answer columns stay NULL when the operator
        // gave no answer. `position` is the index in the record, from 0, and keeps the order of
        // the tests.
        Statement test(db_,
                       "INSERT INTO tests (run_id, position, name, sub_cmd, verdict, attempts, first_pass, "
                       "operator_answer, answer_time, duration_s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        test.integer(1, id).integer(2, static_cast<long long>(i)).text(3, t.planned.test->name);
        test.integer(4, t.planned.test->sub_cmd).text(5, t.verdict);
        test.integer(6, static_cast<long long>(t.attempts.size())).integer(7, t.first_pass() ? 1 : 0);
        if (t.answer)
            test.text(8, t.answer->yes ? "yes" : "no").text(9, t.answer->time);
        test.real(10, t.seconds);
        if (test.step() != SQLITE_DONE)
            return fail();
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused, so
    // it is rolled back as well.
    if (!exec("COMMIT", error))
        return fail();
    return true;
}

bool RunHistory::history_of(const std::string &serial, std::string *out, std::string *error) {
    // The subquery joins the names of the failed tests with spaces. It yields NULL when there are
    // none, and the "failed:" part of the line is then left out.
    Statement runs(db_,
                   "SELECT r.start, r.station, r.port, r.plan_name, r.overall, r.version, r.error, "
                   "(SELECT group_concat(name, ' ') FROM tests t WHERE t.run_id = r.id AND t.verdict NOT IN "
                   "('PASS', 'NOT RUN')) FROM runs r WHERE r.serial = ? ORDER BY r.start, r.id");
    runs.text(1, serial);
    out->clear();
    int n = 0, rc;
    while ((rc = runs.step()) == SQLITE_ROW) {
        ++n;
        std::string failed = runs.column_text(7);
        std::string error_text = runs.column_text(6);
        *out += runs.column_text(0) + "  " + runs.column_text(4) + "  station " + runs.column_text(1) +
                "  port " + runs.column_text(2) + "  plan \"" + runs.column_text(3) + "\"  version " +
                runs.column_text(5) + (failed.empty() ? "" : "  failed: " + failed) +
                (error_text.empty() ? "" : "  (" + error_text + ")") + "\n";
    }
    // The loop ends on SQLITE_DONE or on an error, and only `rc` tells them apart. After an error
    // `out` may hold part of the list.
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    *out = "handset " + serial + ": " + std::to_string(n) + " run" + (n == 1 ? "" : "s") + "\n" + *out;
    return true;
}

bool RunHistory::report(const std::string &since, std::string *out, std::string *error) {
    auto sql_failed = [&]() {
        *error = sqlite3_errmsg(db_);
        return false;
    };
    // Each handset counts once for the yield: its first run in the period, as it came to the station.
    Statement totals(db_, "SELECT count(*), count(DISTINCT CASE WHEN serial != '' THEN serial END), "
                          "sum(overall = 'PASS'), sum(overall = 'ERROR') FROM runs WHERE start >= ?");
    // `start` is compared as text, which suits ISO times: a bare date sorts before each time on
    // that day, and an empty `since` lets every run through.
    totals.text(1, since);
    if (totals.step() != SQLITE_ROW)
        return sql_failed();
    // Runs without a serial number count as runs but not as handsets. With no rows at all, sum()
    // is NULL, which reads as 0.
    long long runs = totals.column_integer(0), handsets = totals.column_integer(1);
    long long passed_runs = totals.column_integer(2), not_started = totals.column_integer(3);

    // Picks one row per serial number, the earliest in the period, with the lower id deciding
    // equal starts. ?1 appears twice but is one parameter, so each query built around this text
    // binds `since` once.
    const char *first_runs =
        "SELECT r.id, r.overall FROM runs r WHERE r.serial != '' AND r.start >= ?1 AND "
        "r.id = (SELECT r2.id FROM runs r2 WHERE r2.serial = r.serial AND r2.start >= ?1 "
        "ORDER BY r2.start, r2.id LIMIT 1)";
    Statement overall(
        db_, (std::string("SELECT count(*), sum(overall = 'PASS') FROM (") + first_runs + ")").c_str());
    overall.text(1, since);
    if (overall.step() != SQLITE_ROW)
        return sql_failed();
    long long first = overall.column_integer(0), first_passed = overall.column_integer(1);

    // Uses the same first runs as the overall yield. A test that was not run counts neither for
    // nor against: 10 first runs with one NOT RUN and 8 first passes give 8 of 9. Ordering by the
    // lowest position keeps roughly the order of the plan.
    Statement per_test(db_, (std::string("SELECT t.name, count(*), sum(t.first_pass) FROM tests t JOIN (") +
                             first_runs +
                             ") f ON f.id = t.run_id WHERE t.verdict != 'NOT RUN' "
                             "GROUP BY t.name ORDER BY min(t.position), t.name")
                                .c_str());
    per_test.text(1, since);
    std::string tests_text;
    int rc;
    while ((rc = per_test.step()) == SQLITE_ROW) {
        char line[160];
        std::snprintf(line, sizeof(line), "  %-22s %s  (%lld of %lld)\n", per_test.column_text(0).c_str(),
                      percent(per_test.column_integer(2), per_test.column_integer(1)).c_str(),
                      per_test.column_integer(2), per_test.column_integer(1));
        tests_text += line;
    }
    if (rc != SQLITE_DONE)
        return sql_failed();

    // Counts over all runs, repeats included, unlike the yields above. Grouping by name and
    // verdict means one test can take several of the ten lines.
    Statement failures(db_, "SELECT t.name, t.verdict, count(*) FROM tests t JOIN runs r ON r.id = t.run_id "
                            "WHERE r.start >= ? AND t.verdict NOT IN ('PASS', 'NOT RUN') "
                            "GROUP BY t.name, t.verdict ORDER BY count(*) DESC, t.name LIMIT 10");
    failures.text(1, since);
    std::string failures_text;
    while ((rc = failures.step()) == SQLITE_ROW) {
        char line[160];
        std::snprintf(line, sizeof(line), "  %-22s %-11s %lld\n", failures.column_text(0).c_str(),
                      failures.column_text(1).c_str(), failures.column_integer(2));
        failures_text += line;
    }
    if (rc != SQLITE_DONE)
        return sql_failed();

    char head[512];
    std::snprintf(head, sizeof(head),
                  "runs since %s: %lld (%lld passed, %lld could not be run), %lld handsets\n"
                  "first-pass yield (each handset's first run): %s  (%lld of %lld)\n",
                  since.empty() ? "the start" : since.c_str(), runs, passed_runs, not_started, handsets,
                  percent(first_passed, first).c_str(), first_passed, first);
    *out = std::string(head) + "first-pass yield per test:\n" +
           (tests_text.empty() ? "  (none)\n" : tests_text) + "most frequent failures (all runs):\n" +
           (failures_text.empty() ? "  (none)\n" : failures_text);
    return true;
}

} // namespace station
