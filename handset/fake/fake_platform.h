// A handset kept in memory for unit tests: nodes, properties, the log and the shell are plain data the test
// sets up and inspects, and time is a virtual clock the test owns, so multi-second behaviour runs in
// milliseconds and the same way every time.
//
// Clock modes:
//   - manual: virtual time moves only when the test calls advance(); every sleep blocks until it does.
//   - automatic: a sleep by a thread the test started (not one made through hs::thread_create) moves time
//     forward at once by its duration; a poll by such a thread that finds nothing ready moves time to the
//     next moment a background sleeper wakes (or to the poll's own time-out), like a discrete-event
//     simulation.
// Background threads (hs::thread_create) never move time themselves; a timed poll of theirs waits in virtual
// time and counts as a sleeper (its deadline is a wake-up like a sleep's).
// A new background thread runs until its first wait (or its end) before thread_create returns, so what a test
// sees next does not depend on how quickly the thread got going.
// A thread the test started that joins a background thread lets virtual time run (in either mode) until that
// thread ends: nothing else could wake a sleeper it waits for. Background threads are pinned to this fake,
// and the fake joins what is left of them when it is destroyed (time running freely), detaching only a thread
// that still has not ended after a bounded real wait.
#pragma once

#include "handset/platform.h"

#include <deque>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hs::fake {

// A node at a path. The default behaviours make a plain in-memory file.
class Node {
  public:
    virtual ~Node() = default;
    virtual ssize_t read(uint64_t &pos, void *buf, size_t count);
    virtual ssize_t write(uint64_t &pos, const void *buf, size_t count);
    virtual int ioctl(unsigned long request, void *arg);
    // A real descriptor that poll can wait on, or -1 for a node that is always ready.
    virtual int poll_fd() const { return -1; }

    std::vector<uint8_t> data;
    int open_errno = 0;  // non-zero: open fails with this errno
    int write_errno = 0; // non-zero: every write fails with this errno
    // Device requests on the node: unset means every request fails with ENOTTY.
    std::function<int(unsigned long request, void *arg)> on_ioctl;
    std::vector<unsigned long> ioctls; // requests seen, in order
    std::vector<std::string> writes;   // every successful write's bytes, in order
    struct termios tio = {};
};

// A byte stream whose far end the test holds: the serial port, an input event device.
class StreamNode : public Node {
  public:
    StreamNode();
    ~StreamNode() override;
    ssize_t read(uint64_t &pos, void *buf, size_t count) override;
    ssize_t write(uint64_t &pos, const void *buf, size_t count) override;
    int poll_fd() const override { return agent_fd_; }

    // The test's end.
    int peer_fd() const { return peer_fd_; }
    void send(const std::vector<uint8_t> &bytes);
    // One 16-byte input event, as an event device delivers it.
    void send_event(uint16_t type, uint16_t code, int32_t value);
    // Everything the agent wrote so far that the test has not taken yet (waits up to wait_ms of real time for
    // at least `at_least` bytes).
    std::vector<uint8_t> take(size_t at_least = 0, int wait_ms = 0);
    void discard_pending();

  private:
    int agent_fd_ = -1;
    int peer_fd_ = -1;
};

struct LogEntry {
    int priority;
    std::string tag;
    std::string message;
};

class FakePlatform : public Backend {
  public:
    FakePlatform();
    ~FakePlatform() override;

    // Set-up and inspection.
    Node &add_file(const std::string &path, const std::vector<uint8_t> &content = {});
    Node &add_text(const std::string &path, const std::string &text);
    StreamNode &add_stream(const std::string &path);
    // An input event device: a stream that answers EVIOCGNAME with `name` (empty name: the request fails).
    StreamNode &add_input_device(const std::string &path, const std::string &name);
    void add_node(const std::string &path, std::shared_ptr<Node> node);
    void add_dir(const std::string &path);
    void remove(const std::string &path);
    Node *find(const std::string &path);
    std::string text_of(const std::string &path);

