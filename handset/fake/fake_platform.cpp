#include "fake_platform.h"

#include "handset/input_event.h"
#include "handset/properties.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hs::fake {

ssize_t Node::read(uint64_t &pos, void *buf, size_t count) {
    if (pos >= data.size())
        return 0;
    size_t n = std::min<size_t>(count, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
}

ssize_t Node::write(uint64_t &pos, const void *buf, size_t count) {
    if (write_errno != 0) {
        errno = write_errno;
        return -1;
    }
    if (data.size() < pos + count)
        data.resize(pos + count);
    std::memcpy(data.data() + pos, buf, count);
    pos += count;
    writes.emplace_back(static_cast<const char *>(buf), count);
    return static_cast<ssize_t>(count);
}

int Node::ioctl(unsigned long request, void *arg) {
    ioctls.push_back(request);
    if (on_ioctl)
        return on_ioctl(request, arg);
    errno = ENOTTY;
    return -1;
}

StreamNode::StreamNode() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
        agent_fd_ = sv[0];
        peer_fd_ = sv[1];
    }
}

StreamNode::~StreamNode() {
    if (agent_fd_ >= 0)
        ::close(agent_fd_);
    if (peer_fd_ >= 0)
        ::close(peer_fd_);
}

ssize_t StreamNode::read(uint64_t &, void *buf, size_t count) {
    // A raw serial port with VMIN 0 / VTIME 0 returns at once with what is there.
    ssize_t n = ::recv(agent_fd_, buf, count, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n;
}

ssize_t StreamNode::write(uint64_t &, const void *buf, size_t count) {
    if (write_errno != 0) {
        errno = write_errno;
        return -1;
    }
    return ::send(agent_fd_, buf, count, MSG_NOSIGNAL);
}

void StreamNode::send(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(peer_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void StreamNode::send_event(uint16_t type, uint16_t code, int32_t value) {
    input_event32 ev = {};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&ev);
    send(std::vector<uint8_t>(p, p + sizeof(ev)));
}

std::vector<uint8_t> StreamNode::take(size_t at_least, int wait_ms) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        uint8_t buf[4096];
        ssize_t n = ::recv(peer_fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (out.size() >= at_least || std::chrono::steady_clock::now() >= deadline)
            return out;
        struct pollfd p = {peer_fd_, POLLIN, 0};
        ::poll(&p, 1, 5);
    }
}

void StreamNode::discard_pending() {
    uint8_t buf[4096];
    while (::recv(agent_fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

FakePlatform::FakePlatform() = default;

FakePlatform::~FakePlatform() {
    // Threads a test left running (a command's background work) finish with time running freely; one that
    // still has not ended is detached, and the test that left it owns the consequence.
    std::map<thread_t, Thread> left;
    {
        std::lock_guard<std::mutex> hold(clock_lock_);
        left.swap(threads_);
    }
    for (auto &[id, t] : left) {
        if (!join_letting_time_run(t, 2000) && t.thread.joinable())
            t.thread.detach();
    }
}

Node &FakePlatform::add_file(const std::string &path, const std::vector<uint8_t> &content) {
    auto node = std::make_shared<Node>();
    node->data = content;
    add_node(path, node);
    return *node;
}

Node &FakePlatform::add_text(const std::string &path, const std::string &text) {
    return add_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

StreamNode &FakePlatform::add_stream(const std::string &path) {
    auto node = std::make_shared<StreamNode>();
    add_node(path, node);
    return *node;
}

StreamNode &FakePlatform::add_input_device(const std::string &path, const std::string &name) {
    StreamNode &node = add_stream(path);
    node.on_ioctl = [name](unsigned long request, void *arg) {
        if (!is_eviocgname(request) || name.empty()) {
            errno = EINVAL;
            return -1;
        }
        size_t room = eviocgname_len(request);
        size_t n = std::min(room, name.size() + 1);
        std::memcpy(arg, name.c_str(), n);
        return static_cast<int>(n);
    };
    return node;
}

size_t FakePlatform::open_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return open_.size();
}

void FakePlatform::add_node(const std::string &path, std::shared_ptr<Node> node) {
    std::lock_guard<std::mutex> hold(lock_);
    nodes_[path] = std::move(node);
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        dirs_.insert(path.substr(0, slash));
}

void FakePlatform::add_dir(const std::string &path) {
    std::lock_guard<std::mutex> hold(lock_);
    dirs_.insert(path);
}

void FakePlatform::remove(const std::string &path) {
    std::lock_guard<std::mutex> hold(lock_);
    nodes_.erase(path);
}

Node *FakePlatform::find(const std::string &path) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second.get();
}

std::string FakePlatform::text_of(const std::string &path) {
    Node *node = find(path);
    return node == nullptr ? std::string() : std::string(node->data.begin(), node->data.end());
}

std::vector<LogEntry> FakePlatform::log_entries() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::vector<LogEntry>(log_.begin(), log_.end());
}

size_t FakePlatform::log_dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_dropped_;
}

bool FakePlatform::log_contains(const std::string &text) const {
    return log_count(text) > 0;
}

size_t FakePlatform::log_count(const std::string &text) const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const LogEntry &e) {
        return e.message.find(text) != std::string::npos;
    }));
}

