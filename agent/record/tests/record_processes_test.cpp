// What one frame's record update costs a handset in processes: the device backend as it runs there, its
// getprop a stand-in under a temporary directory that counts its runs, the partition an image file.
#include "autobit.h"
#include "record_layout.h"
#include "run_bits.h"

#include "device_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace record_layout;

class HandsetWithImage : public hs::DeviceBackend {
  public:
    HandsetWithImage(const std::string &tool_root, std::string image)
        : DeviceBackend(tool_root), image_(std::move(image)) {}
    int open(const char *path, int flags, mode_t mode) override {
        return DeviceBackend::open(std::string(path) == kPartition ? image_.c_str() : path, flags, mode);
    }
    void sleep_ms(unsigned) override {} // the settling pauses are not what is measured here
    void log_write(int, const char *, const char *message) override { log.push_back(message); }
    std::vector<std::string> log;

  private:
    std::string image_;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RecordOnHandset, OneFramesUpdateStartsOneProcessForAllTwentyOneProperties) {
    char tmpl[] = "/tmp/record-processes.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    ASSERT_EQ(::mkdir((root + "/system").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/system/bin").c_str(), 0755), 0);
    {
        std::ofstream tool(root + "/system/bin/getprop");
        tool << "#!/bin/sh\necho \"$*\" >> '" << root << "/runs'\n"
             << "echo '[ro.device.support.fm]: [false]'\necho '[ro.device.support.bt]: [true]'\n";
    }
    ASSERT_EQ(::chmod((root + "/system/bin/getprop").c_str(), 0755), 0);
    const std::string image = root + "/mmcblk0p2";
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10 * 1024 * 1024), 0);
    ::close(fd);

    HandsetWithImage handset(root, image);
    hs::set_backend(&handset);
    recv_bits = 1u << 1;
    pass_bits = 1u << 1;
    unsigned before = handset.processes_started();
    autobit_update();
    unsigned started = handset.processes_started() - before;
    hs::set_backend(nullptr);

    EXPECT_EQ(started, 1u);
    EXPECT_EQ(slurp(root + "/runs"), "\n"); // one listing, no name given
    // The listing's values count as single look-ups' would: only the FM test leaves the verdict.
    EXPECT_NE(std::find(handset.log.begin(), handset.log.end(), "support_bit=fff7fff\n"), handset.log.end());
    EXPECT_NE(std::find(handset.log.begin(), handset.log.end(), "autobit write done\n"), handset.log.end());
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace
