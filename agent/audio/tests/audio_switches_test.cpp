#include "audio_test_fixture.h"

#include "audio_activity.h"
#include "audio_switches.h"
#include "cmd_listener.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

struct ActivityCase {
    const char *name;
    uint8_t id;
    void (*on_sub_cmd)(uint8_t);
    Strings start;    // run by the switch when the activity starts
    int64_t start_ms; // the pause the switch makes when starting
    Strings stop;     // run by the switch when the activity stops
    Strings prefix;   // run once by the activity's thread
    Strings cycle;    // repeated while it runs
    Strings suffix;   // run once as it ends
    const char *on_log;
    const char *out_log; // logged by the thread as it ends, or null
    const char *off_log;
};

const Strings kRingSetup = {"tinymix 38 0", "tinymix 39 0", "tinymix 43 0", "tinymix 0 7",  "tinymix 1 7",
                            "tinymix 24 1", "tinymix 25 1", "tinymix 36 1", "tinymix 37 1", "tinymix 24 0",
                            "tinymix 25 0", "tinymix 36 0", "tinymix 37 0", "tinymix 24 1", "tinymix 25 1",
                            "tinymix 36 1", "tinymix 37 1"};

const ActivityCase kActivities[] = {
    {"ring",
     0x09,
     ring_cmd_on_sub_cmd,
     {"echo 0 > /proc/spk_autotest"},
     600,
     {"echo 1 > /proc/spk_autotest", "tinymix 25 0", "tinymix 24 0", "tinymix 36 0", "tinymix 37 0",
      "tinymix 38 0", "tinymix 43 0"},
     kRingSetup,
     {"tinyplay /data/auto_ring.wav -d 0"},
     {},
     "ring sin on",
     "ring test sin play out",
     "ring sin off"},
    {"receive",
     0x07,
     receive_cmd_on_sub_cmd,
     {"echo 1 > /proc/headset_autotest"},
     500,
     {"echo 0 > /proc/headset_autotest", "tinymix 43 0", "tinymix 36 0", "tinymix 37 0", "tinymix 38 0"},
     {"tinymix 39 0", "tinymix 43 0", "tinymix 36 0", "tinymix 37 0", "tinymix 38 0", "tinymix 4 13",
      "tinymix 5 10", "tinymix 6 10", "tinymix 38 1"},
     {"tinyplay /data/auto_rec.wav -d 0"},
     {},
     "receive sin on",
     nullptr,
     "receive sin off"},
    {"phone loopback",
     0x02,
     phone_loopback_on_sub_cmd,
     {"echo 1 > /proc/spk_autotest"},
     600,
     {},
     {"echo 1,2,9 > /dev/pipe/mmi.audio.ctrl"},
     {"tinymix 39 0", "tinymix 43 0", "tinymix 36 0", "tinymix 37 0", "tinymix 38 1", "tinymix 4 13",
      "tinymix 5 13", "tinymix 6 13", "tinymix 25 0", "tinymix 24 0"},
     {"echo 0,0,0 > /dev/pipe/mmi.audio.ctrl"},
     "echoloop1 on",
     "phone_loopback_thread_routine out\n",
     "echoloop1 off"},
    {"headset loopback",
     0x03,
     headset_loopback_on_sub_cmd,
     {"echo 1 > /proc/spk_autotest", "echo 1 > /proc/headset_autotest"},
     600,
     {"echo 0 > /proc/headset_autotest"},
     {"echo 1,2,9 > /dev/pipe/mmi.audio.ctrl"},
     {"tinymix 14 1", "tinymix 19 1", "tinymix 43 1", "tinymix 38 0", "tinymix 32 1", "tinymix 29 1",
      "tinymix 39 1", "tinymix 2 9", "tinymix 3 10", "tinymix 5 13", "tinymix 6 13", "tinymix 41  0",
      "tinymix 36 0", "tinymix 37 0"},
     {"echo 0,0,0 > /dev/pipe/mmi.audio.ctrl"},
     "echoloop2 on",
     "headset_test_audio_loopback_run out\n",
     "echoloop2 off"},
};