FakePlatform::OpenFile *FakePlatform::lookup(int fd) {
    auto it = open_.find(fd);
    return it == open_.end() ? nullptr : &it->second;
}

int FakePlatform::open(const char *path, int flags, mode_t) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        if ((flags & O_CREAT) == 0) {
            errno = ENOENT;
            return -1;
        }
        std::string p(path);
        size_t slash = p.rfind('/');
        if (slash != std::string::npos && slash > 0 && dirs_.count(p.substr(0, slash)) == 0) {
            errno = ENOENT;
            return -1;
        }
        it = nodes_.emplace(p, std::make_shared<Node>()).first;
    }
    if (it->second->open_errno != 0) {
        errno = it->second->open_errno;
        return -1;
    }
    if ((flags & O_TRUNC) != 0)
        it->second->data.clear();
    int fd = next_fd_++;
    open_[fd] = OpenFile{it->second, 0, flags};
    return fd;
}

int FakePlatform::close(int fd) {
    if (fd < kFirstFakeFd)
        return ::close(fd);
    std::lock_guard<std::mutex> hold(lock_);
    if (open_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

ssize_t FakePlatform::read(int fd, void *buf, size_t count) {
    if (fd < kFirstFakeFd)
        return ::read(fd, buf, count);
    std::shared_ptr<Node> node;
    uint64_t pos;
    {
        std::lock_guard<std::mutex> hold(lock_);
        OpenFile *f = lookup(fd);
        if (f == nullptr) {
            errno = EBADF;
            return -1;
        }
        node = f->node;
        pos = f->pos;
    }
    ssize_t n = node->read(pos, buf, count);
    std::lock_guard<std::mutex> hold(lock_);
    if (OpenFile *f = lookup(fd))
        f->pos = pos;
    return n;
}

ssize_t FakePlatform::write(int fd, const void *buf, size_t count) {
    if (fd < kFirstFakeFd)
        return ::write(fd, buf, count);
    std::shared_ptr<Node> node;
    uint64_t pos;
    {
        std::lock_guard<std::mutex> hold(lock_);
        OpenFile *f = lookup(fd);
        if (f == nullptr) {
            errno = EBADF;
            return -1;
        }
        node = f->node;
        pos = (f->flags & O_APPEND) != 0 ? node->data.size() : f->pos;
    }
    ssize_t n = node->write(pos, buf, count);
    std::lock_guard<std::mutex> hold(lock_);
    if (OpenFile *f = lookup(fd))
        f->pos = pos;
    return n;
}

off_t FakePlatform::lseek(int fd, off_t offset, int whence) {
    if (fd < kFirstFakeFd)
        return ::lseek(fd, offset, whence);
    std::lock_guard<std::mutex> hold(lock_);
    OpenFile *f = lookup(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(f->pos)
                                        : static_cast<int64_t>(f->node->data.size());
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    f->pos = static_cast<uint64_t>(base + offset);
    return static_cast<off_t>(f->pos);
}

int FakePlatform::fsync(int fd) {
    if (fd < kFirstFakeFd)
        return ::fsync(fd);
    std::lock_guard<std::mutex> hold(lock_);
    if (lookup(fd) == nullptr) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int FakePlatform::stat(const char *path, struct stat *st) {
    std::lock_guard<std::mutex> hold(lock_);
    std::memset(st, 0, sizeof(*st));
    auto it = nodes_.find(path);
    if (it != nodes_.end()) {
        st->st_mode = (it->second->poll_fd() >= 0 ? S_IFCHR : S_IFREG) | 0644;
        st->st_size = static_cast<off_t>(it->second->data.size());
        return 0;
    }
    if (dirs_.count(path) != 0) {
        st->st_mode = S_IFDIR | 0755;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

int FakePlatform::access(const char *path, int) {
    struct stat st;
    return stat(path, &st);
}

int FakePlatform::unlink(const char *path) {
    std::lock_guard<std::mutex> hold(lock_);
    if (nodes_.erase(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int FakePlatform::mkdir(const char *path, mode_t) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!dirs_.insert(path).second) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int FakePlatform::list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::string prefix = std::string(path);
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        std::string dir =
            prefix.substr(0, prefix.size() - 1); // "/dev/block/" names the directory "/dev/block"
        if (dirs_.count(dir) == 0 && !(dir.empty() && !nodes_.empty())) {
            errno = ENOENT;
            return -1;
        }
        std::set<std::string> seen;
        auto collect = [&](const std::string &full) {
            if (full.compare(0, prefix.size(), prefix) != 0 || full.size() == prefix.size())
                return;
            std::string rest = full.substr(prefix.size());
            std::string name = rest.substr(0, rest.find('/'));
            if (seen.insert(name).second)
                names.push_back(name);
        };
        for (auto &[p, node] : nodes_)
            collect(p);
        for (auto &d : dirs_)
            collect(d);
    }
    for (auto &name : names)
        each(name.c_str(), ctx);
    return 0;
}

int FakePlatform::ioctl(int fd, unsigned long request, void *arg) {
    if (fd < kFirstFakeFd)
        return ::ioctl(fd, request, arg); // pipes and sockets the fake handed out are real
    std::shared_ptr<Node> node;
    {
        std::lock_guard<std::mutex> hold(lock_);
        OpenFile *f = lookup(fd);
        if (f == nullptr) {
            errno = EBADF;
            return -1;
        }
        node = f->node;
    }
    return node->ioctl(request, arg);
}

int FakePlatform::tcgetattr(int fd, struct termios *tio) {
    std::lock_guard<std::mutex> hold(lock_);
    OpenFile *f = lookup(fd);
    if (f == nullptr || f->node->poll_fd() < 0) {
        errno = ENOTTY;
        return -1;
    }
    *tio = f->node->tio;
    return 0;
}

int FakePlatform::tcsetattr(int fd, int, const struct termios *tio) {
    std::lock_guard<std::mutex> hold(lock_);
    OpenFile *f = lookup(fd);
    if (f == nullptr || f->node->poll_fd() < 0) {
        errno = ENOTTY;
        return -1;
    }
    f->node->tio = *tio;
    return 0;
}

int FakePlatform::tcflush(int fd, int queue) {
    std::shared_ptr<Node> node;
    {
        std::lock_guard<std::mutex> hold(lock_);
        OpenFile *f = lookup(fd);
        if (f == nullptr || f->node->poll_fd() < 0) {
            errno = ENOTTY;
            return -1;
        }
        node = f->node;
    }
    if (queue == TCIFLUSH || queue == TCIOFLUSH)
        static_cast<StreamNode *>(node.get())->discard_pending();
    return 0;
}

int FakePlatform::poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
    // Translate fake descriptors to the real ones behind them; always-ready nodes answer at once.
    std::vector<struct pollfd> real(fds, fds + nfds);
    std::vector<bool> ready_node(nfds, false);
    bool any_ready_node = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (nfds_t i = 0; i < nfds; ++i) {
            if (fds[i].fd < kFirstFakeFd)
                continue;
            OpenFile *f = lookup(fds[i].fd);
            real[i].fd = f == nullptr ? -1 : f->node->poll_fd();
            ready_node[i] = f != nullptr && real[i].fd < 0;
            any_ready_node = any_ready_node || ready_node[i];
        }
    }
    auto finish = [&] {
        int count = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            fds[i].revents =
                ready_node[i] ? static_cast<short>(fds[i].events & (POLLIN | POLLOUT)) : real[i].revents;
            count += fds[i].revents != 0;
        }
        return count;
    };
    const int64_t deadline = timeout_ms < 0 ? INT64_MAX : now_ms() + timeout_ms;
    // A background thread's timed poll is a timed wait on the virtual clock like a sleep: whoever moves time
    // sees its deadline among the wake-ups.
    bool background = false, timed = false;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> clock(clock_lock_);
        background = is_background_thread();
        if (background)
            waiting_.insert(std::this_thread::get_id());
        if (background && timeout_ms > 0) {
            timed = true;
            ticket = next_ticket_++;
            sleepers_.emplace(ticket, deadline);
        }
    }
    bool idle = false; // counted in idle_pollers_
    auto done = [&](int result) {
        std::lock_guard<std::mutex> clock(clock_lock_);
        if (background) {
            if (timed)
                sleepers_.erase(ticket);
            waiting_.erase(waiting_.find(std::this_thread::get_id()));
        }
        if (idle)
            idle_pollers_--;
        return result;
    };
    for (;;) {
        int ret = ::poll(real.data(), nfds, any_ready_node ? 0 : 5);
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret < 0)
            return done(ret);
        if (ret > 0 || any_ready_node || timeout_ms == 0)
            return done(finish());
        if (!background && !idle) {
            std::lock_guard<std::mutex> clock(clock_lock_);
            idle = true;
            idle_pollers_++;
        }
        int64_t wake;
        bool timed_out = false, wait_on = false;
        {
            std::lock_guard<std::mutex> clock(clock_lock_);
            timed_out = now_ >= deadline;
            wait_on = mode_ != ClockMode::automatic || is_background_thread();
            wake = std::min(next_wake_locked(), deadline);
        }
        if (timed_out)
            return done(finish());
        if (wait_on)
            continue;
        if (wake == INT64_MAX)
            continue; // nothing in virtual time can end this wait: only real input can
        // Let threads woken by earlier steps run before moving time again.
        ret = ::poll(real.data(), nfds, 20);
        if (ret > 0)
            return done(finish());
        advance_to(wake);
    }
}

int FakePlatform::pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC);
}

