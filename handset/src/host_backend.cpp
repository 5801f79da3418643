#include "host_backend.h"

#include "handset/input_event.h"
#include "handset/properties.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hs {

namespace {

// Reads DIR/properties into (name, value) pairs in file order. The file is read with plain calls into one
// buffer: the agent lists the properties after every frame, and a stdio stream costs a buffer and a stat
// more.
std::vector<std::pair<std::string, std::string>> read_properties(const std::string &file) {
    std::vector<std::pair<std::string, std::string>> props;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return props;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof(chunk))
            break; // a regular file reads short only at its end: no call more to be told so
    }
    ::close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        props.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return props;
}

char log_letter(int priority) {
    static const char letters[] = "??VDIWEFS";
    return (priority >= 0 && priority <= 8) ? letters[priority] : '?';
}

} // namespace

HostBackend::HostBackend(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    log_.path = root_ + "/log";
    device_log_.path = root_ + "/device.log";
    shell_log_.path = root_ + "/shell.log";
    properties_path_ = root_ + "/properties";
    if (!sim::load(root_, &sim_, &sim_error_)) {
        device_log("handset.sim not used: " + sim_error_);
        sim_ = sim::Description();
    }
    clock_start_real_ms_ = static_cast<int64_t>(::time(nullptr)) * 1000;
    clock_start_mono_ms_ = DeviceBackend::monotonic_ms();
}

HostBackend::~HostBackend() {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        for (auto &[fd, f] : sim_files_)
            fds.push_back(fd);
    }
    for (int fd : fds)
        close(fd);
}

bool HostBackend::description_ok(std::string *error) const {
    if (error != nullptr)
        *error = sim_error_;
    return sim_error_.empty();
}

std::string HostBackend::map(const char *path) const {
    if (path == nullptr)
        return std::string();
    if (path[0] != '/')
        return path;
    return root_ + path;
}

const sim::Node *HostBackend::sim_node(const char *path) const {
    if (path == nullptr)
        return nullptr;
    auto it = sim_.nodes.find(path);
    return it == sim_.nodes.end() ? nullptr : &it->second;
}

// Each append (a line, or a run of whole lines logged at once) is one write of its own: nothing waits in a
// buffer of this process, so a crash loses no line, and lines from several threads never interleave.
void HostBackend::LineFile::append(const char *line, size_t size) {
    if (fd < 0)
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = ::write(fd, line, size);
    (void)ignored;
}

HostBackend::LineFile::~LineFile() {
    if (fd >= 0)
        ::close(fd);
}

void HostBackend::device_log(const std::string &line) {
    std::lock_guard<std::mutex> hold(files_lock_);
    std::string whole = line + "\n";
    device_log_.append(whole.data(), whole.size());
}

// A simulated node opens as a descriptor of its own: the near end of a stream for an input device (so that
// poll works), otherwise a placeholder whose reads, writes and requests are answered here.
int HostBackend::open(const char *path, int flags, mode_t mode) {
    const sim::Node *node = sim_node(path);
    if (node == nullptr)
        return DeviceBackend::open(map(path).c_str(), flags, mode);
    auto f = std::make_shared<SimFile>();
    f->node = node;
    f->opened_ms = DeviceBackend::monotonic_ms();
    f->last_write = node->text;
    int fd;
    if (node->input) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        fd = sv[0];
        f->feed_fd = sv[1];
    } else {
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
    }
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        sim_files_[fd] = f;
    }
    if (node->input && !node->events.empty())
        f->feeder = std::thread(&HostBackend::feed, this, f.get());
    device_log(std::string("open ") + path);
    return fd;
}

void HostBackend::feed(SimFile *f) {
    using clock = std::chrono::steady_clock;
    const sim::Node &node = *f->node;
    auto base = clock::now();
    std::unique_lock<std::mutex> hold(sim_lock_);
    for (;;) {
        for (const sim::Event &e : node.events) {
            auto due = base + std::chrono::milliseconds(e.at_ms);
            if (f->wake.wait_until(hold, due, [f] { return f->stop; }))
                return;
            int64_t now = realtime_s();
            input_event32 ev = {static_cast<uint32_t>(now), 0, e.type, e.code, e.value};
            // Like the kernel's event buffer, a reader that does not keep up loses events; the feeder never
            // blocks.
            ssize_t ignored = ::send(f->feed_fd, &ev, sizeof(ev), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)ignored;
        }
        if (node.repeat_ms <= 0)
            break;
        base += std::chrono::milliseconds(node.repeat_ms);
    }
    f->wake.wait(hold, [f] { return f->stop; });
}

