// A fake handset for the audio tests: every shell command is recorded with the thread that ran it and the
// virtual time, and the player takes as long as its tone file lasts, on the virtual clock.
#pragma once

#include "agent_fixture.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ShellRecord {
    std::thread::id thread;
    std::string command;
    int64_t at_ms; // virtual time when it started
};

class AudioTest : public AgentTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<ShellRecord> records();
    // Commands run by the test's own thread (the listener's thread in the agent), in order.
    std::vector<std::string> own_commands();
    // Commands run by every other thread (the activities), in order.
    std::vector<std::string> activity_commands();
    // Moves virtual time in small steps until `command` has been started `count` times (bounded).
    bool run_until_started(const std::string &command, size_t count = 1);
    size_t log_index(const std::string &text); // first log entry holding the text, or npos

    std::thread::id test_thread = std::this_thread::get_id();
    std::mutex records_lock;
    std::vector<ShellRecord> shell_records;
};

// The tone files play for as long as they last at 16000 stereo frames per second.
constexpr int64_t kRingPlayMs = 4687;
constexpr int64_t kReceiverPlayMs = 6249;
