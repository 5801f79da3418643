// The tools given what a careless or hostile user gives them: nothing of the user's is deleted or changed,
// nothing blocks on a FIFO or reads an endless input, and each refusal names the argument and says why.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tool_test::first_line;
using tool_test::Ran;
using tool_test::run;

// A folder with one thing of each kind a path argument can name. Every command runs under `timeout`, so a
// tool that blocks fails its case instead of hanging the suite.
class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/badinput.XXXXXX";
        // mkdtemp writes the chosen name into the string's own buffer, so dir_ can be taken from
        // it only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/file";
        folder_ = dir_ + "/folder";
        fifo_ = dir_ + "/fifo";
        to_file_ = dir_ + "/link-to-file";
        to_null_ = dir_ + "/link-to-null";
        // These 20 bytes are the size that identity reports for the file, and the last test checks
        // for that number.
        write(file_, "the user's own file\n");
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0644), 0);
        // The two links lead to things that exist, so a tool that follows links sees a file or a
        // device, and one that looks at the path itself sees a link.
        ASSERT_EQ(::symlink(file_.c_str(), to_file_.c_str()), 0);
        ASSERT_EQ(::symlink("/dev/null", to_null_.c_str()), 0);
    }
    void TearDown() override {
        // rm removes the links themselves and does not follow them, so /dev/null is not touched.
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Hides the system call of the same name inside the class, hence the :: on the call below. A
    // failed ASSERT leaves only this helper, not the test that called it.
    static void write(const std::string &path, const std::string &text) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    // When the 30 seconds run out, timeout exits with 124, which none of the tests expects;
    // otherwise the tool's own status comes through.
    static Ran tool(const char *binary, const std::string &args) {
        return run("timeout 30 " + std::string(binary) + " " + args);
    }
    // The file type and, for a symlink, its target: what must be unchanged after a refusal.
    static std::string identity(const std::string &path) {
        // lstat looks at the link and not at its target, so a link replaced by a file, or pointed
        // elsewhere, shows up as a change.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return "gone";
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // readlink adds no terminating zero, so the length has to come from its result; a
            // failure gives an empty target.
            return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        // The type bits are printed in decimal: a regular file of 20 bytes reads "32768 size 20".
        return std::to_string(st.st_mode & S_IFMT) + " size " + std::to_string(st.st_size);
    }

    std::string dir_, file_, folder_, fifo_, to_file_, to_null_;
};

TEST_F(BadInput, StationLinksItsPtyOnlyWhereNothingOrAStalePtyLinkIs) {
    for (const std::string *taken : {&file_, &folder_, &fifo_, &to_file_, &to_null_}) {
        SCOPED_TRACE(*taken);
        // Taken before the tool runs, as the refusal must leave the path just as it was, links
        // included.
        std::string before = identity(*taken);
        Ran r = tool(STATION_BIN, "--pty " + *taken + " --boot-timeout 0");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(first_line(r.err),
                  "station: --pty: " + *taken +
                      " already exists and is not a link to a pty; the station links its pty "
                      "only where nothing is (remove it or give another path)");
        EXPECT_EQ(identity(*taken), before);
    }
    // A link to a pty that an earlier run left behind is taken over, and removed with the station.
    std::string stale = dir_ + "/ttyS1";
    // symlink does not need its target to exist. The number is far beyond those usually given out,
    // so the link dangles as one left by a finished run does.
    ASSERT_EQ(::symlink("/dev/pts/987654", stale.c_str()), 0);
    Ran r = tool(STATION_BIN, "--pty " + stale + " --boot-timeout 0 --no-answer --no-enable");
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the start is compared, since the number of the new pty differs from run to run.
    EXPECT_EQ(r.out.rfind("station: pty /dev/pts/", 0), 0u) << r.out;
    EXPECT_EQ(identity(stale), "gone");
}

