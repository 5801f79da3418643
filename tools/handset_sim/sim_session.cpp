#include "sim_session.h"

#include "handset_root.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace handset_sim {

namespace {

constexpr uint8_t kMainTest = 0x46;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Starts the agent (through the runner, if one is given). A program that cannot be started is reported at
// once: the child sends exec's error back through a pipe that a successful exec closes.
pid_t start_agent(const SessionOptions &o, std::string *error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const std::string &program = o.runner.empty() ? o.agent : o.runner;
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        setenv("TESTAGENT_ROOT", o.root.c_str(), 1);
        if (!o.runner.empty())
            execlp(o.runner.c_str(), o.runner.c_str(), o.agent.c_str(), static_cast<char *>(nullptr));
        else
            execl(o.agent.c_str(), o.agent.c_str(), static_cast<char *>(nullptr));
        int failure = errno;
        ssize_t ignored = ::write(report[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    ::close(report[1]);
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        *error = "cannot start " + program + ": " + std::strerror(failure);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

// Why an agent that sent no boot frame did not: it ended (and how; `pid` is then reaped and cleared), or it
// runs but said nothing.
std::string no_boot_frame_reason(pid_t *pid) {
    int status = 0;
    pid_t ended = waitpid(*pid, &status, WNOHANG);
    if (ended == *pid)
        *pid = -1;
    else
        ended = 0;
    if (ended != 0 && WIFEXITED(status))
        return "the agent ended with exit status " + std::to_string(WEXITSTATUS(status)) +
               " before it sent a boot frame";
    if (ended != 0 && WIFSIGNALED(status))
        return "the agent was ended by signal " + std::to_string(WTERMSIG(status)) +
               " before it sent a boot frame";
    return "the agent sent no boot frame within 5 s";
}

void stop_agent(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL); // the agent serves until the handset reboots: nothing else ends it
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string verdict_of(const CommandSpec &spec, const CommandResult &r) {
    if (!r.finished)
        return "NO ANSWER";
    if (r.codes == spec.passing)
        return spec.self_judging ? "PASS" : "STEPS OK";
    if (!r.codes.empty() && r.codes.back() == 1)
        return "FAIL";
    return "UNEXPECTED";
}

} // namespace

const std::vector<CommandSpec> &command_specs() {
    static const std::vector<CommandSpec> specs = {
        {0x00, "version_info", {0}, false},
        {0xFF, "getoption", {0}, false},
        {0x01, "backlight_cmd", {6, 7, 2}, false},
        {0x02, "phone_loopback_cmd", {6, 2}, false},
        {0x03, "headset_loopback_cmd", {6, 2}, false},
        {0x05, "keypress_cmd", {6, 0}, true},
        {0x04, "eeprom_cmd", {0}, true},
        {0x06, "vibrator_cmd", {6, 7, 2}, false},
        {0x07, "receive_cmd", {6, 7, 2}, false},
        {0x08, "lcd_cmd", {0}, true},
        {0x09, "ring_cmd", {6, 2}, false},
        {0x0A, "headset_cmd", {6, 0}, true},
        {0x14, "cft_cmd", {0}, true},
        {0x16, "sensor_switch_cmd", {6, 7, 2}, false},
        {0x0D, "reserved_cmd", {0}, false},
        {0x17, "psensor_cmd", {0}, true},
        {0x18, "charge_cmd", {0}, true},
        {0x0F, "fm_cmd", {0}, true},
        {0x0C, "memorycard_cmd", {0}, true},
        {0x0B, "rtc_cmd", {0}, true},
        {0x10, "camera_cmd (camera 0)", {0}, true},
        {0x11, "camera_cmd (camera 1)", {0}, true},
        {0x15, "gsensor_cmd", {0}, true},
        {0x1A, "sim_cmd", {0}, true},
        {0x0E, "bluetooth_cmd", {0}, true},
        {0x19, "wifi_cmd", {0}, true},
        {0x1C, "saved_flag_cmd", {0}, false},
        {0x12, "reserved_cmd", {0}, false},
        {0x1B, "keybl_cmd", {6, 2}, false},
        {0x13, "reserved_cmd", {0}, false},
    };
    return specs;
}

bool run_session(const SessionOptions &o, SessionResult *result, std::string *error) {
    *result = SessionResult();
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<station::Link> link =
        o.open_link ? o.open_link(error) : station::Link::create_pty(o.root + "/dev/ttyS1", error);
    if (!link)
        return false;
    pid_t pid = start_agent(o, error);
    if (pid < 0)
        return false;
    if (!link->wait_for(0xFE, 0x01, 5000)) {
        *error = no_boot_frame_reason(&pid);
        stop_agent(pid);
        return false;
    }
    link->set_send_gap_ms(o.send_gap_ms);
    link->send_frame(0xFE, 0xFF); // answers the boot frame
    link->send_frame(0xFE, 0x0B); // enables the tests
    size_t parsed = 2;
    double last_reply_s = -1;
    for (int i = 0; i < o.frame_work_frames; ++i) {
        station::TestRun run = link->run_test(0x0D, o.command_timeout_ms);
        ++parsed;
        if (!run.finished || run.frames.empty()) {
            *error = "a placeholder frame got no reply";
            stop_agent(pid);
            return false;
        }
        if (last_reply_s >= 0)
            result->frame_work_ms.push_back((run.frames.back().time_s - last_reply_s) * 1000.0);
        last_reply_s = run.frames.back().time_s;
    }
    if (o.instead_of_table && !o.instead_of_table(*link, pid, error)) {
        stop_agent(pid);
        return false;
    }
    const bool table = o.frame_work_frames == 0 && !o.instead_of_table;
    auto selected = [&](const CommandSpec &spec) {
        return table &&
               (o.only.empty() || std::find(o.only.begin(), o.only.end(), spec.sub_cmd) != o.only.end());
    };
    size_t total =
        static_cast<size_t>(std::count_if(command_specs().begin(), command_specs().end(), selected));
    for (const CommandSpec &spec : command_specs()) {
        if (!table)
            break;
        if (!selected(spec))
            continue;
        if (o.before_test)
            o.before_test(spec.sub_cmd);
        auto started = std::chrono::steady_clock::now();
        station::TestRun run = link->run_test(spec.sub_cmd, o.command_timeout_ms);
        ++parsed;
        CommandResult r;
        r.spec = &spec;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        r.finished = run.finished;
        for (const station::Frame &f : run.frames) {
            if (f.main_cmd != kMainTest)
                continue; // a late boot frame shares a sub cmd with the backlight test
            r.frames.push_back(f);
            if (f.sub_cmd == station::kSubTrace) {
                r.trace = true;
                continue;
            }
            if (auto code = station::result_code(f))
                r.codes.push_back(*code);
        }
        r.verdict = link->broken() ? "CUT OFF" : verdict_of(spec, r);
        result->commands.push_back(r);
        if (o.on_command)
            o.on_command(result->commands.back(), result->commands.size(), total);
        if (link->broken()) {
            result->cut_off = &spec;
            break;
        }
    }
    // The record is rewritten after every parsed frame, once its command has answered.
    for (int i = 0; i < 300 && count_of(slurp(o.root + "/log"), "autobit write done") < parsed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_agent(pid);
    result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    uint32_t support = record_reader::kAllSupported;
    std::string ignored;
    record_reader::support_bits_from_file(o.root + kPropertiesFile, &support, &ignored);
    result->record_ok = record_reader::read_partition_image(o.root + kRecordPartition, support,
                                                            &result->record, &result->record_error);
    return true;
}

bool is_table_command(uint8_t sub_cmd) {
    for (const CommandSpec &spec : command_specs())
        if (spec.sub_cmd == sub_cmd)
            return true;
    return false;
}

namespace {

std::string codes_text(const CommandResult &r) {
    std::string frames;
    if (r.trace)
        frames = "trace, ";
    for (size_t i = 0; i < r.codes.size(); ++i)
        frames += (i ? ", " : "") + std::to_string(r.codes[i]);
    return frames.empty() ? "-" : frames;
}

// What the table's words and numbers mean, for people reading it without the documentation at hand.
const char *const kLegend =
    "Verdicts: PASS        a test the agent judges itself passed (its last code is 0)\n"
    "          STEPS OK    a test the operator judges (or a query, a placeholder) gave its usual\n"
    "                      frames; the operator's own judgement (a tone heard, a key pressed) is not\n"
    "                      part of this run\n"
    "          FAIL        the last code is 1: the test failed or its device could not be used\n"
    "          NO ANSWER   no final frame within the command's time-out\n"
    "          UNEXPECTED  a final frame, but not the codes a working handset gives\n"
    "          CUT OFF     the port stopped working during the test (the cable was pulled)\n"
    "Result codes: 0 OK (passed, or done), 1 FAIL, 2 DONE (last frame of an operator-judged test),\n"
    "              6 STEP1 and 7 STEP2 (intermediate steps); \"trace\" is a trace frame with text.\n";

} // namespace

std::string format_progress(const CommandResult &r, size_t done, size_t total) {
    char line[256];
    int width = total >= 10 ? 2 : 1;
    std::snprintf(line, sizeof(line), "[%*zu/%zu] 0x%02X %-24s %-10s (%s) %.1f s\n", width, done, total,
                  r.spec->sub_cmd, r.spec->name, r.verdict.c_str(), codes_text(r).c_str(), r.seconds);
    return line;
}

std::string format_results(const SessionResult &result) {
    std::ostringstream out;
    char line[256];
    std::snprintf(line, sizeof(line), "%-6s %-24s %-22s %s\n", "sub", "test", "frames (result codes)",
                  "verdict");
    out << line;
    for (const CommandResult &r : result.commands) {
        std::snprintf(line, sizeof(line), "0x%02X   %-24s %-22s %s\n", r.spec->sub_cmd, r.spec->name,
                      codes_text(r).c_str(), r.verdict.c_str());
        out << line;
    }
    std::snprintf(line, sizeof(line), "(%.1f s)\n\n", result.seconds);
    out << line;
    if (result.cut_off != nullptr) {
        std::snprintf(
            line, sizeof(line),
            "CUT OFF: the port stopped working during 0x%02X %s; the tests after it did not run.\n\n",
            result.cut_off->sub_cmd, result.cut_off->name);
        out << line;
    }
    out << kLegend << "\n";
    if (!result.record_ok) {
        out << "Stored result record could not be read: " << result.record_error << "\n";
        return out.str();
    }
    // The session's handset starts with a fresh record, so a test the record shows as run that this session
    // did not run was marked by a control frame: the enable frame's sub cmd is the clock test's id.
    std::map<int, std::string> not_run;
    for (const record_reader::TestLine &t : result.record.tests) {
        if (t.state == record_reader::TestState::not_tested)
            continue;
        bool ran = std::any_of(result.commands.begin(), result.commands.end(),
                               [&](const CommandResult &r) { return r.spec->sub_cmd == t.bit; });
        if (!ran)
            not_run[t.bit] = t.bit == station::kSubEnable
                                 ? "the enable frame's sub cmd 0x0B is this test's id, so the agent marks it "
                                   "failed until it runs"
                                 : "not by this session";
    }
    out << "Stored result record:\n" << record_reader::format_record(result.record, not_run);
    return out.str();
}

std::string format_frame_work(const SessionResult &result) {
    std::vector<double> ms = result.frame_work_ms;
    if (ms.empty())
        return "no frame work measured\n";
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    char line[256];
    std::snprintf(
        line, sizeof(line),
        "agent's work per frame over %zu frames (reply to next reply): min %.1f ms, median %.1f ms, "
        "mean %.1f ms, max %.1f ms\n",
        ms.size(), ms.front(), ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.back());
    return line;
}

} // namespace handset_sim
