#include "station_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace station {

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void pause_ms(int64_t ms) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    ::usleep(static_cast<useconds_t>(ms) * 1000);
#endif
}

#ifndef _WIN32

bool make_raw(int fd) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void set_failure(Link::OpenFailure *failure, Link::OpenFailure value) {
    if (failure != nullptr)
        *failure = value;
}

// What a symlink points at, or empty when `path` is not one.
std::string link_target(const std::string &path) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return {};
    return std::string(target, static_cast<size_t>(n));
}

// A pty slave is named /dev/pts/N; the slave may be gone already when the run that made the link ended.
bool names_pty_slave(const std::string &target) {
    static const char kPts[] = "/dev/pts/";
    if (target.rfind(kPts, 0) != 0 || target.size() == sizeof(kPts) - 1)
        return false;
    for (size_t i = sizeof(kPts) - 1; i < target.size(); ++i)
        if (target[i] < '0' || target[i] > '9')
            return false;
    return true;
}

#endif

} // namespace

Bytes encode_frame(uint8_t main_cmd, uint8_t sub_cmd, const Bytes &payload) {
    uint16_t len = static_cast<uint16_t>(8 + payload.size());
    Bytes f(payload.size() + 10, 0);
    f[0] = 0x7E;
    f[5] = static_cast<uint8_t>(len & 0xFF);
    f[6] = static_cast<uint8_t>(len >> 8);
    f[7] = main_cmd;
    f[8] = sub_cmd;
    for (size_t i = 0; i < payload.size(); ++i)
        f[9 + i] = payload[i];
    f.back() = 0x7E;
    return f;
}

std::optional<uint32_t> result_code(const Frame &frame) {
    if (frame.payload.size() < 4)
        return std::nullopt;
    const Bytes &p = frame.payload;
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

const char *result_code_name(uint32_t code) {
    switch (code) {
    case 0:
        return "AUTOTEST_RET_OK";
    case 1:
        return "AUTOTEST_RET_FAIL";
    case 2:
        return "AUTOTEST_RET_DONE";
    case 6:
        return "AUTOTEST_RET_STEP1";
    case 7:
        return "AUTOTEST_RET_STEP2";
    default:
        return "unknown";
    }
}

bool is_final_code(uint32_t code) {
    return code != 6 && code != 7;
}

std::string to_hex(const Bytes &bytes, const char *separator) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof(b), "%02X", bytes[i]);
        if (i > 0)
            out += separator;
        out += b;
    }
    return out;
}