int FakePlatform::thread_create(thread_t *thread, thread_fn fn, void *arg) {
    std::unique_lock<std::mutex> hold(clock_lock_);
    thread_t id = next_thread_++;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, fn, arg, done] {
        {
            std::lock_guard<std::mutex> in(clock_lock_);
            background_.insert(std::this_thread::get_id());
        }
        hs::set_thread_backend(this);
        fn(arg);
        {
            std::lock_guard<std::mutex> in(clock_lock_);
            background_.erase(std::this_thread::get_id()); // the id may be reused by a thread of the test
        }
        done->store(true);
    });
    // The new thread registers itself before it can sleep; registering here too closes the window.
    std::thread::id tid = t.get_id();
    background_.insert(tid);
    threads_.emplace(id, Thread{std::move(t), done});
    *thread = id;
    hold.unlock();
    // Like one step of a discrete-event simulation, the new thread runs until it first waits (or ends) before
    // its creator goes on; a thread that blocks elsewhere is given a bounded moment of real time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> clock(clock_lock_);
            if (waiting_.count(tid) != 0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}

bool FakePlatform::join_letting_time_run(Thread &t, int real_budget_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_budget_ms);
    while (!t.done->load()) {
        if (real_budget_ms >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        // Give the thread real time first; only when it is asleep on the virtual clock does time move for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (t.done->load())
            break;
        int64_t wake;
        {
            std::lock_guard<std::mutex> clock(clock_lock_);
            wake = next_wake_locked();
        }
        if (wake != INT64_MAX)
            advance_to(wake);
    }
    if (t.thread.joinable())
        t.thread.join();
    return true;
}

