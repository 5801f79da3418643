#include "host_backend.h"

#include "handset/properties.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hs {

namespace {

// Reads DIR/properties into (name, value) pairs in file order.
std::vector<std::pair<std::string, std::string>> read_properties(const std::string &file) {
    std::vector<std::pair<std::string, std::string>> props;
    FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr)
        return props;
    char line[1024];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        size_t len = std::strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        char *eq = std::strchr(line, '=');
        if (eq == nullptr || eq == line)
            continue;
        *eq = '\0';
        props.emplace_back(line, eq + 1);
    }
    std::fclose(f);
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
}

std::string HostBackend::map(const char *path) const {
    if (path == nullptr)
        return std::string();
    if (path[0] != '/')
        return path;
    return root_ + path;
}

int HostBackend::open(const char *path, int flags, mode_t mode) {
    return DeviceBackend::open(map(path).c_str(), flags, mode);
}
int HostBackend::stat(const char *path, struct stat *st) { return DeviceBackend::stat(map(path).c_str(), st); }
int HostBackend::access(const char *path, int mode) { return DeviceBackend::access(map(path).c_str(), mode); }
int HostBackend::unlink(const char *path) { return DeviceBackend::unlink(map(path).c_str()); }
int HostBackend::mkdir(const char *path, mode_t mode) { return DeviceBackend::mkdir(map(path).c_str(), mode); }
int HostBackend::list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) {
    return DeviceBackend::list_dir(map(path).c_str(), each, ctx);
}

// Mounting is not something a development machine should do for a simulated handset: a mount succeeds when the
// source node exists, and the target is then simply the mapped directory.
int HostBackend::mount(const char *source, const char *target, const char *, unsigned long, const void *) {
    struct stat st;
    if (DeviceBackend::stat(map(source).c_str(), &st) != 0 || DeviceBackend::stat(map(target).c_str(), &st) != 0)
        return -1;
    return 0;
}
int HostBackend::umount(const char *target) {
    struct stat st;
    return DeviceBackend::stat(map(target).c_str(), &st);
}
int HostBackend::statfs(const char *path, struct statfs *buf) { return DeviceBackend::statfs(map(path).c_str(), buf); }

// Shell commands name handset paths and tools; they are never given to this machine's shell. They are recorded,
// and an optional handler under the root plays the handset's part.
int HostBackend::system(const char *command) {
    if (command == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> hold(files_lock_);
        std::string log = root_ + "/shell.log";
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string line = std::string(command) + "\n";
            ssize_t ignored = ::write(fd, line.data(), line.size());
            (void)ignored;
            ::close(fd);
        }
    }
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
        for (auto &[name, v] : read_properties(root_ + "/properties")) {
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

int HostBackend::property_set(const char *key, const char *value) {
    if (key == nullptr || value == nullptr || key[0] == '\0' || std::strchr(key, '=') != nullptr ||
        std::strchr(key, '\n') != nullptr || std::strchr(value, '\n') != nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(files_lock_);
    std::string file = root_ + "/properties";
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

void HostBackend::log_write(int priority, const char *tag, const char *message) {
    std::string line;
    line += log_letter(priority);
    line += '/';
    line += tag;
    line += ": ";
    size_t len = std::strlen(message);
    if (len > 0 && message[len - 1] == '\n')
        --len; // the log keeps one entry per line: one trailing newline belongs to the entry
    line.append(message, len);
    line += '\n';
    std::lock_guard<std::mutex> hold(files_lock_);
    std::string log = root_ + "/log";
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
}

Backend *host_backend(const char *root) {
    static HostBackend backend(root);
    return &backend;
}

} // namespace hs
