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

namespace {

struct Steps {
    std::atomic<int> woke{0};
    std::atomic<bool> pinned{false};
    hs::Backend *fake = nullptr;
};

void *two_sleeps(void *arg) {
    Steps *s = static_cast<Steps *>(arg);
    s->pinned = &hs::backend() == s->fake;
    hs::sleep_ms(1000);
    s->woke = 1;
    hs::sleep_ms(1000);
    s->woke = 2;
    return nullptr;
}

TEST(FakePlatform, NewThreadsRunToTheirFirstWaitAndAJoinLetsTimeRun) {
    FakePlatform fake;
    hs::set_backend(&fake);
    fake.set_clock_mode(FakePlatform::ClockMode::manual);
    Steps steps;
    steps.fake = &fake;
    hs::thread_t t;
    ASSERT_EQ(hs::thread_create(&t, two_sleeps, &steps), 0);
    EXPECT_TRUE(fake.wait_for_sleepers(1, 0)); // asleep already when thread_create returned
    hs::set_backend(nullptr);                  // the thread stays with its fake
    EXPECT_TRUE(steps.pinned.load());
    EXPECT_EQ(fake.thread_join(t), 0); // nothing advances time here but the join itself
    EXPECT_EQ(steps.woke.load(), 2);
    EXPECT_EQ(fake.now_ms(), 2000);
}

void *timed_poll(void *arg) {
    int fd = *static_cast<int *>(arg);
    struct pollfd p = {fd, POLLIN, 0};
    hs::poll(&p, 1, 300);
    return nullptr;
}

TEST(FakePlatform, TimedPollOfABackgroundThreadIsASleeperAndLeftThreadsEndWithTheFake) {
    int fds[2];
    {
        FakePlatform fake;
        hs::set_backend(&fake);
        fake.set_clock_mode(FakePlatform::ClockMode::manual);
        ASSERT_EQ(hs::pipe(fds), 0);
        hs::thread_t t;
        ASSERT_EQ(hs::thread_create(&t, timed_poll, &fds[0]), 0);
        EXPECT_TRUE(fake.wait_for_sleepers(1, 500));
        fake.advance(299);
        EXPECT_TRUE(fake.wait_for_sleepers(1, 50)); // still waiting
        hs::set_backend(nullptr);
        // Left running: the fake's end lets its time run out.
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// A fuzz run writes millions of log lines: the fake keeps the newest and counts the rest.
TEST(FakePlatform, LogKeepsItsNewestLinesAndCountsTheDroppedOnes) {
    FakePlatform fake;
    const size_t written = FakePlatform::kKeptLogLines + 10;
    for (size_t i = 0; i < written; ++i)
        fake.log_write(3, "tag", ("line " + std::to_string(i)).c_str());
    std::vector<hs::fake::LogEntry> kept = fake.log_entries();
    ASSERT_EQ(kept.size(), FakePlatform::kKeptLogLines);
    EXPECT_EQ(fake.log_dropped(), 10u);
    EXPECT_EQ(kept.front().message, "line 10");
    EXPECT_EQ(kept.back().message, "line " + std::to_string(written - 1));
}

} // namespace
