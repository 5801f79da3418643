// The line's history of handset runs in an SQLite database (one file): every run as it was recorded, with
// one row per test, and what the line asks of it: every run of one handset, and the yield report.
#pragma once

#include "handset_run.h"

#include <memory>
#include <string>

struct sqlite3;

namespace station {

// Where the history lives unless --db or STATION_DB says otherwise: $XDG_DATA_HOME/station/history.db,
// else ~/.local/share/station/history.db.
std::string default_history_path();

class RunHistory {
  public:
    // Opens (and makes, with its folder, when missing) the database; nothing on failure, with the reason.
    static std::unique_ptr<RunHistory> open(const std::string &path, std::string *error);
    ~RunHistory();
    RunHistory(const RunHistory &) = delete;
    RunHistory &operator=(const RunHistory &) = delete;

    // Adds a run in one transaction, with its JSON document (written from the record when empty); false
    // with the reason (a run of that station, port and start is in the history already).
    bool add(const HandsetRecord &record, std::string *error, const std::string &document = "");
    // Every run of the handset with serial number `serial`, oldest first, as lines for people.
    bool history_of(const std::string &serial, std::string *out, std::string *error);
    // Runs since `since` (an ISO date or time, "" for all): their number, the first-pass yield per test and
    // overall, and the tests that failed most often, as text for people.
    bool report(const std::string &since, std::string *out, std::string *error);

  private:
    explicit RunHistory(sqlite3 *db) : db_(db) {}
    bool exec(const char *sql, std::string *error);
    sqlite3 *db_;
};

} // namespace station
