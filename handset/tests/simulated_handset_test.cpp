#include "host_backend.h"
#include "host_root.h"
#include "sim_description.h"

#include "handset/engclient.h"
#include "handset/input_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>

namespace {

class SimulatedHandsetTest : public HostRootTest {
  protected:
    void SetUp() override { make_root("simhandset"); }
    void TearDown() override {
        hs::set_backend(nullptr);
        backend.reset();
        remove_root();
    }
    // Writes the description and starts a backend on it.
    void describe(const std::string &text) {
        std::ofstream(root + "/handset.sim") << text;
        backend = std::make_unique<hs::HostBackend>(root);
        hs::set_backend(backend.get());
    }
    std::vector<std::string> list(const char *dir) {
        std::vector<std::string> names;
        hs::list_dir(
            dir, [](const char *n, void *c) { static_cast<std::vector<std::string> *>(c)->push_back(n); },
            &names);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read_all(int fd) {
        char buf[64] = {};
        hs::lseek(fd, 0, SEEK_SET);
        ssize_t n = hs::read(fd, buf, sizeof(buf) - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    std::unique_ptr<hs::HostBackend> backend;
};

TEST(SimDescription, ErrorsNameTheirLine) {
    hs::sim::Description d;
    std::string error;
    EXPECT_FALSE(hs::sim::parse("node /dev/x\n  ioctl 0x10 0\nnod /dev/y\n", &d, &error));
    EXPECT_EQ(error, "line 3: unknown statement 'nod'");
    EXPECT_FALSE(hs::sim::parse("ioctl 1 0\n", &d, &error));
    EXPECT_EQ(error, "line 1: ioctl belongs to a node or a socket");
    EXPECT_FALSE(hs::sim::parse("node /x\n  at 5 \"a\"\n  at 1 \"b\"\n", &d, &error));
    EXPECT_FALSE(hs::sim::parse("node /x\n  text \"open\n", &d, &error));
    EXPECT_EQ(error, "line 2: unterminated text");
    ASSERT_TRUE(
        hs::sim::parse("# comment\nnode /dev/input/event0 # keys\n  name nrvn-keypad\n"
                       "  event 300 1 0x73 -1\nengapi 0\n  reply \"70,3,0,0,3\" \"a b\\r\\n\"\nclock 2\n",
                       &d, &error))
        << error;
    const hs::sim::Node &n = d.nodes.at("/dev/input/event0");
    EXPECT_TRUE(n.input);
    ASSERT_EQ(n.events.size(), 1u);
    EXPECT_EQ(n.events[0].code, 0x73);
    EXPECT_EQ(n.events[0].value, -1);
    EXPECT_EQ(d.channels.at(0).replies.at(0).second.at(0), "a b\r\n");
    EXPECT_EQ(d.clock_rate, 2.0);
}

TEST_F(SimulatedHandsetTest, InputDevicesAreListedNamedAndPlayTheirEvents) {
    ASSERT_EQ(::mkdir((root + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/dev/input").c_str(), 0755), 0);
    std::ofstream(root + "/dev/input/mice") << "";
    describe("node /dev/input/event0\n  name nrvn-keypad\n  event 20 1 0x73 1\n  event 20 0 0 0\n"
             "  event 40 1 116 1\n"
             "node /dev/input/event1\n  name kxtj9_accel\n  event 0 3 2 980\n  event 0 0 0 0\n  repeat 10\n");
    EXPECT_EQ(list("/dev/input"), (std::vector<std::string>{"event0", "event1", "mice"}));
    struct stat st;
    EXPECT_EQ(hs::stat("/dev/input/event0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    int fd = hs::open("/dev/input/event0", O_RDONLY);
    ASSERT_GE(fd, 0);
    char name[80] = {};
    EXPECT_GT(hs::ioctl(fd, eviocgname(79), name), 0);
    EXPECT_STREQ(name, "nrvn-keypad");
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < 3; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(hs::poll(&p, 1, 2000), 1);
        input_event32 ev;
        ASSERT_EQ(hs::read(fd, &ev, sizeof(ev)), 16);
        got.emplace_back(ev.type, ev.code);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 0x73}, {0, 0}, {1, 116}}));
    hs::close(fd);

    // A repeating script delivers continuously until closed; closing ends its feeder at once.
    fd = hs::open("/dev/input/event1", O_RDONLY);
    input_event32 evs[64];
    size_t got_events = 0;
    for (int round = 0; round < 100 && got_events < 8; ++round) { // four plays of the script
        struct pollfd p = {fd, POLLIN, 0};
        if (hs::poll(&p, 1, 100) == 1) {
            ssize_t n = hs::read(fd, evs + got_events, sizeof(evs) - got_events * sizeof(evs[0]));
            got_events += n > 0 ? static_cast<size_t>(n) / sizeof(evs[0]) : 0;
        }
    }
    EXPECT_GE(got_events, 8u);
    EXPECT_EQ(evs[0].type, 3);
    EXPECT_EQ(evs[0].value, 980);
    auto t0 = std::chrono::steady_clock::now();
    hs::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_NE(slurp(root + "/device.log").find("open /dev/input/event1\n"), std::string::npos);
}

TEST_F(SimulatedHandsetTest, NodesAnswerRequestsAndChangeTheirTextAsDescribed) {
    describe("node /dev/nrvn_sensor\n  ioctl 0x4004520D 0\n"
             "node /dev/rda5802_fm\n  ioctl 0x40045200 0 fails 1\n"
             "node /sys/p/eng_test\n  after-write \"0\" \"14\"\n  after-write \"1\" \"50\"\n"
             "node /sys/b/brightness\n  text \"0\"\n"
             "node /sys/h2w/state\n  at 0 \"1\\n\"\n  at 150 \"0\\n\"\n");
    int fd = hs::open("/dev/nrvn_sensor", O_RDWR);
    int value = 1;
    EXPECT_EQ(hs::ioctl(fd, 0x4004520D, &value), 0);
    EXPECT_EQ(hs::ioctl(fd, 0x40045200, &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    hs::close(fd);
    fd = hs::open("/dev/rda5802_fm", O_RDWR);
    EXPECT_EQ(hs::ioctl(fd, 0x40045200, &value), -1); // the chip is slow the first time
    EXPECT_EQ(hs::ioctl(fd, 0x40045200, &value), 0);
    hs::close(fd);
    std::string log = slurp(root + "/device.log");
    EXPECT_NE(log.find("ioctl /dev/nrvn_sensor 0x4004520d 1 -> 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ioctl /dev/rda5802_fm 0x40045200 1 -> -1\n"), std::string::npos) << log;

    fd = hs::open("/sys/p/eng_test", O_RDWR);
    EXPECT_EQ(hs::write(fd, "0", 1), 1);
    EXPECT_EQ(read_all(fd), "14");
    EXPECT_EQ(hs::write(fd, "1", 1), 1);
    EXPECT_EQ(read_all(fd), "50");
    hs::close(fd);

    fd = hs::open("/sys/b/brightness", O_RDWR);
    EXPECT_EQ(read_all(fd), "0");
    hs::write(fd, "255", 3);
    hs::write(fd, "0", 1); // a store replaces the value whatever the position
    EXPECT_EQ(read_all(fd), "0");
    hs::close(fd);
    EXPECT_NE(slurp(root + "/device.log").find("write /sys/b/brightness 255\n"), std::string::npos);

    // The text's clock starts at the open: read once before 150 ms have passed (as far as a loaded machine
    // lets this test tell) and once surely after.
    auto before_open = std::chrono::steady_clock::now();
    fd = hs::open("/sys/h2w/state", O_RDONLY);
    auto after_open = std::chrono::steady_clock::now();
    std::string first = read_all(fd);
    if (std::chrono::steady_clock::now() - before_open < std::chrono::milliseconds(150)) {
        EXPECT_EQ(first, "1\n");
    }
    std::this_thread::sleep_until(after_open + std::chrono::milliseconds(150));
    EXPECT_EQ(read_all(fd), "0\n");
    hs::close(fd);
}

TEST_F(SimulatedHandsetTest, DescribedCardsMountAndReportTheirSize) {
    ASSERT_EQ(::mkdir((root + "/sdcard").c_str(), 0755), 0);
    describe("card /dev/block/mmcblk1p1 vfat 7744512 512\n");
    EXPECT_EQ(hs::mount("/dev/block/mmcblk1p2", "/sdcard", "vfat", 0xC04, ""), -1);
    EXPECT_EQ(hs::mount("/dev/block/mmcblk1p1", "/sdcard", "ext4", 0xC04, ""), -1);
    EXPECT_EQ(hs::umount("/sdcard"), -1);
    ASSERT_EQ(hs::mount("/dev/block/mmcblk1p1", "/sdcard", "vfat", 0xC04, ""), 0);
    struct statfs st;
    ASSERT_EQ(hs::statfs("/sdcard", &st), 0);
    EXPECT_EQ(st.f_blocks, 7744512u);
    EXPECT_EQ(st.f_bsize, 512);
    EXPECT_EQ(hs::umount("/sdcard"), 0);
    EXPECT_NE(slurp(root + "/device.log").find("mount /dev/block/mmcblk1p1 /sdcard vfat 0xc04 -> 0\n"),
              std::string::npos);
}

TEST_F(SimulatedHandsetTest, OnlyDescribedSocketsExistAndHciRequestsTakeTheDeviceNumber) {
    describe("socket 31 3 1\n  ioctl 0x400448CA 0\n  ioctl 0x400448C9 0 fails 2\n");
    EXPECT_EQ(hs::socket(31, 2, 1), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    int s = hs::socket(31, 3, 1);
    ASSERT_GE(s, 0);
    EXPECT_EQ(hs::ioctl(s, 0x400448CA, nullptr), 0);
    EXPECT_EQ(hs::ioctl(s, 0x400448C9, nullptr), -1);
    EXPECT_EQ(hs::ioctl(s, 0x400448C9, nullptr), -1);
    EXPECT_EQ(hs::ioctl(s, 0x400448C9, nullptr), 0);
    hs::close(s);
    EXPECT_NE(slurp(root + "/device.log").find("ioctl socket 31/3/1 0x400448c9 0 -> 0\n"), std::string::npos);

    describe("");
    EXPECT_EQ(hs::socket(31, 3, 1), -1); // never the machine's own Bluetooth
}

TEST_F(SimulatedHandsetTest, EngineeringModeRepliesPlayInTurnAndTheLastRepeats) {
    describe("engapi 0\n  reply \"70,3,0,0,3\" \"desterr\"\n  reply \"70,3,0,0,3\" \"GSM Pass\\r\\n\"\n"
             "  reply \"36,0\" \"1\"\nengapi 1\n  reply \"36,0\" \"2\"\n");
    EXPECT_EQ(engapi_open(2), -1);
    int h = engapi_open(0);
    ASSERT_GE(h, 0);
    char buf[32];
    for (const char *want : {"desterr", "GSM Pass\r\n", "GSM Pass\r\n"}) {
        engapi_write(h, "70,3,0,0,3", 10);
        std::memset(buf, 0, sizeof(buf));
        engapi_read(h, buf, sizeof(buf) - 1);
        EXPECT_STREQ(buf, want);
    }
    engapi_write(h, "36,0", 4);
    std::memset(buf, 0, sizeof(buf));
    EXPECT_EQ(engapi_read(h, buf, 1), 1);
    EXPECT_STREQ(buf, "1");
    engapi_write(h, "99", 2); // no reply described
    EXPECT_EQ(engapi_read(h, buf, 8), 0);
    engapi_close(h);
    EXPECT_EQ(engapi_write(h, "36,0", 4), -1);
    int h1 = engapi_open(1);
    engapi_write(h1, "36,0", 4);
    std::memset(buf, 0, sizeof(buf));
    engapi_read(h1, buf, 8);
    EXPECT_STREQ(buf, "2");
    engapi_close(h1);
}

TEST_F(SimulatedHandsetTest, ABrokenWallClockRunsAtItsRate) {
    describe("clock 10\n");
    // Ten simulated seconds per real second, read in whole seconds: the difference lies within a second of
    // ten times the real time between the two readings, however long the machine took.
    auto outer_start = std::chrono::steady_clock::now();
    int64_t t0 = hs::time();
    auto inner_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto inner_end = std::chrono::steady_clock::now();
    int64_t diff = hs::time() - t0;
    auto outer_end = std::chrono::steady_clock::now();
    auto seconds = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    EXPECT_GE(static_cast<double>(diff), 10 * seconds(inner_end - inner_start) - 1);
    EXPECT_LE(static_cast<double>(diff), 10 * seconds(outer_end - outer_start) + 1);
    EXPECT_GE(diff, 2);
}

// A bench times the agent's own work per frame: the main thread's pauses are logged, not slept; any other
// thread's sleep (the boot frame's repeat timer) still takes its time.
TEST_F(SimulatedHandsetTest, CountedPausesAreLoggedOnTheMainThreadOnly) {
    describe("pauses counted\n");
    hs::sleep_ms(600000); // would hold the test for ten minutes if it were slept
    hs::sleep_ms(200);
    auto started = std::chrono::steady_clock::now();
    std::thread other([] { hs::sleep_ms(50); });
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    std::string log = slurp(root + "/device.log");
    EXPECT_NE(log.find("pause 600000 ms counted\npause 200 ms counted\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("pause 50 ms"), std::string::npos) << log;
    hs::sim::Description d;
    std::string error;
    EXPECT_FALSE(hs::sim::parse("pauses\n", &d, &error));
    EXPECT_EQ(error, "line 1: pauses needs the word counted");
}

TEST_F(SimulatedHandsetTest, ADescriptionThatCannotBeReadIsReportedAndIgnored) {
    describe("card /dev/block/mmcblk1p1\n");
    std::string error;
    EXPECT_FALSE(backend->description_ok(&error));
    EXPECT_EQ(error, "line 1: card needs SOURCE FSTYPE BLOCKS BSIZE");
    EXPECT_NE(slurp(root + "/device.log").find("handset.sim not used: line 1"), std::string::npos);
}

} // namespace