void PrintTo(const ActivityCase &c, std::ostream *os) {
    *os << c.name;
}

class AudioSwitchTest : public AudioTest, public ::testing::WithParamInterface<ActivityCase> {};

// The thread's commands are its prefix, whole cycles, then its suffix.
void expect_thread_sequence(const Strings &seen, const ActivityCase &c, size_t *cycles) {
    size_t at = 0;
    for (const std::string &cmd : c.prefix) {
        ASSERT_LT(at, seen.size());
        EXPECT_EQ(seen[at++], cmd);
    }
    *cycles = 0;
    while (seen.size() - at >= c.cycle.size() &&
           std::equal(c.cycle.begin(), c.cycle.end(), seen.begin() + static_cast<long>(at))) {
        at += c.cycle.size();
        ++*cycles;
    }
    EXPECT_EQ(Strings(seen.begin() + static_cast<long>(at), seen.end()), c.suffix);
}

TEST_P(AudioSwitchTest, FirstOwnFrameStartsAnyOtherStopsForGood) {
    const ActivityCase &c = GetParam();
    c.on_sub_cmd(0x0B); // another sub cmd before the start: nothing happens
    EXPECT_TRUE(records().empty());

    int64_t t0 = fake.now_ms();
    c.on_sub_cmd(c.id);
    EXPECT_EQ(own_commands(), c.start);
    EXPECT_EQ(fake.now_ms() - t0, c.start_ms);
    EXPECT_EQ(fake.log_count(c.on_log), 1u);

    c.on_sub_cmd(c.id); // its own sub cmd again: already running
    EXPECT_EQ(own_commands(), c.start);
    EXPECT_EQ(fake.log_count(c.on_log), 1u);

    // Let the activity get into its repeated part, then stop it with another sub cmd.
    ASSERT_TRUE(run_until_started(c.cycle.front()));
    c.on_sub_cmd(0x01);
    Strings own = own_commands();
    Strings expected = c.start;
    expected.insert(expected.end(), c.stop.begin(), c.stop.end());
    EXPECT_EQ(own, expected);
    EXPECT_EQ(fake.log_count(c.off_log), 1u);

    size_t cycles = 0;
    expect_thread_sequence(activity_commands(), c, &cycles);
    EXPECT_GE(cycles, 1u);
    if (c.out_log != nullptr) {
        EXPECT_NE(log_index(c.out_log), std::string::npos);
        EXPECT_LT(log_index(c.out_log), log_index(c.off_log)); // the switch waited for the thread
    }

    // Stopped is final: neither its own sub cmd nor any other brings it back.
    size_t before = records().size();
    for (uint8_t sub : {c.id, uint8_t(0x01), c.id})
        c.on_sub_cmd(sub);
    EXPECT_EQ(records().size(), before);
    EXPECT_EQ(fake.log_count(c.on_log), 1u);
    EXPECT_EQ(fake.log_count(c.off_log), 1u);
}

TEST_P(AudioSwitchTest, StopWaitsForTheCurrentCycleToEnd) {
    const ActivityCase &c = GetParam();
    c.on_sub_cmd(c.id);
    ASSERT_TRUE(run_until_started(c.cycle.front()));
    size_t stop_from = records().size();
    c.on_sub_cmd(0x01);
    auto all = records();
    int64_t thread_end = 0;
    for (auto &r : all) {
        if (r.thread == test_thread)
            continue;
        int64_t lasts = r.command == "tinyplay /data/auto_ring.wav -d 0"  ? kRingPlayMs
                        : r.command == "tinyplay /data/auto_rec.wav -d 0" ? kReceiverPlayMs
                                                                          : 0;
        thread_end = std::max(thread_end, r.at_ms + lasts);
    }
    EXPECT_GE(fake.now_ms(), thread_end);
    // What the switch runs after the wait (all its stop commands but the first) comes after the thread's end.
    std::vector<ShellRecord> own_stop;
    for (size_t i = stop_from; i < all.size(); ++i)
        if (all[i].thread == test_thread)
            own_stop.push_back(all[i]);
    ASSERT_EQ(own_stop.size(), c.stop.size());
    for (size_t i = 1; i < own_stop.size(); ++i)
        EXPECT_GE(own_stop[i].at_ms, thread_end) << own_stop[i].command;
}

