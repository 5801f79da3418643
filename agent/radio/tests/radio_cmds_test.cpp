#include "input/tests/group_fixture.h"
#include "command_table.h"

#include "radio/radio_cmds.h"
#include "run_bits.h"

#include <cstring>
#include <deque>
#include <map>

namespace {

using Codes = std::vector<uint32_t>;
using Texts = std::vector<std::string>;

// The modem's engineering mode: each channel answers each write with the next scripted reply (the last
// repeats).
class Modem {
  public:
    explicit Modem(hs::fake::FakePlatform &fake) {
        fake.on_engapi_open = [this](int channel) {
            if (closed_channels.count(channel) != 0)
                return -1;
            ++opens;
            return 10 + channel;
        };
        fake.on_engapi_write = [this](int handle, const std::string &command) {
            writes.push_back(std::to_string(handle - 10) + ":" + command);
            std::deque<std::string> &q = replies[handle - 10];
            pending[handle] = q.empty() ? std::string() : q.front();
            if (q.size() > 1)
                q.pop_front();
            return static_cast<int>(command.size());
        };
        fake.on_engapi_read = [this](int handle, char *buf, int size) {
            const std::string &r = pending[handle];
            size_t n = std::min(r.size(), static_cast<size_t>(size));
            std::memcpy(buf, r.data(), n);
            return static_cast<int>(n);
        };
    }
    std::map<int, std::deque<std::string>> replies;
    std::set<int> closed_channels;
    Texts writes;
    int opens = 0;

  private:
    std::map<int, std::string> pending;
};

class RadioCmdsTest : public CommandTest {
  protected:
    Modem modem{fake};
};

std::string calibration(int passes, const std::string &extra = "") {
    std::string reply;
    for (int i = 0; i < passes; ++i)
        reply += "ITEM" + std::to_string(i) + " Pass\r\n";
    return reply + extra + "GSM900 Not Test\n";
}

TEST_F(RadioCmdsTest, CalibrationPassesWithMoreThanSixPassedItems) {
    struct Case {
        const char *name;
        std::string reply;
        uint32_t code;
    } cases[] = {
        {"seven", calibration(7), 0},
        {"six", calibration(6), 1},
        {"six and one not tested", calibration(6, "DCS Pass Not Test\n"), 1},
        {"six and a pass beyond 127 characters", calibration(6, std::string(125, 'x') + " Pass\n"), 1},
        {"runs of line ends", "\n\r\n" + calibration(7) + "\r\r", 0},
    };
    CmdInterface *cmd = command_table_create(listener, cft_cmd_create);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        modem.replies[0] = {c.reply};
        EXPECT_EQ(codes(run(cmd), 0x14), (Codes{c.code}));
        EXPECT_EQ(pass_bit(20), c.code == 0);
    }
    EXPECT_EQ(modem.writes.front(), "0:70,3,0,0,3");
    EXPECT_TRUE(fake.log_contains("cft_cmd_test: ITEM0 Pass"));
    EXPECT_TRUE(fake.log_contains("cft engapi_read  after stop cmd=ITEM0 Pass"));
    cmd->destroy(cmd);
}

TEST_F(RadioCmdsTest, CalibrationQueryIsRepeatedWhileTheModemIsBusyWithinABound) {
    CmdInterface *cmd = command_table_create(listener, cft_cmd_create);
    modem.replies[0] = {"desterr", "desterr", calibration(7)};
    EXPECT_EQ(codes(run(cmd), 0x14), (Codes{0}));
    EXPECT_EQ(modem.writes.size(), 3u);

    modem.writes.clear();
    modem.replies[0] = {"+desterr"};
    EXPECT_EQ(codes(run(cmd), 0x14), (Codes{1}));
    EXPECT_EQ(modem.writes.size(), static_cast<size_t>(kCftMaxQueries));

    modem.closed_channels = {0};
    EXPECT_EQ(codes(run(cmd), 0x14), (Codes{1}));
    EXPECT_FALSE(pass_bit(20));
    cmd->destroy(cmd);
}