HostBackend::SimFile *HostBackend::sim_file_locked(int fd) {
    auto it = sim_files_.find(fd);
    return it == sim_files_.end() ? nullptr : it->second.get();
}

int HostBackend::close(int fd) {
    std::shared_ptr<SimFile> f;
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        auto it = sim_files_.find(fd);
        if (it != sim_files_.end()) {
            f = it->second;
            sim_files_.erase(it);
            f->stop = true;
            f->wake.notify_all();
        }
    }
    if (f != nullptr) {
        if (f->feeder.joinable())
            f->feeder.join();
        if (f->feed_fd >= 0)
            ::close(f->feed_fd);
    }
    return DeviceBackend::close(fd);
}

std::string HostBackend::node_text_locked(SimFile &f) {
    const sim::Node &node = *f.node;
    if (!node.at.empty()) {
        int64_t since = DeviceBackend::monotonic_ms() - f.opened_ms;
        std::string text;
        for (const auto &[at, t] : node.at) {
            if (at <= since)
                text = t;
        }
        return text;
    }
    for (const auto &[written, text] : node.after_write) {
        if (written == f.last_write)
            return text;
    }
    return node.has_text ? f.last_write : std::string();
}

ssize_t HostBackend::read(int fd, void *buf, size_t count) {
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        SimFile *f = sim_file_locked(fd);
        if (f != nullptr && f->node != nullptr && !f->node->input) {
            std::string text = node_text_locked(*f);
            if (f->pos >= text.size())
                return 0;
            size_t n = std::min(count, text.size() - static_cast<size_t>(f->pos));
            std::memcpy(buf, text.data() + f->pos, n);
            f->pos += n;
            return static_cast<ssize_t>(n);
        }
    }
    return DeviceBackend::read(fd, buf, count);
}

ssize_t HostBackend::write(int fd, const void *buf, size_t count) {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        SimFile *f = sim_file_locked(fd);
        if (f == nullptr || f->node == nullptr)
            return DeviceBackend::write(fd, buf, count);
        // Every write to an attribute is one store of the whole value, whatever the file position.
        f->last_write.assign(static_cast<const char *>(buf), count);
        f->pos = 0;
        path = f->node->path;
    }
    std::string text(static_cast<const char *>(buf), count);
    device_log("write " + path + " " + text);
    return static_cast<ssize_t>(count);
}

off_t HostBackend::lseek(int fd, off_t offset, int whence) {
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        SimFile *f = sim_file_locked(fd);
        if (f != nullptr && f->node != nullptr && !f->node->input) {
            int64_t base = whence == SEEK_SET   ? 0
                           : whence == SEEK_CUR ? static_cast<int64_t>(f->pos)
                                                : static_cast<int64_t>(node_text_locked(*f).size());
            if (base + offset < 0) {
                errno = EINVAL;
                return -1;
            }
            f->pos = static_cast<uint64_t>(base + offset);
            return static_cast<off_t>(f->pos);
        }
    }
    return DeviceBackend::lseek(fd, offset, whence);
}

int HostBackend::run_ioctl_locked(const std::vector<sim::Ioctl> &ioctls, const std::string &who,
                                  unsigned long request, void *arg, bool arg_is_value) {
    char line[256];
    // Requests with an int argument carry a pointer to it, except on HCI sockets, whose requests take the
    // device number itself.
    long long value = arg_is_value     ? static_cast<long long>(reinterpret_cast<uintptr_t>(arg))
                      : arg != nullptr ? *static_cast<const int *>(arg)
                                       : 0;
    for (const sim::Ioctl &io : ioctls) {
        if (io.request != request)
            continue;
        int seen = ioctl_counts_[who + " " + std::to_string(request)]++;
        int result = seen < io.fails_first ? -1 : io.result == 0 ? 0 : -1;
        std::snprintf(line, sizeof(line), "ioctl %s 0x%lx %lld -> %d", who.c_str(), request, value, result);
        device_log(line);
        if (result != 0)
            errno = seen < io.fails_first ? ENODEV : EIO;
        return result;
    }
    std::snprintf(line, sizeof(line), "ioctl %s 0x%lx %lld -> unknown request", who.c_str(), request, value);
    device_log(line);
    errno = ENOTTY;
    return -1;
}

