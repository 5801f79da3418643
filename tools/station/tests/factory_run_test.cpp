// `station run` as a line uses it, against the real agent on simulated handsets: each handset's root is made
// for a scenario with its own serial number, the station makes a pty for each and the agent is started on it
// once the link is there. What the station wrote (JSON documents, CSV summary, JUnit, the history database)
// is read back and compared.
#include "handset_root.h"
#include "scenarios.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as bytes, with no line-end changes. A file that cannot be opened gives an
// empty string and no error, so a missing output shows up in the caller's comparison and not here.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One simulated handset. An empty serial makes run() start no agent for it, although the station
// still gets its port. The agent field is above zero only while run() has a process going for it
// and is -1 otherwise.
struct Handset {
    std::string scenario;
    std::string serial; // 20 characters; "" for a port with no agent behind it
    fs::path root;
    pid_t agent = -1;
    std::string port() const { return (root / "dev/ttyS1").string(); }
};

// Starts a program with output and errors going to one file, emptied first, and returns its pid
// without waiting; the caller has to reap it with wait_exit(). args[0] must be the full path,
// since execv does not search PATH. root_env is set after the fork, so the test's own environment
// stays unchanged and several agents can each have their own root.
pid_t spawn(const std::vector<std::string> &args, const fs::path &out, const std::string &root_env = "") {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Standard input is /dev/null, so the station finds no terminal to ask the operator on.
        // The refusal of a run without --answers or --assume depends on this even when the tests
        // are started by hand from a terminal.
        int null_in = ::open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        if (!root_env.empty())
            setenv("TESTAGENT_ROOT", root_env.c_str(), 1);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. The other pointers lead into
        // args, which stays alive in the child until the exec.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process, which would otherwise print the
        // parent's pending output twice.
        _exit(127);
    }
    return pid;
}