TEST_F(RadioCmdsTest, SimNeedsCardsInBothSlotsAndRetriesOnlyWhileNeitherHasOne) {
    struct Case {
        const char *name;
        std::deque<std::string> slot1, slot2;
        uint32_t code;
        int64_t duration_ms;
        size_t queries;
    } cases[] = {
        {"both present", {"1"}, {"0"}, 0, 0, 2},
        {"only slot 1", {"1"}, {"2"}, 1, 0, 2},
        {"only slot 2", {"2"}, {"1\r\n"}, 1, 0, 2},
        {"none, three rounds", {"2"}, {"2"}, 1, 3000, 6},
        {"cards found in round two", {"2", "1"}, {"2", "1"}, 0, 1000, 4},
        {"unknown answers count as no card", {"x"}, {""}, 1, 3000, 6},
    };
    CmdInterface *cmd = command_table_create(listener, sim_cmd_create);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        modem.replies[0] = c.slot1;
        modem.replies[1] = c.slot2;
        modem.writes.clear();
        int64_t start = fake.now_ms();
        EXPECT_EQ(codes(run(cmd), 0x1A), (Codes{c.code}));
        EXPECT_EQ(fake.now_ms() - start, c.duration_ms);
        EXPECT_EQ(modem.writes.size(), c.queries);
        EXPECT_EQ(pass_bit(26), c.code == 0);
    }
    EXPECT_EQ(modem.writes.front(), "0:36,0");
    EXPECT_EQ(modem.writes[1], "1:36,0");
    EXPECT_TRUE(fake.log_contains("simtest_checksim: simstatus is 2"));
    EXPECT_TRUE(fake.log_contains("sim_cmd_execute: sim1 status 1"));
    EXPECT_TRUE(fake.log_contains("sim_cmd_execute: sim2 status 0"));

    modem.closed_channels = {1};
    modem.replies[0] = {"1"};
    EXPECT_EQ(codes(run(cmd), 0x1A), (Codes{1}));
    EXPECT_TRUE(fake.log_contains("simtest_checksim: engapi_open fail"));
    cmd->destroy(cmd);
}

class BluetoothTest : public RadioCmdsTest {
  protected:
    int up_failures = 0;
    bool supported = true;
    Texts requests;
    void SetUp() override {
        RadioCmdsTest::SetUp();
        fake.on_socket_node = [this](int domain, int type, int protocol) -> std::shared_ptr<hs::fake::Node> {
            if (!supported || domain != 31 || type != 3 || protocol != 1)
                return nullptr;
            auto sock = std::make_shared<hs::fake::Node>();
            sock->on_ioctl = [this](unsigned long request, void *arg) {
                bool up = request == 0x400448C9;
                requests.push_back(std::string(up                      ? "up "
                                               : request == 0x400448CA ? "down "
                                                                       : "? ") +
                                   std::to_string(reinterpret_cast<uintptr_t>(arg)));
                if (up && up_failures > 0) {
                    --up_failures;
                    errno = ENODEV;
                    return -1;
                }
                return 0;
            };
            return sock;
        };
    }
};

TEST_F(BluetoothTest, ControllerComesUpAfterRetriesAndIsLeftDownAndPoweredOff) {
    up_failures = 3;
    CmdInterface *cmd = command_table_create(listener, bluetooth_cmd_create);
    size_t open_before = fake.open_count();
    EXPECT_EQ(codes(run(cmd), 0x0E), (Codes{0}));
    EXPECT_TRUE(pass_bit(14));
    EXPECT_EQ(requests, (Texts{"down 0", "up 0", "up 0", "up 0", "up 0", "down 0"}));
    EXPECT_EQ(fake.open_count(), open_before); // every socket closed
    EXPECT_EQ(fake.log_count("HCIDEVDOWN fail-----\n"), 1u);
    EXPECT_EQ(fake.shell_commands,
              (Texts{"echo 1 >/sys/class/rfkill/rfkill0/state", "echo 0 >/sys/class/rfkill/rfkill0/state"}));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(fake.property_sets, (std::vector<P>{P{"ctl.start", "hciattach"}, P{"ctl.stop", "hciattach"}}));
    EXPECT_EQ(fake.now_ms(), 100 + 10 + 3 * 10);
    cmd->destroy(cmd);
}