    std::map<std::string, std::string> properties;
    std::vector<std::pair<std::string, std::string>> property_sets; // every property_set, in order
    std::vector<std::string> shell_commands;
    std::function<int(const std::string &command)> shell_handler; // unset: every command returns 0
    // The log keeps its last kKeptLogLines lines (a fuzz run writes millions); the lookups see those, and
    // log_dropped() says how many older ones went.
    static constexpr size_t kKeptLogLines = 65536;
    std::vector<LogEntry> log_entries() const;
    bool log_contains(const std::string &text) const;
    size_t log_count(const std::string &text) const;
    size_t log_dropped() const;
    std::vector<std::string> mounts; // "mount SRC TARGET FSTYPE" and "umount TARGET" in order
    int mount_result = 0;
    unsigned long last_mount_flags = 0;
    std::function<int(const char *source, const char *target)>
        on_mount; // when set, decides instead of mount_result
    std::function<int(const char *path, struct statfs *buf)> on_statfs;
    std::function<int(int domain, int type, int protocol)> on_socket;
    // Sockets as nodes: a non-null node becomes a fake descriptor whose device requests go to the node; null
    // means the family is not supported. Takes precedence over on_socket.
    std::function<std::shared_ptr<Node>(int domain, int type, int protocol)> on_socket_node;
    size_t open_count() const;  // fake descriptors currently open (leak checks)
    bool engapi_present = true; // false: the build has no engineering-mode client
    std::function<int(int channel)> on_engapi_open;
    std::function<int(int handle, const std::string &command)> on_engapi_write;
    std::function<int(int handle, char *buf, int size)> on_engapi_read;

    // The virtual clock.
    enum class ClockMode { manual, automatic };
    void set_clock_mode(ClockMode mode);
    void advance(int64_t ms);
    int64_t now_ms() const;
    // Waits (real time, bounded) until `count` background threads are asleep on the virtual clock.
    bool wait_for_sleepers(size_t count, int real_ms = 2000);
    // Waits (real time, bounded) until some background thread sleeps until virtual time `wake_ms` (a thread
    // that has started its next sleep, whatever other sleepers there are).
    bool wait_for_wake_at(int64_t wake_ms, int real_ms = 2000);
    // Waits (real time, bounded) until a thread the test started is blocked in poll with nothing ready: a
    // loop that has dealt with everything it was sent and waits for more. A poller stops counting as idle
    // when its poll returns, so a test that sees the loop take its input (a log line written after poll
    // returned) and then waits here knows the input has been dealt with.
    bool wait_for_idle_poll(int real_ms = 2000);
    int64_t epoch_s = 1700000000; // realtime at virtual time 0

    // Backend.
    int open(const char *path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int fsync(int fd) override;
    int stat(const char *path, struct stat *st) override;
    int access(const char *path, int mode) override;
    int unlink(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int tcgetattr(int fd, struct termios *tio) override;
    int tcsetattr(int fd, int actions, const struct termios *tio) override;
    int tcflush(int fd, int queue) override;
    int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) override;
    int pipe(int fds[2]) override;
    int thread_create(thread_t *thread, thread_fn fn, void *arg) override;
    int thread_join(thread_t thread) override;
    void sleep_ms(unsigned ms) override;
    int64_t monotonic_ms() override;
    int64_t realtime_s() override;
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override;
    int umount(const char *target) override;
    int statfs(const char *path, struct statfs *buf) override;
    int socket(int domain, int type, int protocol) override;
    int system(const char *command) override;
    int property_get(const char *key, char *value, const char *default_value) override;
    int property_set(const char *key, const char *value) override;
    int property_list(void (*each)(const char *name, const char *value, void *cookie), void *cookie) override;
    void log_write(int priority, const char *tag, const char *message) override;
    bool engapi_available() override { return engapi_present; }
    int engapi_open(int channel) override;
    int engapi_write(int handle, const char *data, int length) override;
    int engapi_read(int handle, char *buf, int size) override;
    void engapi_close(int handle) override;

    // Fake descriptors start here; lower numbers are real descriptors (pipes, sockets) passed straight
    // through.
    static constexpr int kFirstFakeFd = 100000;

  private:
    struct OpenFile {
        std::shared_ptr<Node> node;
        uint64_t pos = 0;
        int flags = 0;
    };
    OpenFile *lookup(int fd);
    bool is_background_thread() const;
    void advance_to(int64_t t);
    int64_t next_wake_locked() const;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::set<std::string> dirs_;
    std::map<int, OpenFile> open_;
    int next_fd_ = kFirstFakeFd;
    std::deque<LogEntry> log_;
    size_t log_dropped_ = 0;

    mutable std::mutex clock_lock_;
    std::condition_variable clock_cv_;
    int64_t now_ = 0;
    ClockMode mode_ = ClockMode::automatic;
    // Wake times of blocked background sleepers, by ticket. Moving time removes the sleepers it wakes at
    // once, so a test that waits for sleepers after advancing sees only those asleep again.
    std::map<uint64_t, int64_t> sleepers_;
    uint64_t next_ticket_ = 0;
    std::multiset<std::thread::id> waiting_; // threads inside a wait of the fake (sleep or poll)
    size_t idle_pollers_ = 0;                // test-started threads blocked in poll with nothing ready
    void drop_woken_locked();
    std::set<std::thread::id> background_;
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::map<thread_t, Thread> threads_;
    bool join_letting_time_run(Thread &t, int real_budget_ms);
    thread_t next_thread_ = 1;
};

} // namespace hs::fake