int FakePlatform::thread_join(thread_t thread) {
    Thread t;
    {
        std::lock_guard<std::mutex> hold(clock_lock_);
        auto it = threads_.find(thread);
        if (it == threads_.end())
            return ESRCH;
        t = std::move(it->second);
        threads_.erase(it);
    }
    bool background;
    {
        std::lock_guard<std::mutex> hold(clock_lock_);
        background = is_background_thread();
    }
    if (background) {
        if (t.thread.joinable())
            t.thread.join();
        return 0;
    }
    join_letting_time_run(t, -1);
    return 0;
}

bool FakePlatform::is_background_thread() const {
    return background_.count(std::this_thread::get_id()) != 0;
}

int64_t FakePlatform::next_wake_locked() const {
    int64_t next = INT64_MAX;
    for (const auto &[ticket, wake] : sleepers_)
        next = std::min(next, wake);
    return next;
}

void FakePlatform::drop_woken_locked() {
    for (auto it = sleepers_.begin(); it != sleepers_.end();)
        it = it->second <= now_ ? sleepers_.erase(it) : std::next(it);
}

void FakePlatform::advance_to(int64_t t) {
    std::lock_guard<std::mutex> hold(clock_lock_);
    if (t > now_)
        now_ = t;
    drop_woken_locked();
    clock_cv_.notify_all();
}

