#include "fake_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>

namespace {

using hs::fake::FakePlatform;

void *sleeper(void *arg) {
    hs::sleep_ms(6000);
    static_cast<std::atomic<int> *>(arg)->store(1);
    return nullptr;
}

TEST(FakePlatform, ManualClockHoldsBackgroundSleepersUntilAdvanced) {
    FakePlatform fake;
    hs::set_backend(&fake);
    fake.set_clock_mode(FakePlatform::ClockMode::manual);
    std::atomic<int> done{0};
    hs::thread_t t;
    ASSERT_EQ(hs::thread_create(&t, sleeper, &done), 0);
    ASSERT_TRUE(fake.wait_for_sleepers(1));
    fake.advance(5999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), 0);
    fake.advance(1);
    hs::thread_join(t);
    EXPECT_EQ(done.load(), 1);
    hs::set_backend(nullptr);
}

TEST(FakePlatform, AutomaticPollMovesTimeToTheNextWakeUp) {
    FakePlatform fake;
    hs::set_backend(&fake);
    int fds[2];
    ASSERT_EQ(hs::pipe(fds), 0);
    struct Ctx {
        int fd;
    } ctx{fds[1]};
    hs::thread_t t;
    ASSERT_EQ(hs::thread_create(
                  &t,
                  [](void *arg) -> void * {
                      hs::sleep_ms(6000);
                      char c = 'w';
                      (void)hs::write(static_cast<Ctx *>(arg)->fd, &c, 1);
                      return nullptr;
                  },
                  &ctx),
              0);
    ASSERT_TRUE(fake.wait_for_sleepers(1));
    struct pollfd p = {fds[0], POLLIN, 0};
    EXPECT_EQ(hs::poll(&p, 1, -1), 1);
    EXPECT_EQ(fake.now_ms(), 6000);
    hs::thread_join(t);
    char c;
    ASSERT_EQ(hs::read(fds[0], &c, 1), 1);

    p.revents = 0;
    EXPECT_EQ(hs::poll(&p, 1, 250), 0); // nothing will come: the time-out passes in virtual time
    EXPECT_EQ(fake.now_ms(), 6250);
    hs::close(fds[0]);
    hs::close(fds[1]);
    hs::set_backend(nullptr);
}

TEST(FakePlatform, FilesSeekAppendAndListLikeAFileSystem) {
    FakePlatform fake;
    hs::set_backend(&fake);
    fake.add_text("/data/a", "hello");
    fake.add_dir("/data/empty");
    int fd = hs::open("/data/a", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hs::lseek(fd, 10, SEEK_SET), 10);
    EXPECT_EQ(hs::write(fd, "x", 1), 1);
    EXPECT_EQ(fake.find("/data/a")->data.size(), 11u);
    hs::close(fd);
    EXPECT_EQ(hs::open("/nodir/b", O_CREAT | O_WRONLY, 0644), -1);
    std::vector<std::string> names;
    hs::list_dir(
        "/data", [](const char *n, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(n); },
        &names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "empty"}));
    hs::set_backend(nullptr);
}

} // namespace
