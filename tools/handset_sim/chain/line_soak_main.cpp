// line-soak-brevicom, line-soak-tallicom: a station's line of handsets through one loaded port driver, run
// for a while with faults at random. Each handset runs session after session, each on a freshly made and
// plugged handset with a scenario drawn at random (all pass, the cable pulled in the backlight test, the
// bulk IN pipe stalled once, every transfer late); now and then the station sleeps and wakes with sessions
// in flight. Every session is checked against what its scenario expects, and the stand-ins against their
// rules after each; the run ends with the counts.
//
//   line-soak-DRIVER [--seconds S] [--handsets N] [--seed N] [--agent PATH] [--runner PROGRAM]
//
// Exit status: 0 every session was as its scenario expects and the driver unloaded clean, 1 otherwise,
// 2 usage.
#include "handset_root.h"
#include "line_sessions.h"
#include "link_fault.h"
#include "scenarios.h"
#include "sim_session.h"
#include "usb_line.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

using Clock = std::chrono::steady_clock;

// The commands of each session: a query, the backlight test the cable is pulled in, a self-judged test.
const std::vector<uint8_t> kCommands = {0x00, 0xFF, 0x01, 0x04};
// The scenarios drawn, by weight.
std::vector<std::pair<std::string, int>> kDraws = {
    {"all-pass", 4}, {"cable-pulled", 2}, {"bulk-in-stall", 2}, {"slow-handset", 2}};

