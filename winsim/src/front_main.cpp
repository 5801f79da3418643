// `winsim`: lists the built-in devices, or checks a script and hands it to the executable that
// carries the driver it loads (winsim-brevicom, winsim-tallicom, next to this one).
#include "command_line.h"
#include "run_report.h"
#include "script.h"

#include "device_listing.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string own_directory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

// The first `load` line, if any.
const winsim::Step *first_load(const winsim::Script &script) {
    for (const winsim::Step &step : script.steps) {
        if (step.op == winsim::Op::Load) {
            return &step;
        }
    }
    return nullptr;
}

// Runs the backend with the script on its standard input; returns its exit status.
int run_backend(const std::string &program, const winsim::CommandLine &command, const std::string &text) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::fprintf(stderr, "winsim: pipe: %s\n", std::strerror(errno));
        return winsim::kExitStepFailed;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "winsim: fork: %s\n", std::strerror(errno));
        return winsim::kExitStepFailed;
    }
    if (child == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::string watchdog = std::to_string(command.watchdog_ms);
        execl(program.c_str(), program.c_str(), "--watchdog", watchdog.c_str(), "-",
              static_cast<char *>(nullptr));
        std::fprintf(stderr, "winsim: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(winsim::kExitStepFailed);
    }
    close(pipe_fds[0]);
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = write(pipe_fds[1], text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the backend stopped reading; its exit status tells why
        }
        sent += static_cast<size_t>(n);
    }
    close(pipe_fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    std::fprintf(stderr, "winsim: %s ended by signal %d\n", program.c_str(),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return winsim::kExitStepFailed;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    winsim::CommandLine command;
    std::string error;
    if (!winsim::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &command, &error)) {
        std::fprintf(stderr, "winsim: %s\n%s", error.c_str(), winsim::usage_text());
        return winsim::kExitParseError;
    }
    if (command.help) {
        std::fputs(winsim::usage_text(), stdout);
        return 0;
    }
    if (command.list_devices) {
        std::fputs(winsim::builtin_device_listing().c_str(), stdout);
        return 0;
    }
    std::string text;
    if (!winsim::read_script_text(command, &text, &error)) {
        std::fprintf(stderr, "winsim: %s\n", error.c_str());
        return winsim::kExitParseError;
    }
    winsim::Script script = winsim::parse_script(text);
    if (!script.errors.empty()) {
        winsim::print_parse_errors(script, stdout);
        return winsim::kExitParseError;
    }
    // A script that loads no driver runs on the brevicom build; a second driver in one script
    // is refused by the build that carries the first.
    const winsim::Step *load = first_load(script);
    std::string driver = load != nullptr ? load->name : "brevicom";
    std::string program = own_directory() + "/winsim-" + driver;
    if (access(program.c_str(), X_OK) != 0) {
        winsim::print_step_error(load != nullptr ? load->line : 0, load != nullptr ? load->source : "",
                                 "this build has no " + driver + " (winsim-" + driver + " is not built)",
                                 stdout);
        return winsim::kExitStepFailed;
    }
    return run_backend(program, command, text);
}
