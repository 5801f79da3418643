#include "host_backend.h"
#include "host_root.h"

#include "handset/android_log.h"
#include "handset/log_lines.h"
#include "handset/properties.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class HostBackendTest : public HostRootTest {
  protected:
    void SetUp() override {
        make_root("hostbackend");
        backend = std::make_unique<hs::HostBackend>(root + "/");
        hs::set_backend(backend.get());
    }
    void TearDown() override {
        hs::set_backend(nullptr);
        remove_root();
    }
    std::unique_ptr<hs::HostBackend> backend;
};

TEST_F(HostBackendTest, AbsolutePathsResolveUnderTheRoot) {
    ASSERT_EQ(::mkdir((root + "/proc").c_str(), 0755), 0);
    std::ofstream(root + "/proc/cmdline") << "autotest_mode";
    int fd = hs::open("/proc/cmdline", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    EXPECT_EQ(hs::read(fd, buf, sizeof(buf)), 13);
    hs::close(fd);
    EXPECT_EQ(hs::open("/proc/missing", O_RDONLY), -1);

    ASSERT_EQ(::mkdir((root + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((root + "/proc/cmdline").c_str(), (root + "/dev/ttyS1").c_str()), 0);
    fd = hs::open("/dev/ttyS1", O_RDONLY);
    EXPECT_GE(fd, 0); // a link under the root (to a pty, in real use) is followed
    hs::close(fd);
}

TEST_F(HostBackendTest, PropertiesLiveInAFileAndTheLastValueWins) {
    std::ofstream(root + "/properties") << "ro.device.support.fm=1\nro.a=first\nro.a=second\n";
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("ro.a", value, "dflt"), 6);
    EXPECT_STREQ(value, "second");
    property_get("ro.none", value, "dflt");
    EXPECT_STREQ(value, "dflt");
    property_get("ro.none", value, nullptr);
    EXPECT_STREQ(value, "");

    EXPECT_EQ(property_set("ctl.stop", "zygote"), 0);
    EXPECT_EQ(property_set("ctl.stop", "mlistener"), 0);
    EXPECT_EQ(property_set("ro.a", "third"), 0);
    EXPECT_EQ(slurp(root + "/properties"), "ro.device.support.fm=1\nro.a=third\nctl.stop=mlistener\n");
    EXPECT_NE(property_set("bad\nkey", "x"), 0);
}

TEST_F(HostBackendTest, LogLinesCarryPriorityLetterAndTag) {
    __android_log_print(ANDROID_LOG_ERROR, "auto_test", "%s: uart have POLLIN", "f");
    __android_log_print(ANDROID_LOG_DEBUG, "auto_test", "one newline dropped\n");
    __android_log_print(ANDROID_LOG_ERROR, "auto_test", "only one\n\n");
    const char *run[] = {"f: buf[0] = 0x7e", "f: buf[1] = 0x0\n"};
    hs::log_lines(ANDROID_LOG_ERROR, "auto_test", run, 2); // each an entry of its own, as logged one by one
    EXPECT_EQ(slurp(root + "/log"), "E/auto_test: f: uart have POLLIN\nD/auto_test: one newline dropped\n"
                                    "E/auto_test: only one\n\nE/auto_test: f: buf[0] = 0x7e\n"
                                    "E/auto_test: f: buf[1] = 0x0\n");
}

// The log files stay open between lines, yet every line is in the file as soon as it is logged: a process
// that dies at once loses none.
TEST_F(HostBackendTest, LinesSurviveAProcessThatDiesRightAfterThem) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 3; ++i)
            __android_log_print(ANDROID_LOG_ERROR, "auto_test", "line %d", i);
        hs::system("echo 1");
        ::kill(::getpid(), SIGKILL); // dies with no chance to flush or close anything
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(slurp(root + "/log"), "E/auto_test: line 0\nE/auto_test: line 1\nE/auto_test: line 2\n");
    EXPECT_EQ(slurp(root + "/shell.log"), "echo 1\n");
}

TEST_F(HostBackendTest, ShellCommandsAreRecordedAndGivenOnlyToTheHandler) {
    EXPECT_EQ(hs::system("echo 0 >/proc/sys/kernel/printk"), 0);
    EXPECT_EQ(slurp(root + "/shell.log"), "echo 0 >/proc/sys/kernel/printk\n");

    std::ofstream(root + "/shell-handler")
        << "#!/bin/sh\n"
           "printf '%s|%s\\n' \"$1\" \"$TESTAGENT_ROOT\" >> \"$TESTAGENT_ROOT/seen\"\n"
           "exit 3\n";
    ASSERT_EQ(::chmod((root + "/shell-handler").c_str(), 0755), 0);
    int status = hs::system("tinyplay /data/x.wav; rm -rf /");
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(slurp(root + "/seen"), "tinyplay /data/x.wav; rm -rf /|" + root + "\n");
}

// With or without a handler playing the handset's tools, the player lasts as long as its sound.
TEST_F(HostBackendTest, PlayerLastsAsLongAsItsSound) {
    // Two channels of 16-bit samples at 16000 Hz are 64000 bytes a second: the 16000 bytes of the file are a
    // quarter of a second of sound, though the data chunk claims far more and the byte rate field says
    // nonsense (as the agent's own tone header does).
    unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    header[22] = 2;    // channels
    header[24] = 0x80; // 16000 Hz
    header[25] = 0x3E;
    header[28] = 0xFF; // byte rate field: ignored by a player
    header[34] = 16;   // bits per sample
    header[43] = 0x7F; // the data chunk claims about 2 GB
    ASSERT_EQ(::mkdir((root + "/data").c_str(), 0755), 0);
    std::string tone(reinterpret_cast<char *>(header), 44);
    tone.append(16000, '\0');
    std::ofstream(root + "/data/tone.wav", std::ios::binary) << tone;
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "with a handler" : "without a handler");
        if (handler) {
            std::ofstream(root + "/shell-handler") << "#!/bin/sh\nexit 0\n";
            ASSERT_EQ(::chmod((root + "/shell-handler").c_str(), 0755), 0);
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(hs::system("tinyplay /data/tone.wav -d 0"), 0);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(2)); // the file's samples, not what the header claims

        // Nothing to play: over at once, as on a handset. Measured against the quarter second of sound just
        // played rather than a fixed bound, so that a loaded machine slows both alike.
        started = std::chrono::steady_clock::now();
        EXPECT_EQ(hs::system("tinyplay /data/missing.wav"), 0);
        EXPECT_EQ(hs::system("tinymix 1 1"), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, took);
    }
}

} // namespace