// Reaps the child and gives its exit status, or -1 when a signal ended it. A wait that a signal
// interrupts is started again, so the caller does not go on while the child still runs.
int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own directory with its own history database and results. All runs inside one
// test share them, which the history test needs to build up several runs, while row and document
// counts start from nothing in every test.
class FactoryRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/station-run.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work_ = dir;
        // The database and the results directory are only named here, not made. The station
        // creates what it needs, and so the refusal test can check that no summary was left
        // behind.
        db_ = work_ / "history.db";
        results_ = work_ / "results";
    }
    // A failed test keeps its directory and prints the path, so that the station's and agents'
    // output and the documents can be looked at afterwards.
    void TearDown() override {
        if (!HasFailure())
            fs::remove_all(work_);
        else
            std::fprintf(stderr, "kept %s\n", work_.c_str());
    }

    // Builds the scenario's root under work_/name, then replaces the parts that must differ
    // between handsets. The name has to be unique within a test, because the port path comes from
    // it and the documents are looked up by port.
    Handset make_handset(const std::string &scenario, const std::string &serial, const std::string &name) {
        Handset h{scenario, serial, work_ / name};
        std::string error;
        const handset_sim::Scenario *s = handset_sim::find_scenario(scenario);
        EXPECT_NE(s, nullptr) << scenario;
        EXPECT_TRUE(handset_sim::write_handset_root(h.root.string(), *s, &error)) << error;
        // Replaces the file as a whole with the marker QVSN and the serial straight after it. The
        // tests expect those 20 characters back as the serial in the station's documents.
        std::ofstream(h.root / "dev/block/mmcblk0p8", std::ios::binary | std::ios::trunc) << "QVSN" << serial;
        // The station puts its pty link at this path. If something were already there, the wait in
        // run() would end at once and the agent would be started before the link exists.
        fs::remove(h.root / "dev/ttyS1");
        return h;
    }

    // Replaces a file of the same name, so a test can write a second plan or answers file between
    // two runs.
    void write(const std::string &name, const std::string &text) { std::ofstream(work_ / name) << text; }

    // Runs the station on the handsets' ports with `options`, starting each handset's agent once its link is
    // there; the station's exit status and its output.
    int run(std::vector<Handset> &handsets, const std::vector<std::string> &options, std::string *output) {
        // Options common to the runs of all tests. Results and database lie in the test's
        // directory, and the station name is the one the documents and the history output are
        // compared with.
        std::vector<std::string> args = {STATION_BIN,  "run",       "--results", results_.string(), "--db",
                                         db_.string(), "--station", "line3-a",   "--gap",           "300"};
        for (const Handset &h : handsets) {
            args.push_back("--pty");
            args.push_back(h.port());
        }
        args.insert(args.end(), options.begin(), options.end());
        // The station must start before the agents, as it makes the ptys they open.
        pid_t station = spawn(args, work_ / "station.out");
        for (Handset &h : handsets) {
            if (h.serial.empty())
                continue;
            // The station links each pty before it waits for boot frames; the agent opens the link at start.
            struct stat st;
            // Waits at most 2000 times 5 ms, about 10 seconds, for the link. lstat looks at the
            // link itself and not at the device it leads to. When the time is up the agent is
            // started all the same, and the test fails later on what the station reports.
            for (int i = 0; i < 2000 && lstat(h.port().c_str(), &st) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Each agent writes to a file in its own root, so the output of handsets running at
            // once does not mix.
            h.agent = spawn({TESTAGENT_BIN}, h.root / "agent.out", h.root.string());
        }
        // The agents are left running until the station has ended, because it talks to them for
        // the whole run. Only then are they killed and reaped.
        int rc = wait_exit(station);
        // The test on the pid matters: kill with -1 would signal every process the user may
        // signal, and with 0 the test's own process group. The pid goes back to -1 below so that
        // the same handset can be run again.
        for (Handset &h : handsets)
            if (h.agent > 0) {
                kill(h.agent, SIGKILL);
                wait_exit(h.agent);
                h.agent = -1;
            }
        *output = slurp(work_ / "station.out");
        return rc;
    }

    // The JSON documents written, by port.
    std::map<std::string, json> documents() const {
        // Needs an existing results directory, since the iterator throws without one. The port is
        // the key, so after two runs on the same port only one of the two documents is kept, and
        // which one depends on the directory's order.
        std::map<std::string, json> out;
        for (const auto &e : fs::directory_iterator(results_))
            if (e.path().extension() == ".json") {
                // With exceptions turned off a broken document comes back as a discarded value, so
                // the check below can name the file.
                json d = json::parse(slurp(e.path()), nullptr, false);
                EXPECT_FALSE(d.is_discarded()) << e.path();
                out[d["port"].get<std::string>()] = d;
            }
        return out;
    }

    // Returns the rows with every value as text: a count of four is "4", and an SQL null is the
    // word NULL. The database is opened read-only, so a history the station failed to write is
    // reported as a failure and not created empty.
    std::vector<std::vector<std::string>> query(const std::string &sql) const {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::vector<std::vector<std::string>> rows;
        // stmt stays null when the SQL could not be prepared; the failure is already recorded, and
        // the loop is then skipped.
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite's text pointer holds only until the next step, so the value is copied
                // into the row at once.
                const unsigned char *t = sqlite3_column_text(stmt, i);
                row.push_back(t ? reinterpret_cast<const char *>(t) : "NULL");
            }
            rows.push_back(row);
        }
        // The order matters: sqlite3_close refuses to close a connection that still has an
        // unfinalized statement.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    // Runs a station command that works on the history and returns its output and errors together.
    // The command goes through the shell, so args is split at spaces. The exit status is dropped;
    // a test that needs it has to start the command itself, as the last import does.
    std::string station_tool(const std::string &args) const {
        std::string command = std::string(STATION_BIN) + " " + args + " --db " + db_.string() + " 2>&1";
        FILE *p = popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        // Reads until the command closes its output, so long reports are not cut at the buffer's
        // size and pclose does not wait on a command blocked on a full pipe.
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    fs::path work_, db_, results_;
};

// The tests below rely on these positions: vibrator_cmd is tests[2], lcd_cmd with its one retry
// tests[3] and keybl_cmd tests[5]. The operator judges vibrator_cmd and keybl_cmd, so a run of
// this plan needs --answers or --assume.
constexpr const char *kPlan = R"({
  "name": "quick line check",
  "tests": ["version_info", "eeprom_cmd", "vibrator_cmd", {"test": "lcd_cmd", "retries": 1},
            "reserved_0d", "keybl_cmd"]
})";