TEST_F(BadInput, StationRefusesAPortThatIsNoTerminalAtOnce) {
    // A plain open for reading blocks on a FIFO that has no writer, so a station that opened it
    // that way would end with the status of timeout and not with 2.
    for (const std::string &port : {std::string("/dev/null"), file_, folder_, fifo_}) {
        SCOPED_TRACE(port);
        Ran r = tool(STATION_BIN, "--port " + port + " --boot-timeout 15000 0D");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(first_line(r.err),
                  "station: --port: " + port + " is not a serial port (not a terminal device)");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(BadInput, WinsimRefusesFoldersEndlessInputAndOverlongScripts) {
    std::string long_script = dir_ + "/long.ws";
    // 2097152 newlines are twice the size limit, yet each line is empty, so only the limit on the
    // whole script can refuse it.
    write(long_script, std::string(2u << 20, '\n'));
    std::string wide = dir_ + "/wide.ws";
    // The second line has 5002 characters while the script stays far below the size limit, so here
    // only the line limit can apply.
    write(wide, "load brevicom\n# " + std::string(5000, 'x') + "\n");
    struct Case {
        std::string args;
        std::string message;
    };
    // /dev/zero never ends and holds no newline, so the line limit has to act during reading; a
    // tool that first collected a whole line would not get to its message. The same input comes
    // once as a path and once through standard input.
    const Case cases[] = {
        {folder_, "winsim: " + folder_ + " is a directory, not a script"},
        {"/dev/zero", "winsim: /dev/zero: line 1 is longer than 4096 characters"},
        {long_script, "winsim: " + long_script + " is larger than 1048576 bytes, too large for a script"},
        {wide, "winsim: " + wide + ": line 2 is longer than 4096 characters"},
        {"- < /dev/zero", "winsim: standard input: line 1 is longer than 4096 characters"},
        {dir_ + "/none.ws", "winsim: cannot read " + dir_ + "/none.ws: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = tool(WINSIM_BIN, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(first_line(r.err), c.message);
        // Nothing may be printed, not even for the script whose first line is within the limits.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(BadInput, RecordReaderReadsOnlyFilesAndBlockDevices) {
    std::string record = dir_ + "/record.bin";
    // A main argument that is a plain file, so that the cases using it are refused for their
    // --support argument.
    write(record, std::string(20, '\xFF'));
    std::string noise = dir_ + "/noise.bin";
    std::string bytes;
    // 131 is odd, so every run of 256 steps gives each byte value once, zero and control bytes
    // included. The content is binary and yet the same in each run.
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    write(noise, bytes);
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {fifo_, "record-reader: " + fifo_ + " is a FIFO, not a file or block device"},
        {"/dev/zero", "record-reader: /dev/zero is a character device, not a file or block device"},
        {folder_, "record-reader: " + folder_ + " is a directory, not a file or block device"},
        {fifo_ + " --image", "record-reader: " + fifo_ + " is a FIFO, not a file or block device"},
        {record + " --support " + folder_,
         "record-reader: --support: " + folder_ + " is a directory, not a file"},
        {record + " --support " + fifo_, "record-reader: --support: " + fifo_ + " is a FIFO, not a file"},
        {record + " --support " + noise, "record-reader: --support: " + noise +
                                             " is not a property listing (it holds binary bytes; give "
                                             "name=value lines or the [name]: [value] "
                                             "listing of getprop)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = tool(RECORD_READER_BIN, c.args);
        // This tool refuses with 1, where the station and winsim use 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(first_line(r.err), c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(BadInput, HandsetSimNamesTheArgumentBeforeTheSession) {
    struct Case {
        std::string args;
        int status;
        std::string message; // the start of the first line on standard error
    };
    // Arguments found wrong by checking give 2; a folder that cannot be made or a runner that
    // cannot be started gives 1. The plain file was created with mode 0644 and has no execute bit,
    // hence the denied permission when it is named as the agent.
    const Case cases[] = {
        {"--agent " + dir_ + "/nonexistent", 2,
         "handset-sim: --agent: " + dir_ + "/nonexistent: No such file or directory"},
        {"--agent " + folder_, 2, "handset-sim: --agent: " + folder_ + " is not a file"},
        {"--agent " + file_, 2, "handset-sim: --agent: " + file_ + " cannot be run: Permission denied"},
        {"--frames " + dir_ + "/no-folder/frames.txt", 2,
         "handset-sim: --frames: no folder " + dir_ + "/no-folder to write " + dir_ +
             "/no-folder/frames.txt in"},
        {"--frames " + folder_, 2, "handset-sim: --frames: " + folder_ + " is a directory"},
        {"--root " + file_ + "/root", 1, "handset-sim: --root: mkdir " + file_ + "/root: Not a directory"},
        {"--runner " + dir_ + "/no-runner --only 0D", 1,
         "handset-sim: cannot start " + dir_ + "/no-runner: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = tool(HANDSET_SIM_BIN, c.args);
        EXPECT_EQ(r.status, c.status);
        // Compares only as many characters as the case gives; a shorter line is cut without an
        // error and simply differs.
        EXPECT_EQ(first_line(r.err).substr(0, c.message.size()), c.message) << r.err;
    }
    // The file was named as the agent and as the parent of a root folder; it must still be a
    // regular file of its first length.
    EXPECT_EQ(identity(file_), "32768 size 20");
}

} // namespace
