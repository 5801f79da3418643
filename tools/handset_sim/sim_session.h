// One run of the whole command table against the real agent on a simulated handset: the agent is started on a
// pty under the handset's root, the station's side answers and enables it, runs every command in table order
// and reads the stored record back.
#pragma once

#include "record_reader.h"
#include "station_link.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace handset_sim {

struct CommandSpec {
    uint8_t sub_cmd;
    const char *name;
    std::vector<uint32_t> passing; // the result codes of a passing run, in order
    bool self_judging;             // the agent makes the verdict (no run counter, not a query)
};

// The command table in registration order.
const std::vector<CommandSpec> &command_specs();

struct CommandResult {
    const CommandSpec *spec = nullptr;
    std::vector<station::Frame> frames; // replies and trace frames, in arrival order
    std::vector<uint32_t> codes;        // result codes of the replies
    bool finished = false;
    bool trace = false; // a trace frame came with the replies
    std::string verdict;
    double seconds = 0; // from sending the test frame to its final reply (or the time-out)
};

// Called as each command finishes: its result, how many have finished (1 for the first) and how many the
// session runs.
using CommandProgress = std::function<void(const CommandResult &result, size_t done, size_t total)>;

struct SessionOptions {
    std::string root;   // a handset root made by write_handset_root
    std::string agent;  // the testagent binary
    std::string runner; // optional program that runs it (e.g. "qemu-arm")
    int command_timeout_ms = 20000;
    // How long the station waits for the agent's boot frame (the agent repeats it every 5 s).
    int boot_timeout_ms = 5000;
    std::vector<uint8_t> only; // run just these sub cmds (in table order); empty: the whole table
    int send_gap_ms = station::Link::kDefaultSendGapMs; // after a frame that gets no reply
    // Instead of the table: this many placeholder frames (0x0D), each sent as soon as the previous one's
    // reply is in, to measure the agent's own work for one frame (see frame_work_ms).
    int frame_work_frames = 0;
    // Instead of the table: the caller's own frames on the link once the tests are enabled (a bench timing
    // them itself), given the agent's process id; false ends the session with the reason in *error.
    std::function<bool(station::Link &link, pid_t agent, std::string *error)> instead_of_table;
    CommandProgress on_command; // optional: called as each command of the table finishes
    // The station's port: null for a pty whose slave is the handset's /dev/ttyS1 (the agent's serial device
    // wired straight to the station), else a link made before the agent starts (a COM port of a driver
    // whose device is bridged to that serial device).
    std::function<std::unique_ptr<station::Link>(std::string *error)> open_link;
    // Called just before each test frame goes out (a fault scenario acts on the link in its middle).
    std::function<void(uint8_t sub_cmd)> before_test;
};

struct SessionResult {
    // The port stopped working during this command (the cable was pulled): the session ended there.
    const CommandSpec *cut_off = nullptr;
    std::vector<CommandResult> commands;
    bool record_ok = false;
    std::string record_error;
    record_reader::DecodedRecord record;
    double seconds = 0;
    // With frame_work_frames: the time from one placeholder's reply to the next one's, i.e. what the agent
    // does for a frame after its command has answered (the record's rewrite) plus reading and answering the
    // next.
    std::vector<double> frame_work_ms;
};

bool run_session(const SessionOptions &options, SessionResult *result, std::string *error);
// The result table, what its words and codes mean, and the decoded record. Tests the record shows as run that
// this session did not run (a partial run) are named as such, not counted as failed.
std::string format_results(const SessionResult &result);
// One progress line: "[ 3/30] 0x01 backlight_cmd  STEPS OK  (6, 7, 2)  1.4 s".
std::string format_progress(const CommandResult &result, size_t done, size_t total);
// Whether a sub cmd is one of the table's commands.
bool is_table_command(uint8_t sub_cmd);
std::string format_frame_work(const SessionResult &result);

} // namespace handset_sim