// Follows one run through everything the station writes: console, document, database, CSV and
// JUnit. The handset passes all its tests by its frames, so the single failure can only come from
// the operator's answer.
TEST_F(FactoryRun, SessionWithAnswersFromAFileIsWrittenAndKeptInTheHistory) {
    write("plan.json", kPlan);
    // The second line also checks that text after a # is not taken as part of the answer.
    write("answers.txt", "vibrator_cmd yes\nkeybl_cmd no   # the keys' light stayed dark\n");
    std::vector<Handset> handsets = {make_handset("all-pass", "LINE3A00000000000001", "h1")};
    std::string out;
    int rc =
        run(handsets,
            {"--plan", (work_ / "plan.json").string(), "--answers", (work_ / "answers.txt").string()}, &out);
    EXPECT_EQ(rc, 1) << out; // the operator said no to one test
    const std::string port = handsets[0].port();
    // The console counts tests from one, so 3/6 is the entry at index 2 in the document.
    EXPECT_NE(out.find("[" + port + "] [ 3/6] 0x06 vibrator_cmd"), std::string::npos) << out;
    EXPECT_NE(out.find("operator: no"), std::string::npos) << out;

    auto docs = documents();
    // Stops the test here if the document is missing, since the lines below index into it and a
    // const JSON value must not be asked for a key it lacks.
    ASSERT_EQ(docs.size(), 1u);
    const json &d = docs[port];
    EXPECT_EQ(d["station"], "line3-a");
    EXPECT_EQ(d["serial"], "LINE3A00000000000001");
    EXPECT_EQ(d["version"], "K1.02.17");
    EXPECT_EQ(d["plan"]["name"], "quick line check");
    // A SHA-256 is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(d["plan"]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(d["overall"], "FAIL");
    // The times share one format that runs from year down to second, so comparing them as text
    // compares them in time. Equal times are allowed for a very short run.
    EXPECT_LE(d["start"].get<std::string>(), d["end"].get<std::string>());
    ASSERT_EQ(d["tests"].size(), 6u);
    const json &vib = d["tests"][2];
    EXPECT_EQ(vib["name"], "vibrator_cmd");
    // One code for each frame of the attempt, in the order they came: three codes here and three
    // frames below, the last of them the done code 2.
    EXPECT_EQ(vib["codes"], json({6, 7, 2}));
    EXPECT_EQ(vib["verdict"], "PASS");
    EXPECT_EQ(vib["operator_answer"]["answer"], "yes");
    EXPECT_EQ(vib["operator_answer"]["source"], "file");
    EXPECT_EQ(vib["question"], "Did the handset vibrate?");
    ASSERT_EQ(vib["attempts"][0]["frames"].size(), 3u);
    EXPECT_EQ(vib["attempts"][0]["frames"][2]["code_name"], "AUTOTEST_RET_DONE");
    EXPECT_EQ(d["tests"][5]["verdict"], "FAIL");
    EXPECT_EQ(d["tests"][5]["codes"], json({6, 2})) << "the frames were fine; the operator's no decides";
    EXPECT_EQ(d["tests"][1]["judged_by"], "agent");
    EXPECT_FALSE(d["tests"][1].contains("operator_answer"));

    // The database holds the same run, test for test.
    auto runs = query("SELECT serial, version, station, port, overall, plan_sha256, start, end FROM runs");
    ASSERT_EQ(runs.size(), 1u);
    // The row is compared with the document and not with fixed values, so the times and the
    // checksum, which the test cannot know beforehand, are checked too.
    EXPECT_EQ(runs[0], (std::vector<std::string>{d["serial"], d["version"], d["station"], d["port"],
                                                 d["overall"], d["plan"]["sha256"], d["start"], d["end"]}));
    auto tests = query("SELECT name, verdict, attempts, first_pass, operator_answer, answer_time FROM tests "
                       "ORDER BY position");
    ASSERT_EQ(tests.size(), 6u);
    // Rows ordered by position must line up with the document's tests array. A test the agent
    // judged, such as eeprom_cmd, has no operator_answer in the document and must have SQL nulls
    // in both answer columns, not empty strings.
    for (size_t i = 0; i < tests.size(); ++i) {
        const json &t = d["tests"][i];
        EXPECT_EQ(tests[i][0], t["name"]);
        EXPECT_EQ(tests[i][1], t["verdict"]);
        EXPECT_EQ(tests[i][2], std::to_string(t["attempts"].size()));
        EXPECT_EQ(tests[i][3], t["first_pass"].get<bool>() ? "1" : "0");
        EXPECT_EQ(tests[i][4],
                  t.contains("operator_answer") ? t["operator_answer"]["answer"].get<std::string>() : "NULL");
        EXPECT_EQ(tests[i][5],
                  t.contains("operator_answer") ? t["operator_answer"]["time"].get<std::string>() : "NULL");
    }

    std::string csv = slurp(results_ / "summary.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "station,port,serial,version,plan,plan_sha256,start,end,overall,"
                                             "passed,failed,not_run,failed_tests,error");
    EXPECT_NE(csv.find("line3-a," + port + ",LINE3A00000000000001,K1.02.17,quick line check,"),
              std::string::npos);
    // Five tests passed, one failed and none was left out, which adds up to the plan's six. The
    // failed test's name follows, then the comma before the error column.
    EXPECT_NE(csv.find(",FAIL,5,1,0,keybl_cmd,"), std::string::npos) << csv;

    // The report's file name is not fixed by the test, so it is found by its extension.
    std::string junit;
    for (const auto &e : fs::directory_iterator(results_))
        if (e.path().extension() == ".xml")
            junit = slurp(e.path());
    EXPECT_NE(junit.find("<testsuite name=\"LINE3A00000000000001\" tests=\"6\" failures=\"1\""),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find("name=\"keybl_cmd\" time=\""), std::string::npos);
    // The failure message is made of the verdict and the frame codes, so the codes look good here
    // even though the operator said no.
    EXPECT_NE(junit.find("<failure message=\"FAIL (6, 2)\"/>"), std::string::npos) << junit;
}