INSTANTIATE_TEST_SUITE_P(Activities, AudioSwitchTest, ::testing::ValuesIn(kActivities),
                         [](const ::testing::TestParamInfo<ActivityCase> &info) {
                             std::string name = info.param.name;
                             for (auto &ch : name)
                                 if (ch == ' ')
                                     ch = '_';
                             return name;
                         });

// A player whose command cannot be started says so once and stops; one that ran and ended plays again.
TEST_F(AudioTest, PlayerThatCannotStartLogsOnceAndIsNotRestarted) {
    struct Player {
        uint8_t id;
        void (*on_sub_cmd)(uint8_t);
        const char *command;
    };
    const Player players[] = {{0x09, ring_cmd_on_sub_cmd, "tinyplay /data/auto_ring.wav -d 0"},
                              {0x07, receive_cmd_on_sub_cmd, "tinyplay /data/auto_rec.wav -d 0"}};
    // The shell found no player (127), found one it cannot execute (126), or could not be started (-1).
    for (int status : {127 << 8, 126 << 8, -1}) {
        for (const Player &p : players) {
            SCOPED_TRACE(std::string(p.command) + " status " + std::to_string(status));
            audio_activities_reset();
            std::atomic<int> started{0};
            fake.shell_handler = [&](const std::string &command) {
                if (command != p.command)
                    return 0;
                ++started;
                return status;
            };
            size_t fails_before = fake.log_count("***tinyplay /data/eng.wav -d 0 FAIL");
            p.on_sub_cmd(p.id);
            bool failed = false;
            for (int i = 0; i < 5000 && !failed; ++i) {
                failed = fake.log_count("***tinyplay /data/eng.wav -d 0 FAIL") > fails_before;
                hs::sleep_ms(10);
            }
            ASSERT_TRUE(failed);
            p.on_sub_cmd(0x01); // stops the activity: waits for its thread
            EXPECT_EQ(started.load(), 1);
            EXPECT_EQ(fake.log_count("***tinyplay /data/eng.wav -d 0 FAIL"), fails_before + 1);
        }
    }
    EXPECT_EQ(fake.log_count("***tinyplay /data/eng.wav -d 0 FAIL"), 6u); // only the six players above
}

// A player that ran and failed (its tone file missing, say) plays again after a pause that grows to a second,
// said once; one that ended normally plays again at once.
TEST_F(AudioTest, FailedPlayerIsRestartedAfterAGrowingPause) {
    for (int exit_code : {1, 0}) {
        SCOPED_TRACE("exit code " + std::to_string(exit_code));
        audio_activities_reset();
        std::mutex lock;
        std::vector<int64_t> starts; // virtual time of each start
        fake.shell_handler = [&](const std::string &command) {
            if (command != "tinyplay /data/auto_ring.wav -d 0")
                return 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                starts.push_back(fake.now_ms());
            }
            hs::sleep_ms(5); // the player's own time
            return exit_code << 8;
        };
        size_t told_before = fake.log_count("failed (status 0x100); restarts wait 50 ms, growing to 1000 ms");
        ring_cmd_on_sub_cmd(0x09);
        auto count = [&] {
            std::lock_guard<std::mutex> hold(lock);
            return starts.size();
        };
        for (int i = 0; i < 5000 && count() < 9; ++i)
            hs::sleep_ms(10);
        ring_cmd_on_sub_cmd(0x01);
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_GE(starts.size(), 9u);
        const int64_t pauses[] = {50, 100, 200, 400, 800, 1000, 1000, 1000};
        for (size_t i = 0; i < 8; ++i) {
            int64_t gap = starts[i + 1] - starts[i] - 5;
            int64_t pause = exit_code == 0 ? 0 : pauses[i];
            EXPECT_GE(gap, pause) << i;
            EXPECT_LT(gap, pause + 40) << i;
        }
        EXPECT_EQ(fake.log_count("failed (status 0x100); restarts wait 50 ms, growing to 1000 ms"),
                  told_before + (exit_code == 0 ? 0 : 1));
    }
}

