#include "chain_rows.h"

#include "handset_root.h"
#include "scenarios.h"
#include "sim_session.h"

#ifdef PERFBENCH_CHAIN_WITH_DRIVER
#include "usb_chain.h"
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>

namespace bench {
namespace {

struct Command {
    uint8_t sub_cmd;
    const char *what;
};

// A command that only answers, and a test that judges itself and sets its pass bit. The agent rewrites the
// result record after every frame, with its settling pause, whichever it is.
const Command kCommands[] = {
    {0x0D, "0x0D placeholder"},
    {0x04, "0x04 EEPROM test"},
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Milliseconds of pause the agent's host backend has counted instead of sleeping so far.
long long counted_pause_ms(const std::string &root) {
    std::istringstream log(slurp(root + "/device.log"));
    long long total = 0;
    std::string line;
    while (std::getline(log, line)) {
        long long ms = 0;
        char tail[16] = {};
        if (std::sscanf(line.c_str(), "pause %lld ms %15s", &ms, tail) == 2 && std::string(tail) == "counted")
            total += ms;
    }
    return total;
}

// CPU time of the agent's main thread (the listener's: it reads, runs and answers every frame and rewrites
// the record), in seconds; the scheduler's count, in nanoseconds.
double agent_main_thread_cpu_s(pid_t agent) {
    std::string path = "/proc/" + std::to_string(agent) + "/task/" + std::to_string(agent) + "/schedstat";
    unsigned long long ns = 0;
    std::istringstream(slurp(path)) >> ns;
    return static_cast<double>(ns) * 1e-9;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The agent answers a frame before it rewrites the record: after the last reply it is still at work. Waits
// until it has rewritten the record for each of the `parsed` frames it was sent, and a little beyond for the
// pause that follows, so that its CPU time and counted pauses cover whole frames.
void wait_agent_settled(const std::string &root, uint64_t parsed) {
    for (int i = 0; i < 400 && count_of(slurp(root + "/log"), "autobit write done") < parsed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string path_words(const std::string &driver) {
    if (driver == "none")
        return "direct pty";
    return "through " + driver;
}

// One session of the agent on one path, and the rows it gives.
struct Session {
    std::string driver; // "none", "brevicom", "tallicom"
    std::string parent; // where the handset root (with the record's partition image) is made
    std::string record; // "in memory" or "on disk", for the agent's rows
    bool station_rows;  // the station's rows of this path
    bool agent_rows;    // the agent's own rows (on the direct pty only)
};

// Runs the frames of each command on the link, for the station's rows and the agent's.
bool measure_frames(std::vector<Row> &rows, const Size &size, const Session &session, const std::string &root,
                    station::Link &link, pid_t agent, std::string *error) {
    const std::string &driver = session.driver;
    uint64_t parsed = 2; // the boot answer and the enable frame
    for (const Command &c : kCommands) {
        bool failed = false;
        uint64_t frames = 0;
        // Each frame as soon as the previous one's reply is in; on this all-pass handset both answer 0.
        auto run = [&](uint64_t n) {
            for (uint64_t i = 0; i < n && !failed; ++i) {
                station::TestRun r = link.run_test(c.sub_cmd, 5000);
                failed = !r.finished || r.final_code != 0u;
                ++frames;
                ++parsed;
            }
        };
        run(2); // the first frame of a command changes the record; the rest rewrite it as it is
        wait_agent_settled(root, parsed);
        double agent_cpu0 = agent_main_thread_cpu_s(agent);
        long long paused0 = counted_pause_ms(root);
        uint64_t frames0 = frames;
        Row station = measure("whole system", station_row_name(driver, c.what), 0, size.min_s,
                              [&](uint64_t n) { run(n); });
        if (failed) {
            *error = std::string("no passing reply to ") + c.what + " " + path_words(driver);
            return false;
        }
        wait_agent_settled(root, parsed);
        double agent_cpu = agent_main_thread_cpu_s(agent) - agent_cpu0;
        double all_frames = static_cast<double>(frames - frames0);
        double paused_per_frame = static_cast<double>(counted_pause_ms(root) - paused0) / all_frames;
        char note[200];
        std::snprintf(note, sizeof note,
                      "frames back to back, reply to reply; station process CPU (link%s); %.0f ms of agent "
                      "pause per frame counted out",
                      driver == "none" ? "" : ", driver, stand-ins, USB device and bridge", paused_per_frame);
        station.note = note;
        if (driver != "none")
            station.baseline = station_row_name("none", c.what);
        if (session.station_rows)
            rows.push_back(station);
        if (!session.agent_rows)
            continue;
        // The agent's work per frame: on the direct pty the station's cycle is the agent's work plus two pty
        // hops and the station's turnaround (a few microseconds, see the pipe rows); its CPU is the main
        // thread's over every frame measured.
        Row own = station;
        own.name = std::string("agent's own work per frame, ") + c.what + ", record " + session.record;
        own.cpu_s = agent_cpu / all_frames * own.ops;
        std::snprintf(note, sizeof note,
                      "wall: the direct-pty cycle; CPU: agent main thread, mean of %.0f frames; %.0f ms of "
                      "mandated pause per frame counted, not slept (wall with it: %.1f ms)",
                      all_frames, paused_per_frame, wall_us_per_op(station) / 1000.0 + paused_per_frame);
        own.note = note;
        own.baseline.clear();
        rows.push_back(own);
    }
    return true;
}

} // namespace

std::string station_row_name(const std::string &driver, const std::string &command) {
    return "station per frame, " + path_words(driver) + ", " + command;
}

namespace {

bool run_chain_session(std::vector<Row> &rows, const Size &size, const Session &session,
                       const std::string &agent, std::string *error) {
    const handset_sim::Scenario *scenario = handset_sim::find_scenario("all-pass");
    std::string tmpl = session.parent + "/perfbench-chain.XXXXXX";
    if (scenario == nullptr || mkdtemp(tmpl.data()) == nullptr) {
        *error = "cannot make a handset root in " + session.parent;
        return false;
    }
    const std::string root = tmpl;
    bool ok = handset_sim::write_handset_root(root, *scenario, error);
    if (ok) {
        std::ofstream description(root + "/handset.sim", std::ios::app);
        description << "pauses counted\n";
        ok = description.good();
    }
    handset_sim::SessionOptions options;
    options.root = root;
    options.agent = agent;
    options.command_timeout_ms = 5000;
    // The agent pauses for nothing, so a frame without a reply (the boot answer, the enable frame) has been
    // read long before this.
    options.send_gap_ms = 50;
    options.instead_of_table = [&](station::Link &link, pid_t pid, std::string *why) {
        return measure_frames(rows, size, session, root, link, pid, why);
    };
#ifdef PERFBENCH_CHAIN_WITH_DRIVER
    std::unique_ptr<handset_sim::UsbChain> chain;
    if (ok) {
        chain = handset_sim::UsbChain::start(session.driver, DriverEntry, root + "/dev/ttyS1", {}, error);
        ok = chain != nullptr;
    }
    if (ok)
        options.open_link = [&](std::string *why) { return chain->open_link(why); };
#endif
    handset_sim::SessionResult result;
    if (ok)
        ok = handset_sim::run_session(options, &result, error);
#ifdef PERFBENCH_CHAIN_WITH_DRIVER
    if (chain) {
        options.open_link = nullptr;
        for (const std::string &problem : chain->finish()) {
            if (ok)
                *error = session.driver + ": " + problem;
            ok = false;
        }
        chain.reset();
    }
#endif
    std::error_code removed;
    std::filesystem::remove_all(root, removed);
    if (removed && ok) {
        *error = "could not remove " + root;
        ok = false;
    }
    return ok;
}

} // namespace

// The station's rows run with the handset root in memory: the record's fsync then waits for no disk, which
// on this shared machine would vary more from frame to frame than a driver costs. The agent's own rows come
// from both, the disk's being what the agent pays on a development machine.
bool add_chain_rows(std::vector<Row> &rows, const Size &size, const std::string &driver,
                    const std::string &agent, std::string *error) {
    struct stat st {};
    const std::string memory = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::vector<Session> sessions{
        {driver, memory, memory == "/tmp" ? "on disk" : "in memory", true, driver == "none"}};
    if (driver == "none" && memory != "/tmp")
        sessions.push_back({driver, "/tmp", "on disk", false, true});
    for (const Session &session : sessions)
        if (!run_chain_session(rows, size, session, agent, error))
            return false;
    return true;
}

} // namespace bench
