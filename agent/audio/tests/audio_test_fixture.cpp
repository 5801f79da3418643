#include "audio_test_fixture.h"

#include "audio_activity.h"

#include "handset/platform.h"

void AudioTest::SetUp() {
    AgentTest::SetUp();
    audio_activities_reset();
    test_thread = std::this_thread::get_id();
    fake.add_dir("/data");
    fake.shell_handler = [this](const std::string &command) {
        {
            std::lock_guard<std::mutex> hold(records_lock);
            shell_records.push_back(ShellRecord{std::this_thread::get_id(), command, fake.now_ms()});
        }
        if (command.rfind("tinyplay /data/auto_ring.wav", 0) == 0)
            hs::sleep_ms(kRingPlayMs);
        else if (command.rfind("tinyplay /data/auto_rec.wav", 0) == 0)
            hs::sleep_ms(kReceiverPlayMs);
        return 0;
    };
}

void AudioTest::TearDown() {
    audio_activities_reset(); // while the fake is still there to join on
    AgentTest::TearDown();
}

std::vector<ShellRecord> AudioTest::records() {
    std::lock_guard<std::mutex> hold(records_lock);
    return shell_records;
}

std::vector<std::string> AudioTest::own_commands() {
    std::vector<std::string> out;
    for (auto &r : records())
        if (r.thread == test_thread)
            out.push_back(r.command);
    return out;
}

namespace {

// The Wi-Fi scan that every full listener starts at creation runs shell commands of its own.
bool wifi_scan_command(const std::string &command) {
    for (const char *mark : {"wifi", "wpa_", "8189es", "sleep "}) {
        if (command.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> AudioTest::activity_commands() {
    std::vector<std::string> out;
    for (auto &r : records())
        if (r.thread != test_thread && !wifi_scan_command(r.command))
            out.push_back(r.command);
    return out;
}

bool AudioTest::run_until_started(const std::string &command, size_t count) {
    for (int i = 0; i < 5000; ++i) {
        size_t seen = 0;
        for (auto &r : records())
            seen += r.command == command;
        if (seen >= count)
            return true;
        hs::sleep_ms(10);
    }
    return false;
}

size_t AudioTest::log_index(const std::string &text) {
    auto entries = fake.log_entries();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].message.find(text) != std::string::npos)
            return i;
    return std::string::npos;
}