std::string describe(const Frame &frame) {
    char head[96];
    std::snprintf(head, sizeof(head), "%8.3fs  main=0x%02X sub=0x%02X", frame.time_s, frame.main_cmd,
                  frame.sub_cmd);
    std::string line = head;
    if (frame.main_cmd == kMainControl && frame.sub_cmd == kSubBoot && frame.payload.empty())
        return line + "  boot frame";
    auto code = result_code(frame);
    Bytes rest = frame.payload;
    if (code) {
        char c[64];
        std::snprintf(c, sizeof(c), "  code=%u %s", *code, result_code_name(*code));
        line += c;
        rest.erase(rest.begin(), rest.begin() + 4);
    }
    if (!rest.empty()) {
        std::string text;
        for (uint8_t b : rest) {
            if (b == 0)
                continue;
            text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        line += "  text=\"" + text + "\"";
    }
    line += "  payload=" + (frame.payload.empty() ? std::string("(none)") : to_hex(frame.payload, ""));
    return line;
}

std::unique_ptr<Link> Link::open_channel(std::unique_ptr<Channel> channel) {
    std::unique_ptr<Link> link(new Link());
    link->channel_ = std::move(channel);
    link->start_ms_ = now_ms();
    return link;
}

Link::~Link() {
#ifndef _WIN32
    if (fd_ >= 0)
        ::close(fd_);
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    // Only the link this station made: someone may have put something else there meanwhile.
    if (!link_path_.empty() && link_target(link_path_) == slave_path_)
        ::unlink(link_path_.c_str());
#endif
}

#ifndef _WIN32
std::unique_ptr<Link> Link::open_port(const std::string &path, std::string *error, OpenFailure *failure) {
    set_failure(failure, OpenFailure::kFailed);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
        // Opening a FIFO would block until a writer came; a file or folder is no port either.
        *error = path + " is not a serial port (not a terminal device)";
        set_failure(failure, OpenFailure::kRefused);
        return nullptr;
    }
    std::unique_ptr<Link> link(new Link());
    link->fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (link->fd_ < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!isatty(link->fd_)) {
        *error = path + " is not a serial port (not a terminal device)";
        set_failure(failure, OpenFailure::kRefused);
        return nullptr;
    }
    // Opened without waiting for a carrier; reads and writes block (with poll) from here on.
    int flags = ::fcntl(link->fd_, F_GETFL);
    if (flags < 0 || ::fcntl(link->fd_, F_SETFL, flags & ~O_NONBLOCK) != 0 || !make_raw(link->fd_)) {
        *error = "cannot configure " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    tcflush(link->fd_, TCIFLUSH);
    link->start_ms_ = now_ms();
    set_failure(failure, OpenFailure::kNone);
    return link;
}

std::unique_ptr<Link> Link::create_pty(const std::string &link_path, std::string *error,
                                       OpenFailure *failure) {
    set_failure(failure, OpenFailure::kFailed);
    struct stat st;
    bool stale_link = false;
    if (::lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode) || !names_pty_slave(link_target(link_path))) {
            *error = link_path + " already exists and is not a link to a pty; the station links its pty only "
                                 "where nothing is (remove it or give another path)";
            set_failure(failure, OpenFailure::kRefused);
            return nullptr;
        }
        stale_link = true;
    } else if (errno != ENOENT) {
        *error = "cannot look at " + link_path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Link> link(new Link());
    link->fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (link->fd_ < 0 || grantpt(link->fd_) != 0 || unlockpt(link->fd_) != 0) {
        *error = std::string("cannot make a pty: ") + std::strerror(errno);
        return nullptr;
    }
    // ptsname's buffer is shared by the whole process: stations making ptys side by side need their own.
    char slave[128];
    if (ptsname_r(link->fd_, slave, sizeof(slave)) != 0) {
        *error = "cannot name the pty";
        return nullptr;
    }
    link->slave_path_ = slave;
    // Holding the slave open keeps the pty alive between the agent's opens, and raw from the start means
    // nothing the station sends is echoed back before the agent configures the line itself.
    link->slave_fd_ = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (link->slave_fd_ < 0 || !make_raw(link->slave_fd_)) {
        *error = std::string("cannot open the pty slave: ") + std::strerror(errno);
        return nullptr;
    }
    // A link to a pty that an earlier run left is replaced in one step (rename over it), so nothing else
    // can take its place between a removal and the new link.
    std::string made = stale_link ? link_path + ".station-" + std::to_string(::getpid()) : link_path;
    if (::symlink(slave, made.c_str()) != 0) {
        *error = "cannot link " + link_path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (stale_link && ::rename(made.c_str(), link_path.c_str()) != 0) {
        *error = "cannot link " + link_path + ": " + std::strerror(errno);
        ::unlink(made.c_str());
        return nullptr;
    }
    link->link_path_ = link_path;
    link->start_ms_ = now_ms();
    set_failure(failure, OpenFailure::kNone);
    return link;
}

#endif

double Link::elapsed_s() const {
    return static_cast<double>(now_ms() - start_ms_) / 1000.0;
}

bool Link::send(const Bytes &bytes) {
    if (!last_send_answered_) {
        // Whole milliseconds: waiting until the count has passed the gap keeps the gap a lower bound.
        for (int64_t wait = last_send_ms_ + send_gap_ms_ - now_ms(); wait >= 0;
             wait = last_send_ms_ + send_gap_ms_ - now_ms())
            pause_ms(wait + 1);
    }
    last_send_answered_ = false;
    if (channel_) {
        if (!broken_ && !channel_->write(bytes.data(), bytes.size()))
            broken_ = true;
        // The gap counts from the write's end: a port may hold a write (through a sleep and wake of the
        // station) and then send it together with the next frame, which the agent would lose.
        last_send_ms_ = now_ms();
        return !broken_;
    }
    last_send_ms_ = now_ms();
#ifdef _WIN32
    return false; // every port is a channel there
#else
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
#endif
}

bool Link::send_frame(uint8_t main_cmd, uint8_t sub_cmd, const Bytes &payload) {
    return send(encode_frame(main_cmd, sub_cmd, payload));
}

bool Link::fill(int timeout_ms) {
    if (channel_) {
        if (broken_)
            return false;
        uint8_t buf[4096];
        long n = channel_->read(buf, sizeof(buf), timeout_ms);
        if (n < 0)
            broken_ = true;
        if (n <= 0)
            return false;
        pending_.insert(pending_.end(), buf, buf + n);
        return true;
    }
#ifdef _WIN32
    return false;
#else
    struct pollfd p = {fd_, POLLIN, 0};
    int ret = ::poll(&p, 1, timeout_ms);
    if (ret <= 0 || (p.revents & POLLIN) == 0) {
        if (ret > 0 && timeout_ms > 0)
            pause_ms(std::min(timeout_ms, 20)); // hang-up: do not spin
        return false;
    }
    uint8_t buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0)
        return false;
    pending_.insert(pending_.end(), buf, buf + n);
    return true;
#endif
}