// Three runs that must each end with status 2 before any port is made: an answers file with a gap,
// a plan naming a test twice, and operator tests with nobody to judge them. The checks at the end
// cover all three at once.
TEST_F(FactoryRun, RefusalsComeBeforeAnyFrame) {
    write("plan.json", kPlan);
    write("answers.txt", "vibrator_cmd yes\n"); // keybl_cmd has no answer
    std::vector<Handset> handsets = {make_handset("all-pass", "LINE3A00000000000009", "h1")};
    // The empty serial also keeps run() from waiting: a refused run makes no link, and the wait
    // would last its full 10 seconds.
    handsets[0].serial.clear(); // no agent: nothing may be sent anyway
    std::string out;
    EXPECT_EQ(run(handsets,
                  {"--plan", (work_ / "plan.json").string(), "--answers", (work_ / "answers.txt").string()},
                  &out),
              2);
    EXPECT_NE(
        out.find("answers refused: " + (work_ / "answers.txt").string() + " has no answer for keybl_cmd"),
        std::string::npos)
        << out;
    write("plan.json", "{\"tests\": [\"version_info\", \"version_info\"]}");
    EXPECT_EQ(run(handsets, {"--plan", (work_ / "plan.json").string(), "--assume", "pass"}, &out), 2);
    EXPECT_NE(out.find("plan refused: " + (work_ / "plan.json").string() +
                       ":1: tests[1]: test version_info is already"),
              std::string::npos)
        << out;
    // Without answers and without a terminal the operator's tests cannot be judged.
    EXPECT_EQ(run(handsets, {}, &out), 2);
    EXPECT_NE(out.find("give --answers FILE or --assume pass|fail"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(handsets[0].port())) << "no pty was made for a refused run";
    EXPECT_FALSE(fs::exists(results_ / "summary.csv"));
}

// One good and one broken handset in the same run. The status is 1 as soon as one fails, while
// each handset keeps its own document and its own verdict.
TEST_F(FactoryRun, TwoHandsetsAtOnceOneFailingDoesNotStopTheOther) {
    write("plan.json", kPlan);
    std::vector<Handset> handsets = {make_handset("all-pass", "LINE3A00000000000001", "h1"),
                                     make_handset("all-fail", "LINE3A00000000000002", "h2")};
    std::string out;
    EXPECT_EQ(run(handsets, {"--plan", (work_ / "plan.json").string(), "--assume", "pass"}, &out), 1) << out;
    auto docs = documents();
    ASSERT_EQ(docs.size(), 2u) << out;
    EXPECT_EQ(docs[handsets[0].port()]["overall"], "PASS");
    const json &failing = docs[handsets[1].port()];
    EXPECT_EQ(failing["overall"], "FAIL");
    EXPECT_EQ(failing["serial"], "LINE3A00000000000002");
    // lcd_cmd is retried once on the broken handset: two attempts, both failed.
    EXPECT_EQ(failing["tests"][3]["verdict"], "FAIL");
    // One retry means one further attempt, so two in all.
    EXPECT_EQ(failing["tests"][3]["attempts"].size(), 2u);
    // The plan does not ask to stop at a failure, so the broken handset has to show all six tests
    // as well.
    for (const Handset &h : handsets)
        for (int i = 1; i <= 6; ++i)
            EXPECT_NE(out.find("[" + h.port() + "] [ " + std::to_string(i) + "/6]"), std::string::npos)
                << h.port() << " test " << i << "\n"
                << out;
    // Both ran at the same time: the second handset's first test ended before the first handset's last.
    EXPECT_LT(out.find("[" + handsets[1].port() + "] [ 1/6]"),
              out.find("[" + handsets[0].port() + "] [ 6/6]"))
        << out;
}

TEST_F(FactoryRun, FourHandsetsAtOnceOneWithoutBootFrame) {
    // None of these tests is judged by the operator, so the run is accepted without --answers or
    // --assume.
    write("plan.json", R"({"tests": ["version_info", "eeprom_cmd", "lcd_cmd", "saved_flag_cmd"]})");
    std::vector<Handset> handsets = {make_handset("all-pass", "LINE3A00000000000011", "h1"),
                                     make_handset("all-pass", "LINE3A00000000000012", "h2"),
                                     make_handset("all-pass", "", "h3"),
                                     make_handset("all-pass", "LINE3A00000000000014", "h4")};
    std::string out;
    // The shorter boot time-out keeps the silent port from holding up the test. A handset that
    // could not be run gives status 1 like a failed one; status 2 is for refused runs.
    EXPECT_EQ(run(handsets, {"--plan", (work_ / "plan.json").string(), "--boot-timeout", "3000"}, &out), 1)
        << out;
    auto docs = documents();
    ASSERT_EQ(docs.size(), 4u) << out;
    // The silent port is at index 2 and is left out here; the other three must pass in spite of
    // it.
    for (size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(docs[handsets[i].port()]["overall"], "PASS") << out;
        EXPECT_EQ(docs[handsets[i].port()]["serial"], handsets[i].serial);
    }
    // A handset that sent no boot frame still gets a full document, with its tests listed as NOT
    // RUN, so it can be told apart from one that failed.
    const json &silent = docs[handsets[2].port()];
    EXPECT_EQ(silent["overall"], "ERROR");
    EXPECT_EQ(silent["error"], "no boot frame within 3000 ms");
    EXPECT_EQ(silent["tests"][0]["verdict"], "NOT RUN");
    EXPECT_NE(out.find("[" + handsets[2].port() + "] ERROR: no boot frame within 3000 ms"),
              std::string::npos);
    // The run that ended in an error is kept in the history as well, hence four rows and not
    // three. Its serial was not learned, so it is stored as an empty string and not as a null.
    EXPECT_EQ(query("SELECT count(*) FROM runs")[0][0], "4");
    EXPECT_EQ(query("SELECT overall FROM runs WHERE serial = ''")[0][0], "ERROR");
}

// Three runs of two handsets make up the history: h1 passes, h2 fails on keybl_cmd, then h2
// passes. The figures in the report below all follow from these three.
TEST_F(FactoryRun, HistoryAndReportOverASmallDatabaseMadeByRuns) {
    write("plan.json", kPlan);
    write("answers.txt", "vibrator_cmd yes\nkeybl_cmd yes\n" + std::string() + "");
    std::vector<Handset> both = {make_handset("all-pass", "LINE3A00000000000001", "h1"),
                                 make_handset("all-pass", "LINE3A00000000000002", "h2")};
    // First pass: the operator finds h2's keyboard light dark. Then h2 is reworked and passes.
    write("answers.txt", "vibrator_cmd yes\nkeybl_cmd yes\n" + both[1].port() + " keybl_cmd no\n");
    std::string out;
    // An answer line that starts with a port holds for that port alone and outweighs the general
    // line. So h1 gets yes for keybl_cmd and h2 gets no, and the one failure makes the status 1.
    EXPECT_EQ(run(both,
                  {"--plan", (work_ / "plan.json").string(), "--answers", (work_ / "answers.txt").string()},
                  &out),
              1)
        << out;
    // The copy has the same root, serial and port, so the station sees the same handset again and
    // adds a second run to the same history.
    std::vector<Handset> reworked = {both[1]};
    EXPECT_EQ(run(reworked, {"--plan", (work_ / "plan.json").string(), "--assume", "pass"}, &out), 0) << out;

    std::string history = station_tool("history --serial LINE3A00000000000002");
    // rfind with position 0 looks for the text only at the very start, so the heading has to come
    // first.
    EXPECT_EQ(history.rfind("handset LINE3A00000000000002: 2 runs\n", 0), 0u) << history;
    size_t first = history.find("  FAIL  station line3-a"), second = history.find("  PASS  station line3-a");
    // Both must be found before they are compared: npos is the largest size_t, so a missing second
    // line would pass as later than the first.
    ASSERT_NE(first, std::string::npos) << history;
    ASSERT_NE(second, std::string::npos) << history;
    EXPECT_LT(first, second) << "oldest first";
    EXPECT_NE(history.find("failed: keybl_cmd"), std::string::npos) << history;
    // An unknown serial is an ordinary answer with no runs, and the output is compared whole so
    // that nothing else may be printed.
    EXPECT_EQ(station_tool("history --serial NOSUCHSERIAL"), "handset NOSUCHSERIAL: 0 runs\n");

    std::string report = station_tool("report");
    // Passed are h1's run and h2's second one, two of three. Handsets are counted by serial, so
    // the repeated h2 counts once.
    EXPECT_NE(report.find("runs since the start: 3 (2 passed, 0 could not be run), 2 handsets\n"),
              std::string::npos)
        << report;
    // Only a handset's first run counts towards this yield: h1 passed and h2 failed, 1 of 2. The
    // pass after rework must not raise it to 2 of 3.
    EXPECT_NE(report.find("first-pass yield (each handset's first run):  50.0%  (1 of 2)"), std::string::npos)
        << report;
    // The yield of a single test goes by first runs too: keybl_cmd passed on h1 only, eeprom_cmd
    // on both.
    EXPECT_NE(report.find("  keybl_cmd               50.0%  (1 of 2)"), std::string::npos) << report;
    EXPECT_NE(report.find("  eeprom_cmd             100.0%  (2 of 2)"), std::string::npos) << report;
    // Failures are counted over all three runs, and h2's first is the only one with a failure.
    EXPECT_NE(report.find("most frequent failures (all runs):\n  keybl_cmd              FAIL        1\n"),
              std::string::npos)
        << report;
    // Nothing since tomorrow.
    std::string later = station_tool("report --since 2999-01-01");
    EXPECT_NE(later.find("runs since 2999-01-01: 0"), std::string::npos) << later;
    EXPECT_NE(station_tool("report --since yesterday").find("--since takes a date"), std::string::npos);

    // A run written elsewhere (the Windows station keeps no history) is added by import, once.
    fs::path copy = work_ / "elsewhere.db";
    // Whichever document the directory lists last will do, since the station has put all three
    // runs into the history already.
    std::string doc;
    for (const auto &e : fs::directory_iterator(results_))
        if (e.path().extension() == ".json")
            doc = e.path().string();
    std::string imported = station_tool("import " + doc);
    EXPECT_NE(imported.find("already"), std::string::npos) << "the same run twice: " << imported;
    // station_tool() would add the fixture's own database, so the command is put together here
    // with a database file that does not exist yet. The output is thrown away, as only the exit
    // status is compared.
    std::string fresh =
        std::string(STATION_BIN) + " import " + doc + " --db " + copy.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(fresh.c_str()), 0);
}

} // namespace
