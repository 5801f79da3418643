// The real testagent binary on a simulated handset: a root directory made for the run, a pty as its serial
// port and the station's end of the link. The binary is TESTAGENT_BIN (default: the one built here), started
// through TESTAGENT_RUNNER when set (for example "qemu-arm" for the handset build).
#pragma once

#include "station_link.h"

#include <memory>
#include <string>
#include <sys/types.h>

class AgentProcess {
  public:
    AgentProcess();
    ~AgentProcess();

    const std::string &root() const { return root_; }
    // Writes a file under the root (creating its directories), e.g. write_file("/proc/cmdline",
    // "autotest_mode").
    void write_file(const std::string &handset_path, const std::string &content);
    std::string read_file(const std::string &handset_path) const;
    bool exists(const std::string &handset_path) const;

    // Makes the pty at /dev/ttyS1 and starts the agent. False (with a message) when it cannot start.
    bool start(std::string *error);
    // Waits up to timeout_ms for the agent to end; its exit status, or -1 while it still runs.
    int wait_exit(int timeout_ms);
    void stop();

    station::Link &link() { return *link_; }
    // Hangs the link up (its pty goes away) and makes a new one at the same path, as when a cable is pulled
    // and plugged in again. False (with a message) when the new link cannot be made.
    bool replace_link(std::string *error);
    // The agent's log lines (DIR/log).
    std::string log() const { return read_file("/log"); }
    // Waits up to timeout_ms until the log holds `text` at least `count` times; false if it does not by then.
    bool wait_log(const std::string &text, size_t count, int timeout_ms) const;

  private:
    std::string root_;
    pid_t pid_ = -1;
    std::unique_ptr<station::Link> link_;
};