// Through the listener: the switches see every parsed frame, whatever its main cmd, before the dispatch.
class AudioListenerTest : public AudioTest {
  protected:
    CmdListener *listener = nullptr;
    std::thread loop;

    void start() {
        listener = cmd_listener_create();
        ASSERT_NE(listener, nullptr);
        loop = std::thread([this] { cmd_listener_start(listener); });
    }
    void TearDown() override {
        if (loop.joinable()) {
            cmd_listener_stop(listener);
            loop.join();
            // The table's Wi-Fi scan records its shell commands into this fixture: it must end before the
            // fixture.
            cmd_listener_release_commands(listener);
            cmd_listener_destroy(listener);
        }
        AudioTest::TearDown();
    }
    // Sends a frame and waits (real time, bounded) until the listener has finished with it.
    void send(const Bytes &frame) {
        size_t before = fake.log_count("saving bit fail when open file");
        port->send(frame);
        for (int i = 0; i < 5000 && fake.log_count("saving bit fail when open file") <= before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(fake.log_count("saving bit fail when open file"), before) << "frame not handled";
    }
};

TEST_F(AudioListenerTest, RingFramesTwiceThenAnotherTest) {
    start();
    test_thread = std::thread::id(); // the listener's thread is not the test's here
    send(make_frame(0xFE, 0x0B));
    send(make_frame(0x46, 0x09));
    send(make_frame(0x46, 0x09));
    EXPECT_EQ(fake.log_count("ring sin on"), 1u);
    EXPECT_EQ(fake.log_count("ring sin off"), 0u);
    send(make_frame(0x46, 0x01));
    EXPECT_EQ(fake.log_count("ring sin off"), 1u);
    // Stopped while the third frame was handled: after it was parsed, before the record was rewritten.
    size_t parsed = log_index("get parcel's main cmd: 0x46, sub cmd: 0x1");
    size_t off = log_index("ring sin off");
    ASSERT_NE(parsed, std::string::npos);
    EXPECT_LT(parsed, off);
    auto entries = fake.log_entries();
    size_t stored = std::string::npos;
    for (size_t i = parsed; i < entries.size(); ++i)
        if (entries[i].message.find("saving bit fail when open file") != std::string::npos) {
            stored = i;
            break;
        }
    EXPECT_LT(off, stored);

    // Each 0x09 frame ran the command: steps 6 and 2, twice.
    std::vector<Frame> frames;
    for (auto &f : split_frames(port->take(0, 50)))
        if (f.main_cmd == 0x46 && f.sub_cmd == 0x09)
            frames.push_back(f);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(hex(frames[0].payload), "06 00 00 00");
    EXPECT_EQ(hex(frames[1].payload), "02 00 00 00");
    EXPECT_EQ(hex(frames[3].payload), "02 00 00 00");
}

TEST_F(AudioListenerTest, ReceiverToneStartsOnAControlFrameToo) {
    start();
    send(make_frame(0xFE, 0x07)); // not a test frame: nothing is dispatched, yet the switch sees sub cmd 0x07
    EXPECT_EQ(fake.log_count("receive sin on"), 1u);
    for (auto &f : split_frames(port->take(0, 50)))
        EXPECT_NE(f.main_cmd, 0x46) << hex(f.raw); // no reply: only boot frames
    ASSERT_TRUE(run_until_started("tinyplay /data/auto_rec.wav -d 0"));
    send(make_frame(0xFE, 0xFF));
    EXPECT_EQ(fake.log_count("receive sin off"), 1u);
}

} // namespace