void FakePlatform::sleep_ms(unsigned ms) {
    std::unique_lock<std::mutex> hold(clock_lock_);
    int64_t wake = now_ + ms;
    if (mode_ == ClockMode::automatic && !is_background_thread()) {
        now_ = std::max(now_, wake);
        drop_woken_locked();
        clock_cv_.notify_all();
        hold.unlock();
        // Give background threads woken by this step a moment of real time, as a real handset would.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    uint64_t ticket = next_ticket_++;
    sleepers_.emplace(ticket, wake);
    auto waiting = waiting_.insert(std::this_thread::get_id());
    clock_cv_.wait(hold, [&] { return now_ >= wake; });
    waiting_.erase(waiting);
    sleepers_.erase(ticket); // usually gone already: the step that woke it dropped it
}

void FakePlatform::set_clock_mode(ClockMode mode) {
    std::lock_guard<std::mutex> hold(clock_lock_);
    mode_ = mode;
}

void FakePlatform::advance(int64_t ms) {
    std::lock_guard<std::mutex> hold(clock_lock_);
    now_ += ms;
    drop_woken_locked();
    clock_cv_.notify_all();
}

int64_t FakePlatform::now_ms() const {
    std::lock_guard<std::mutex> hold(clock_lock_);
    return now_;
}

bool FakePlatform::wait_for_sleepers(size_t count, int real_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(clock_lock_);
            if (sleepers_.size() >= count)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FakePlatform::wait_for_idle_poll(int real_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(clock_lock_);
            if (idle_pollers_ > 0)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FakePlatform::wait_for_wake_at(int64_t wake_ms, int real_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(clock_lock_);
            for (const auto &[ticket, wake] : sleepers_) {
                if (wake == wake_ms)
                    return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int64_t FakePlatform::monotonic_ms() {
    return now_ms();
}
int64_t FakePlatform::realtime_s() {
    return epoch_s + now_ms() / 1000;
}

int FakePlatform::mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                        const void *) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        mounts.push_back(std::string("mount ") + source + " " + target + " " + (fstype ? fstype : ""));
        last_mount_flags = flags;
    }
    if (on_mount)
        return on_mount(source, target);
    return mount_result;
}

int FakePlatform::umount(const char *target) {
    std::lock_guard<std::mutex> hold(lock_);
    mounts.push_back(std::string("umount ") + target);
    return 0;
}

int FakePlatform::statfs(const char *path, struct statfs *buf) {
    if (on_statfs)
        return on_statfs(path, buf);
    errno = ENOENT;
    return -1;
}

int FakePlatform::socket(int domain, int type, int protocol) {
    if (on_socket_node) {
        std::shared_ptr<Node> node = on_socket_node(domain, type, protocol);
        if (node == nullptr) {
            errno = EAFNOSUPPORT;
            return -1;
        }
        std::lock_guard<std::mutex> hold(lock_);
        int fd = next_fd_++;
        open_[fd] = OpenFile{std::move(node), 0, O_RDWR};
        return fd;
    }
    if (on_socket)
        return on_socket(domain, type, protocol);
    errno = EAFNOSUPPORT;
    return -1;
}

int FakePlatform::system(const char *command) {
    std::string text = command != nullptr ? command : "";
    {
        std::lock_guard<std::mutex> hold(lock_);
        shell_commands.push_back(text);
    }
    return shell_handler ? shell_handler(text) : 0;
}

int FakePlatform::property_get(const char *key, char *value, const char *default_value) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = key != nullptr ? properties.find(key) : properties.end();
    const char *src = it != properties.end() ? it->second.c_str() : (default_value ? default_value : "");
    std::strncpy(value, src, PROPERTY_VALUE_MAX - 1);
    value[PROPERTY_VALUE_MAX - 1] = '\0';
    return static_cast<int>(std::strlen(value));
}

int FakePlatform::property_set(const char *key, const char *value) {
    std::lock_guard<std::mutex> hold(lock_);
    properties[key] = value;
    property_sets.emplace_back(key, value);
    return 0;
}

int FakePlatform::property_list(void (*each)(const char *name, const char *value, void *cookie),
                                void *cookie) {
    std::map<std::string, std::string> listed;
    {
        std::lock_guard<std::mutex> hold(lock_);
        listed = properties;
    }
    for (auto &[name, value] : listed) {
        std::string v = value.substr(0, PROPERTY_VALUE_MAX - 1);
        each(name.c_str(), v.c_str(), cookie);
    }
    return 0;
}

void FakePlatform::log_write(int priority, const char *tag, const char *message) {
    std::lock_guard<std::mutex> hold(lock_);
    if (log_.size() == kKeptLogLines) {
        log_.pop_front();
        ++log_dropped_;
    }
    log_.push_back(LogEntry{priority, tag, message});
}

int FakePlatform::engapi_open(int channel) {
    if (on_engapi_open)
        return on_engapi_open(channel);
    return -1;
}
int FakePlatform::engapi_write(int handle, const char *data, int length) {
    if (on_engapi_write)
        return on_engapi_write(handle, std::string(data, static_cast<size_t>(std::max(length, 0))));
    return -1;
}
int FakePlatform::engapi_read(int handle, char *buf, int size) {
    if (on_engapi_read)
        return on_engapi_read(handle, buf, size);
    return -1;
}
void FakePlatform::engapi_close(int) {}

} // namespace hs::fake