int HostBackend::ioctl(int fd, unsigned long request, void *arg) {
    std::unique_lock<std::mutex> hold(sim_lock_);
    SimFile *f = sim_file_locked(fd);
    if (f == nullptr) {
        hold.unlock();
        return DeviceBackend::ioctl(fd, request, arg);
    }
    if (f->socket != nullptr) {
        const sim::Socket &s = *f->socket;
        std::string who = "socket " + std::to_string(s.domain) + "/" + std::to_string(s.type) + "/" +
                          std::to_string(s.protocol);
        return run_ioctl_locked(s.ioctls, who, request, arg, true);
    }
    const sim::Node &node = *f->node;
    if (node.input && is_eviocgname(request)) {
        size_t room = eviocgname_len(request);
        size_t n = std::min(room, node.name.size() + 1);
        if (n == 0 || node.name.empty()) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(arg, node.name.c_str(), n);
        return static_cast<int>(n);
    }
    return run_ioctl_locked(node.ioctls, node.path, request, arg, false);
}

int HostBackend::stat(const char *path, struct stat *st) {
    if (sim_node(path) != nullptr) {
        std::memset(st, 0, sizeof(*st));
        st->st_mode = S_IFCHR | 0660;
        return 0;
    }
    return DeviceBackend::stat(map(path).c_str(), st);
}
int HostBackend::access(const char *path, int mode) {
    if (sim_node(path) != nullptr)
        return 0;
    return DeviceBackend::access(map(path).c_str(), mode);
}
int HostBackend::unlink(const char *path) {
    return DeviceBackend::unlink(map(path).c_str());
}
int HostBackend::mkdir(const char *path, mode_t mode) {
    return DeviceBackend::mkdir(map(path).c_str(), mode);
}

// A directory lists its files under the root and the simulated nodes directly in it (each name once).
int HostBackend::list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) {
    std::string dir = path != nullptr ? path : "";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    std::vector<std::string> names;
    struct Collect {
        std::vector<std::string> *names;
    } collect{&names};
    int ret = DeviceBackend::list_dir(
        map(dir.c_str()).c_str(),
        [](const char *name, void *c) { static_cast<Collect *>(c)->names->push_back(name); }, &collect);
    bool any_sim = false;
    for (const auto &[node_path, node] : sim_.nodes) {
        size_t slash = node_path.rfind('/');
        if (slash == std::string::npos || node_path.substr(0, slash == 0 ? 1 : slash) != dir)
            continue;
        any_sim = true;
        std::string name = node_path.substr(slash + 1);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    if (ret != 0 && !any_sim)
        return ret;
    for (const std::string &name : names)
        each(name.c_str(), ctx);
    return 0;
}

// Mounting is not something a development machine should do for a simulated handset. With a description, only
// its memory cards mount (with their file system type), on a target directory under the root, which keeps the
// card's files; without one, a mount succeeds when the source node exists.
int HostBackend::mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                       const void *) {
    char line[512];
    int result = -1;
    struct stat st;
    bool target_ok =
        target != nullptr && DeviceBackend::stat(map(target).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!sim_.present) {
        result =
            source != nullptr && DeviceBackend::stat(map(source).c_str(), &st) == 0 && target_ok ? 0 : -1;
    } else {
        std::lock_guard<std::mutex> hold(sim_lock_);
        const sim::Card *card = nullptr;
        for (const sim::Card &c : sim_.cards) {
            if (source != nullptr && c.source == source)
                card = &c;
        }
        if (card == nullptr) {
            errno = ENXIO;
        } else if (fstype == nullptr || card->fstype != fstype) {
            errno = EINVAL;
        } else if (!target_ok) {
            errno = ENOENT;
        } else if (mounted_.count(target) != 0) {
            errno = EBUSY;
        } else {
            mounted_[target] = card;
            result = 0;
        }
    }
    std::snprintf(line, sizeof(line), "mount %s %s %s 0x%lx -> %d", source ? source : "",
                  target ? target : "", fstype ? fstype : "", flags, result);
    device_log(line);
    return result;
}