struct Counts {
    std::mutex lock;
    std::map<std::string, unsigned> sessions; // by scenario
    unsigned sleeps = 0;
    double sleep_s = 0; // the time the sleeps and wakes took
    unsigned mismatches = 0;
    void mismatch(const std::string &who, const std::string &what) { mismatch(who, {what}, ""); }
    // One mismatch: a session (or the line) not as expected, for these reasons; its root is kept.
    void mismatch(const std::string &who, const std::vector<std::string> &what, const std::string &kept) {
        std::lock_guard<std::mutex> hold(lock);
        ++mismatches;
        for (const std::string &w : what)
            std::printf("MISMATCH %s: %s\n", who.c_str(), w.c_str());
        if (!kept.empty())
            std::printf("  its handset root is kept: %s\n", kept.c_str());
        std::fflush(stdout);
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: line-soak-%s [--seconds S] [--handsets N] [--seed N] [--agent PATH] "
                 "[--runner PROGRAM] [--no-sleep]\n"
                 "       [--only-scenario SCENARIO]\n",
                 HANDSET_SIM_DRIVER);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 60;
    long handsets = 8;
    unsigned long seed = static_cast<unsigned long>(Clock::now().time_since_epoch().count());
    handset_sim::SessionOptions base;
    const char *env_agent = std::getenv("TESTAGENT_BIN");
    base.agent = env_agent != nullptr && env_agent[0] != '\0' ? env_agent : HANDSET_SIM_DEFAULT_AGENT;
    const char *env_runner = std::getenv("TESTAGENT_RUNNER");
    base.runner = env_runner != nullptr ? env_runner : "";
    base.only = kCommands;
    // The station may sleep for seconds while a session starts: the agent's next boot frame comes 5 s
    // after the one the sleep held up.
    base.boot_timeout_ms = 15000;
    bool station_sleeps = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-sleep") {
            station_sleeps = false;
            continue;
        }
        if (a == "--only-scenario" && i + 1 < argc) {
            // One scenario drawn every time (to chase what one fault does to the line).
            const handset_sim::Scenario *only = handset_sim::find_scenario(argv[++i]);
            if (only == nullptr)
                return usage();
            kDraws = {{only->name, 1}};
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        char *end = nullptr;
        std::string v = argv[++i];
        if (a == "--seconds")
            seconds = std::strtod(v.c_str(), &end);
        else if (a == "--handsets")
            handsets = std::strtol(v.c_str(), &end, 10);
        else if (a == "--seed")
            seed = std::strtoul(v.c_str(), &end, 10);
        else if (a == "--agent")
            base.agent = v;
        else if (a == "--runner")
            base.runner = v;
        else
            return usage();
        if (end != nullptr && (*end != '\0' || v.empty()))
            return usage();
    }
    if (seconds <= 0 || seconds > 86400 || handsets < 1 || handsets > 64)
        return usage();
    char tmpl[] = "/tmp/line-soak.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("line-soak: mkdtemp");
        return 1;
    }
    const std::string top = tmpl;
    std::printf("%s: %ld handsets for %.0f s, seed %lu (--seed repeats the draws), roots under %s\n",
                HANDSET_SIM_DRIVER, handsets, seconds, seed, top.c_str());
    std::fflush(stdout);

    std::string error;
    std::unique_ptr<handset_sim::UsbLine> line =
        handset_sim::UsbLine::load(HANDSET_SIM_DRIVER, DriverEntry, {}, &error);
    if (!line) {
        std::fprintf(stderr, "line-soak: %s\n", error.c_str());
        return 1;
    }
    const uint8_t in_endpoint = std::string(HANDSET_SIM_DRIVER) == "tallicom" ? 0x82 : 0x81;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    Counts counts;
    std::mt19937 seeds(static_cast<std::mt19937::result_type>(seed));

    auto run_handset = [&](size_t index, std::mt19937::result_type handset_seed) {
        std::mt19937 draw(handset_seed);
        std::vector<int> weights;
        for (const auto &d : kDraws)
            weights.push_back(d.second);
        std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
        const std::string port = handset_sim::UsbLine::port_name(index);
        for (unsigned round = 1; Clock::now() < deadline; ++round) {
            const handset_sim::Scenario *scenario = handset_sim::find_scenario(kDraws[pick(draw)].first);
            if (scenario == nullptr)
                return;
            const std::string who = port + " session " + std::to_string(round) + " (" + scenario->name + ")";
            const std::string root = top + "/" + port + "-" + std::to_string(round);
            std::string why;
            std::error_code made;
            std::filesystem::create_directories(root, made);
            if (made || !handset_sim::write_handset_root(root, *scenario, &why)) {
                counts.mismatch(who, "cannot make the handset root " + root + ": " + why);
                return;
            }
            if (!line->plug(index, root + "/dev/ttyS1", &why)) {
                counts.mismatch(who, why);
                line->unplug(index);
                return;
            }
            handset_sim::LinkFault fault(*line, index, scenario->link_fault, nullptr);
            fault.at_start();
            handset_sim::SessionOptions options = base;
            options.root = root;
            options.open_link = [&](std::string *e) { return line->open_link(index, e); };
            options.before_test = [&](uint8_t sub_cmd) { fault.before_test(sub_cmd); };
            handset_sim::SessionResult result;
            bool ran = handset_sim::run_session(options, &result, &why);
            std::vector<std::string> notes;
            std::vector<std::string> unmet = fault.finish(in_endpoint, &notes);
            if (!ran)
                unmet.push_back("the session did not run: " + why);
            else
                for (std::string &u : handset_sim::unmet_expectations(*scenario, result))
                    unmet.push_back(std::move(u));
            for (std::string &p : line->unplug(index))
                unmet.push_back(std::move(p));
            for (std::string &v : line->take_violations())
                unmet.push_back(std::move(v));
            {
                std::lock_guard<std::mutex> hold(counts.lock);
                ++counts.sessions[scenario->name];
            }
            if (!unmet.empty())
                counts.mismatch(who, unmet, root);
            std::error_code removed;
            if (unmet.empty())
                std::filesystem::remove_all(root, removed);
        }
    };

    // The station sleeps and wakes at random moments, sessions in flight on every port.
    std::mutex sleeper_lock;
    std::condition_variable sleeper_wake;
    bool ending = false;
    std::thread sleeper([&, sleeper_seed = seeds()] {
        std::mt19937 draw(sleeper_seed);
        std::uniform_int_distribution<int> gap_ms(2000, 8000);
        std::unique_lock<std::mutex> hold(sleeper_lock);
        while (station_sleeps) {
            Clock::time_point next = Clock::now() + std::chrono::milliseconds(gap_ms(draw));
            if (sleeper_wake.wait_until(hold, next, [&] { return ending; }) || next >= deadline)
                return;
            Clock::time_point slept = Clock::now();
            for (const std::string &p : line->sleep_and_wake())
                counts.mismatch("the station's sleep and wake", p);
            std::lock_guard<std::mutex> count(counts.lock);
            ++counts.sleeps;
            counts.sleep_s += std::chrono::duration<double>(Clock::now() - slept).count();
        }
    });
    std::vector<std::thread> threads;
    for (long i = 0; i < handsets; ++i)
        threads.emplace_back(run_handset, static_cast<size_t>(i), seeds());
    for (std::thread &t : threads)
        t.join();
    {
        std::lock_guard<std::mutex> hold(sleeper_lock);
        ending = true;
    }
    sleeper_wake.notify_all();
    sleeper.join();
    for (const std::string &p : line->finish())
        counts.mismatch("the driver's unload", p);
    line.reset();

    unsigned total = 0;
    for (const auto &[name, n] : counts.sessions)
        total += n;
    unsigned faults = counts.sleeps;
    std::printf("\nsessions: %u on %ld handsets (", total, handsets);
    const char *sep = "";
    for (const auto &[name, n] : counts.sessions) {
        std::printf("%s%s %u", sep, name.c_str(), n);
        sep = ", ";
        if (name != "all-pass")
            faults += n;
    }
    std::printf(")\nfaults: %u (cable pulls %u, stalls %u, slow handsets %u, station sleep and wake %u)\n",
                faults, counts.sessions["cable-pulled"], counts.sessions["bulk-in-stall"],
                counts.sessions["slow-handset"], counts.sleeps);
    if (counts.sleeps > 0)
        std::printf("station sleep and wake: %.2f s each on average\n", counts.sleep_s / counts.sleeps);
    std::printf("mismatches: %u\n", counts.mismatches);
    if (counts.mismatches == 0) {
        std::error_code removed;
        std::filesystem::remove_all(top, removed);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The stand-ins are down; leave without their static destructors, which may wait for service threads.
    wk::remove_host_dirs();
    std::_Exit(counts.mismatches == 0 && total > 0 ? 0 : 1);
}
