// The programs the device backend starts on the handset: shell commands and the property tool.
//
// A static build's system(3) runs /bin/sh, which Android images do not have; commands go to the handset's own
// shell instead, with system(3)'s results. Processes are started with posix_spawn, which is safe from a
// program with several threads (the audio players and the Wi-Fi scanner run shell commands in the
// background).
#include "device_backend.h"

#include "getprop_listing.h"

#include "handset/android_log.h"
#include "handset/properties.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace hs {

namespace {

constexpr const char *kHandsetShell = "/system/bin/sh";
constexpr const char *kFallbackShell = "/bin/sh";
constexpr const char *kGetprop = "/system/bin/getprop";
// The agent's log tag: a command that cannot be started is worth a line where the agent's own lines are.
constexpr const char *kLogTag = "auto_test";
// What the shell reports for a command it could not find (127) or not execute (126), as system(3) reports a
// shell that could not be executed.
constexpr int kNotFoundStatus = 127;
constexpr int kNotExecutableStatus = 126;

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

std::string DeviceBackend::shell_path() const {
    std::string handset = tool_root_ + kHandsetShell;
    if (::access(handset.c_str(), X_OK) == 0)
        return handset;
    return tool_root_ + kFallbackShell;
}

pid_t DeviceBackend::spawn(const char *const argv[], int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // As system(3) does: the child starts with the default actions for the terminal's signals and the
    // caller's signal mask.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    processes_started_.fetch_add(1);
    return pid;
}

void DeviceBackend::log_not_started(const char *command, const char *why) {
    {
        std::lock_guard<std::mutex> hold(not_started_lock_);
        // Bounded: a program that makes up new commands forever gets its first few hundred logged.
        if (not_started_logged_.size() >= 256 || !not_started_logged_.insert(command).second)
            return;
    }
    char line[512];
    std::snprintf(line, sizeof(line), "shell: \"%s\" could not be started: %s", command, why);
    log_write(ANDROID_LOG_ERROR, kLogTag, line);
}

int DeviceBackend::system(const char *command) {
    const std::string shell = shell_path();
    if (command == nullptr)
        return ::access(shell.c_str(), X_OK) == 0 ? 1 : 0; // is there a shell at all
    const char *argv[] = {shell.c_str(), "-c", command, nullptr};
    pid_t pid = spawn(argv, -1);
    if (pid < 0) {
        int err = errno;
        std::string why = shell + ": " + std::strerror(err);
        log_not_started(command, why.c_str());
        // Where the shell cannot even be executed, system(3) answers as if it had exited with 127; where no
        // process could be made, it answers -1.
        if (err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR)
            return kNotFoundStatus << 8;
        errno = err;
        return -1;
    }
    int status = wait_for(pid);
    if (status >= 0 && WIFEXITED(status) &&
        (WEXITSTATUS(status) == kNotFoundStatus || WEXITSTATUS(status) == kNotExecutableStatus))
        log_not_started(command, WEXITSTATUS(status) == kNotFoundStatus ? "exit status 127 (not found)"
                                                                        : "exit status 126 (not executable)");
    return status;
}

bool DeviceBackend::run_getprop(const char *const argv[], std::string *out, size_t limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = spawn(argv, pipe_fds[1]);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t room = limit - std::min(limit, out->size());
        out->append(buf, std::min(static_cast<size_t>(n), room)); // read to the end so the tool never blocks
    }
    ::close(pipe_fds[0]);
    int status = wait_for(pid);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Properties. The handset's property library is not available to a static build, so they are read through the
// getprop tool (no shell in between, so a name cannot change the command) and set through init's property
// socket.
int DeviceBackend::property_get(const char *key, char *value, const char *default_value) {
    value[0] = '\0';
    if (key != nullptr) {
        const std::string getprop = tool_root_ + kGetprop;
        const char *argv[] = {getprop.c_str(), key, nullptr};
        std::string text;
        run_getprop(argv, &text, PROPERTY_VALUE_MAX - 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::memcpy(value, text.data(), text.size());
        value[text.size()] = '\0';
    }
    if (value[0] == '\0' && default_value != nullptr) {
        std::strncpy(value, default_value, PROPERTY_VALUE_MAX - 1);
        value[PROPERTY_VALUE_MAX - 1] = '\0';
    }
    return static_cast<int>(std::strlen(value));
}

// One getprop listing: a single process for every property.
int DeviceBackend::property_list(void (*each)(const char *name, const char *value, void *cookie),
                                 void *cookie) {
    const std::string getprop = tool_root_ + kGetprop;
    const char *argv[] = {getprop.c_str(), nullptr};
    std::string listing;
    // A handset's listing is a few tens of kilobytes; the bound only keeps a runaway tool from filling
    // memory.
    if (!run_getprop(argv, &listing, 1 << 20))
        return -1;
    parse_getprop_listing(listing, each, cookie);
    return 0;
}

} // namespace hs