int HostBackend::umount(const char *target) {
    int result;
    if (!sim_.present) {
        struct stat st;
        result = DeviceBackend::stat(map(target).c_str(), &st);
    } else {
        std::lock_guard<std::mutex> hold(sim_lock_);
        result = target != nullptr && mounted_.erase(target) != 0 ? 0 : -1;
        if (result != 0)
            errno = EINVAL;
    }
    device_log(std::string("umount ") + (target ? target : "") + " -> " + std::to_string(result));
    return result;
}

int HostBackend::statfs(const char *path, struct statfs *buf) {
    {
        std::lock_guard<std::mutex> hold(sim_lock_);
        auto it = path != nullptr ? mounted_.find(path) : mounted_.end();
        if (it != mounted_.end()) {
            std::memset(buf, 0, sizeof(*buf));
            buf->f_type = 0x4d44; // the FAT file systems' magic number
            buf->f_bsize = static_cast<long>(it->second->block_size);
            buf->f_blocks = it->second->blocks;
            buf->f_bfree = it->second->blocks / 2;
            buf->f_bavail = it->second->blocks / 2;
            return 0;
        }
    }
    return DeviceBackend::statfs(map(path).c_str(), buf);
}

// Without a description of the handset, no socket of the handset's families exists here: the development
// machine's own Bluetooth is never touched.
int HostBackend::socket(int domain, int type, int protocol) {
    const sim::Socket *kind = nullptr;
    for (const sim::Socket &s : sim_.sockets) {
        if (s.domain == domain && s.type == type && s.protocol == protocol)
            kind = &s;
    }
    char line[128];
    std::snprintf(line, sizeof(line), "socket %d/%d/%d -> %s", domain, type, protocol,
                  kind ? "made" : "unsupported");
    device_log(line);
    if (kind == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    auto f = std::make_shared<SimFile>();
    f->socket = kind;
    std::lock_guard<std::mutex> hold(sim_lock_);
    sim_files_[fd] = f;
    return fd;
}

// With "pauses counted" the main thread's sleeps (the frame path's: the record's settling pauses, a
// command's waits) are logged instead of slept, so that a bench sees the agent's own work per frame and
// knows exactly how much pausing it took out. Other threads (the boot frame's repeat timer, players,
// feeders) keep real time.
void HostBackend::sleep_ms(unsigned ms) {
    // Whether this is the main thread is asked once per thread: the question costs two system calls.
    static thread_local const bool main_thread = ::gettid() == ::getpid();
    if (sim_.pauses_counted && main_thread) {
        device_log("pause " + std::to_string(ms) + " ms counted");
        return;
    }
    if (!main_thread) {
        DeviceBackend::sleep_ms(ms);
        return;
    }
    int64_t before = DeviceBackend::monotonic_ms();
    DeviceBackend::sleep_ms(ms);
    int64_t late = DeviceBackend::monotonic_ms() - before - static_cast<int64_t>(ms);
    if (late > 0)
        clock_lag_ms_ += late;
}

// The wall clock, from the moment the backend started: real time, or a clock running at the described rate.
// It leaves out how late a loaded host woke the main thread from its sleeps: a handset wakes a sleeper
// within a fraction of a millisecond, so its clock test (whole seconds over a 1 s sleep, exactly 1 to pass)
// fails only when the sleep is late enough to cross a second boundary, which on a busy host it often is.
int64_t HostBackend::realtime_s() {
    int64_t elapsed = DeviceBackend::monotonic_ms() - clock_start_mono_ms_ - clock_lag_ms_.load();
    if (sim_.clock_rate == 1.0)
        return (clock_start_real_ms_ + elapsed) / 1000;
    return (clock_start_real_ms_ + static_cast<int64_t>(static_cast<double>(elapsed) * sim_.clock_rate)) /
           1000;
}

int HostBackend::engapi_open(int channel) {
    std::lock_guard<std::mutex> hold(sim_lock_);
    if (sim_.channels.count(channel) == 0) {
        device_log("engapi open " + std::to_string(channel) + " -> -1");
        errno = ENODEV;
        return -1;
    }
    int handle = next_engapi_handle_++;
    engapi_handles_[handle] = channel;
    device_log("engapi open " + std::to_string(channel) + " -> " + std::to_string(handle));
    return handle;
}

int HostBackend::engapi_write(int handle, const char *data, int length) {
    std::lock_guard<std::mutex> hold(sim_lock_);
    auto it = engapi_handles_.find(handle);
    if (it == engapi_handles_.end() || data == nullptr || length < 0)
        return -1;
    std::string command(data, static_cast<size_t>(length));
    const sim::Channel &ch = sim_.channels.at(it->second);
    std::string reply;
    for (const auto &[cmd, replies] : ch.replies) {
        if (cmd != command || replies.empty())
            continue;
        size_t &turn = reply_turns_[std::to_string(ch.channel) + " " + command];
        reply = replies[std::min(turn, replies.size() - 1)];
        ++turn;
    }
    engapi_pending_[handle] = reply;
    device_log("engapi write " + std::to_string(it->second) + " " + command);
    return length;
}

int HostBackend::engapi_read(int handle, char *buf, int size) {
    std::lock_guard<std::mutex> hold(sim_lock_);
    if (engapi_handles_.count(handle) == 0 || buf == nullptr || size <= 0)
        return -1;
    std::string reply = engapi_pending_[handle];
    engapi_pending_.erase(handle);
    size_t n = std::min(reply.size(), static_cast<size_t>(size));
    std::memcpy(buf, reply.data(), n);
    return static_cast<int>(n);
}

void HostBackend::engapi_close(int handle) {
    std::lock_guard<std::mutex> hold(sim_lock_);
    engapi_handles_.erase(handle);
    engapi_pending_.erase(handle);
}

// Shell commands name handset paths and tools; they are never given to this machine's shell. They are
// recorded, and an optional handler under the root plays the handset's part.
// How long "tinyplay FILE ..." plays FILE (a PCM wave file under the root), as the player does: the samples
// that are in the file (no more than its data chunk claims) at the header's sample rate, channel count and
// sample size, at most a minute; 0 for anything else or a file that is not a wave file. The header's own byte
// rate field is not used: a player computes its rate from the format, whatever that field says.
unsigned HostBackend::player_time_ms(const char *command) const {
    static const char kPlayer[] = "tinyplay ";
    if (std::strncmp(command, kPlayer, sizeof(kPlayer) - 1) != 0)
        return 0;
    std::string path(command + sizeof(kPlayer) - 1);
    path = path.substr(0, path.find(' '));
    int fd = ::open(map(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned char header[44];
    ssize_t n = ::read(fd, header, sizeof(header));
    struct stat st = {};
    bool sized = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!sized || n != static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return 0;
    auto le = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | header[at + static_cast<size_t>(i)];
        return v;
    };
    uint64_t channels = le(22, 2), rate = le(24, 4), bits = le(34, 2), claimed = le(40, 4);
    uint64_t bytes_per_second = rate * channels * ((bits + 7) / 8);
    if (bytes_per_second == 0)
        return 0;
    uint64_t present = static_cast<uint64_t>(st.st_size) - sizeof(header);
    uint64_t ms = std::min(claimed, present) * 1000 / bytes_per_second;
    return static_cast<unsigned>(ms > 60000 ? 60000 : ms);
}

int HostBackend::system(const char *command) {
    if (command == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> hold(files_lock_);
        std::string whole = std::string(command) + "\n";
        shell_log_.append(whole.data(), whole.size());
    }
    // The handset's player takes as long as its sound lasts, whatever plays its part here: a player that
    // returned at once would make a looping activity start it thousands of times a session.
    const auto ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(player_time_ms(command));
    int status = run_shell_handler(command);
    if (status == 0)
        std::this_thread::sleep_until(ends);
    return status;
}

int HostBackend::run_shell_handler(const char *command) {
    std::string handler = root_ + "/shell-handler";
    if (::access(handler.c_str(), X_OK) != 0)
        return 0;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setenv("TESTAGENT_ROOT", root_.c_str(), 1);
        execl(handler.c_str(), handler.c_str(), command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int HostBackend::property_get(const char *key, char *value, const char *default_value) {
    std::string found;
    bool have = false;
    if (key != nullptr) {
        std::lock_guard<std::mutex> hold(files_lock_);
        for (const auto &[name, v] : read_properties(properties_path_)) {
            if (name == key) {
                found = v;
                have = true; // the last line for a name wins
            }
        }
    }
    const char *src = have ? found.c_str() : (default_value != nullptr ? default_value : "");
    std::strncpy(value, src, PROPERTY_VALUE_MAX - 1);
    value[PROPERTY_VALUE_MAX - 1] = '\0';
    return static_cast<int>(std::strlen(value));
}

// Each name once, in the order of its first line, with the value of its last.
int HostBackend::property_list(void (*each)(const char *name, const char *value, void *cookie),
                               void *cookie) {
    std::vector<std::pair<std::string, std::string>> listed;
    {
        std::lock_guard<std::mutex> hold(files_lock_);
        for (const auto &entry : read_properties(properties_path_)) {
            const std::string &name = entry.first;
            auto it =
                std::find_if(listed.begin(), listed.end(), [&](const auto &p) { return p.first == name; });
            if (it == listed.end())
                listed.emplace_back(name, entry.second);
            else
                it->second = entry.second;
        }
    }
    for (auto &[name, v] : listed) {
        if (v.size() > PROPERTY_VALUE_MAX - 1)
            v.resize(PROPERTY_VALUE_MAX - 1);
        each(name.c_str(), v.c_str(), cookie);
    }
    return 0;
}

int HostBackend::property_set(const char *key, const char *value) {
    if (key == nullptr || value == nullptr || key[0] == '\0' || std::strchr(key, '=') != nullptr ||
        std::strchr(key, '\n') != nullptr || std::strchr(value, '\n') != nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(files_lock_);
    const std::string &file = properties_path_;
    auto props = read_properties(file);
    bool replaced = false;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto &entry : props) {
        if (entry.first == key) {
            if (replaced)
                continue;
            entry.second = value;
            replaced = true;
        }
        kept.push_back(entry);
    }
    if (!replaced)
        kept.emplace_back(key, value);
    std::string tmp = file + ".new";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return -1;
    for (auto &[name, v] : kept)
        std::fprintf(f, "%s=%s\n", name.c_str(), v.c_str());
    if (std::fclose(f) != 0)
        return -1;
    return std::rename(tmp.c_str(), file.c_str()) == 0 ? 0 : -1;
}

namespace {

// The log line of one entry: priority letter, tag, the message without its one trailing newline.
void append_log_line(std::string *out, int priority, const char *tag, const char *message) {
    size_t len = std::strlen(message);
    if (len > 0 && message[len - 1] == '\n')
        --len; // the log keeps one entry per line: one trailing newline belongs to the entry
    out->push_back(log_letter(priority));
    out->push_back('/');
    out->append(tag);
    out->append(": ");
    out->append(message, len);
    out->push_back('\n');
}

} // namespace

// The agent logs some twenty lines a frame; each thread keeps the room its lines are put together in.
void HostBackend::log_write(int priority, const char *tag, const char *message) {
    log_write_lines(priority, tag, &message, 1);
}

void HostBackend::log_write_lines(int priority, const char *tag, const char *const *messages, size_t count) {
    static thread_local std::string lines;
    lines.clear();
    for (size_t i = 0; i < count; ++i)
        append_log_line(&lines, priority, tag, messages[i] != nullptr ? messages[i] : "");
    std::lock_guard<std::mutex> hold(files_lock_);
    log_.append(lines.data(), lines.size());
}

Backend *host_backend(const char *root) {
    static HostBackend backend(root);
    return &backend;
}

} // namespace hs
