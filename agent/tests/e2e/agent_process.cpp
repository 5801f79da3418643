#include "agent_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TESTAGENT_DEFAULT_BIN
#define TESTAGENT_DEFAULT_BIN "testagent"
#endif

namespace {

void make_dirs(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

} // namespace

AgentProcess::AgentProcess() {
    char tmpl[] = "/tmp/testagent-e2e.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    root_ = dir != nullptr ? dir : "/tmp/testagent-e2e";
    make_dirs(root_ + "/dev");
    make_dirs(root_ + "/proc");
    make_dirs(root_ + "/data");
}

AgentProcess::~AgentProcess() {
    stop();
    link_.reset();
    if (std::getenv("TESTAGENT_KEEP_ROOT") == nullptr) {
        std::string cmd = "rm -rf '" + root_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
}

void AgentProcess::write_file(const std::string &handset_path, const std::string &content) {
    std::string full = root_ + handset_path;
    make_dirs(full.substr(0, full.rfind('/')));
    std::ofstream(full, std::ios::binary) << content;
}

std::string AgentProcess::read_file(const std::string &handset_path) const {
    std::ifstream in(root_ + handset_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool AgentProcess::exists(const std::string &handset_path) const {
    struct stat st;
    return ::lstat((root_ + handset_path).c_str(), &st) == 0;
}

bool AgentProcess::start(std::string *error) {
    link_ = station::Link::create_pty(root_ + "/dev/ttyS1", error);
    if (!link_)
        return false;
    const char *bin = std::getenv("TESTAGENT_BIN");
    std::string binary = bin != nullptr && bin[0] != '\0' ? bin : TESTAGENT_DEFAULT_BIN;
    const char *runner = std::getenv("TESTAGENT_RUNNER");
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        setenv("TESTAGENT_ROOT", root_.c_str(), 1);
        if (runner != nullptr && runner[0] != '\0')
            execlp(runner, runner, binary.c_str(), static_cast<char *>(nullptr));
        else
            execl(binary.c_str(), binary.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return true;
}

bool AgentProcess::replace_link(std::string *error) {
    link_.reset();
    link_ = station::Link::create_pty(root_ + "/dev/ttyS1", error);
    return link_ != nullptr;
}

int AgentProcess::wait_exit(int timeout_ms) {
    if (pid_ < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool AgentProcess::wait_log(const std::string &text, size_t count, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string now = log();
        size_t seen = 0;
        for (size_t at = now.find(text); at != std::string::npos && seen < count; at = now.find(text, at + 1))
            ++seen;
        if (seen >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void AgentProcess::stop() {
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}