TEST_F(BluetoothTest, NoControllerFailsAfterFiveHundredAttemptsAndNoSocketsFailAtOnce) {
    up_failures = 1000;
    CmdInterface *cmd = command_table_create(listener, bluetooth_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x0E), (Codes{1}));
    EXPECT_FALSE(pass_bit(14));
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "up 0"), 500);
    EXPECT_EQ(fake.now_ms(), 100 + 10 + 500 * 10);

    supported = false;
    requests.clear();
    int64_t start = fake.now_ms();
    pass_bits |= 1u << 14;
    EXPECT_EQ(codes(run(cmd), 0x0E), (Codes{1}));
    EXPECT_FALSE(pass_bit(14));
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(fake.now_ms() - start, 110);
    EXPECT_EQ(fake.log_count("bluetooth_cmd_execute: fail to create Bluetooth HCI socket"), 3u);
    cmd->destroy(cmd);
}

class WifiTest : public RadioCmdsTest {
  protected:
    std::string scan_results;
    void SetUp() override {
        RadioCmdsTest::SetUp();
        wifi_test_reset_first_scan();
        fake.add_dir("/data");
        fake.shell_handler = [this](const std::string &command) {
            if (command == "wpa_cli scan_results > /data/wifi_test.txt")
                fake.add_text("/data/wifi_test.txt", scan_results);
            if (command == "rm -f /data/wifi_test.txt")
                fake.remove("/data/wifi_test.txt");
            return 0;
        };
    }
};

TEST_F(WifiTest, ScanAtStartUpWithTwoAccessPointsPassesAndAnEarlyCommandWaitsForIt) {
    scan_results = "bssid / frequency / signal level / flags / ssid\n"
                   "00:11:22:33:44:55\t2412\t-40\t[ESS]\tline-a\n"
                   "66:77:88:99:aa:bb\t2437\t-60\t[WPA2-PSK-CCMP][ESS]\tline-b\n";
    CmdInterface *cmd = command_table_create(listener, wifi_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x19), (Codes{0})); // at once: it waits for the scan
    EXPECT_TRUE(pass_bit(25));
    EXPECT_GE(fake.now_ms(), 1200);
    EXPECT_EQ(fake.shell_commands,
              (Texts{"cat  /system/etc/wifi/wpa_supplicant.conf  > /data/misc/wifi/wpa_supplicant.conf",
                     "chmod 644 /data/misc/wifi/wpa_supplicant.conf",
                     "chown system.wifi /data/misc/wifi/wpa_supplicant.conf", "rmmod 8189es",
                     "insmod /system/lib/modules/8189es.ko", "sleep 7", "setprop ctl.start wpa_supplicant",
                     "sleep 2", "wpa_cli scan", "sleep 2", "wpa_cli scan_results > /data/wifi_test.txt",
                     "rm -f /data/wifi_test.txt"}));
    EXPECT_EQ(fake.find("/data/wifi_test.txt"), nullptr);
    EXPECT_EQ(codes(run(cmd), 0x19), (Codes{0})); // the result stays
    EXPECT_EQ(fake.log_count("wifi_test Start"), 2u);
    cmd->destroy(cmd);

    // A later scan in the same process skips the driver set-up.
    fake.shell_commands.clear();
    scan_results =
        "bssid / frequency / signal level / flags / ssid\n00:11:22:33:44:55\t2412\t-40\t[ESS]\tline-a\n";
    cmd = command_table_create(listener, wifi_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x19), (Codes{1})); // a header and one access point
    EXPECT_FALSE(pass_bit(25));
    EXPECT_EQ(fake.shell_commands,
              (Texts{"wpa_cli scan", "sleep 2", "wpa_cli scan_results > /data/wifi_test.txt",
                     "rm -f /data/wifi_test.txt"}));
    cmd->destroy(cmd);
}

TEST_F(WifiTest, NoResultFileFailsAndDestroyWaitsForTheScan) {
    fake.shell_handler = nullptr;
    CmdInterface *cmd = command_table_create(listener, wifi_cmd_create);
    EXPECT_EQ(codes(run(cmd), 0x19), (Codes{1}));
    cmd->destroy(cmd);
    CmdInterface *unused = command_table_create(listener, wifi_cmd_create);
    unused->destroy(unused); // joins the scan it started
    EXPECT_EQ(fake.log_count("wifi_test Start"), 4u);
}

} // namespace