// The station reassembles frames across reads and skips bytes that cannot start a frame.
std::optional<Frame> Link::extract() {
    while (!pending_.empty()) {
        if (pending_[0] != 0x7E) {
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < 9)
            return std::nullopt;
        size_t len = pending_[5] | (pending_[6] << 8);
        if (len < 8) {
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < len + 2)
            return std::nullopt;
        if (pending_[len + 1] != 0x7E) {
            pending_.erase(pending_.begin());
            continue;
        }
        Frame f;
        f.main_cmd = pending_[7];
        f.sub_cmd = pending_[8];
        f.payload.assign(pending_.begin() + 9, pending_.begin() + static_cast<long>(len) + 1);
        f.raw.assign(pending_.begin(), pending_.begin() + static_cast<long>(len) + 2);
        f.time_s = elapsed_s();
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len) + 2);
        return f;
    }
    return std::nullopt;
}

std::optional<Frame> Link::next_frame(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (auto f = extract())
            return f;
        int64_t left = deadline - now_ms();
        if (left <= 0 || broken_)
            return std::nullopt;
        fill(static_cast<int>(left));
    }
}

std::optional<Frame> Link::wait_for(uint8_t main_cmd, uint8_t sub_cmd, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0)
            return std::nullopt;
        auto f = next_frame(static_cast<int>(left));
        if (!f)
            return std::nullopt;
        if (f->main_cmd == main_cmd && f->sub_cmd == sub_cmd)
            return f;
    }
}

TestRun Link::run_test(uint8_t sub_cmd, int timeout_ms, uint8_t main_cmd) {
    TestRun run;
    run.sub_cmd = sub_cmd;
    if (!send_frame(main_cmd, sub_cmd))
        return run;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return run;
        auto f = next_frame(static_cast<int>(left));
        if (!f)
            return run;
        if (f->sub_cmd == kSubTrace) {
            run.frames.push_back(*f);
            continue;
        }
        if (f->sub_cmd != sub_cmd)
            continue;
        if (f->main_cmd == main_cmd)
            last_send_answered_ =
                true; // the agent has read the frame: the next one may follow its final reply
        run.frames.push_back(*f);
        auto code = result_code(*f);
        if (code && is_final_code(*code)) {
            run.finished = true;
            run.final_code = code;
            return run;
        }
    }
}

} // namespace station
