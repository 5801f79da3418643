// `winsim_check WINSIM SCRIPT EXPECTED [--update]`: runs one scenario and compares its output
// with the expected lines (volatile parts aside, see expected_output.h) and its exit status with
// the one the expected lines imply. With --update the expected file is rewritten from the run.
#include "expected_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool run(const char *program, const char *script, std::string *output, int *exit_status) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) {
            dup2(null_in, STDIN_FILENO);
        }
        execl(program, program, script, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    *exit_status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--update") != 0)) {
        std::fprintf(stderr, "usage: winsim_check WINSIM SCRIPT EXPECTED [--update]\n");
        return 2;
    }
    std::string output;
    int exit_status = 0;
    if (!run(argv[1], argv[2], &output, &exit_status)) {
        std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<std::string> actual = winsim::split_lines(output);
    if (argc == 5) {
        std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
        file << output;
        std::printf("%s: %zu lines written, exit status %d\n", argv[3], actual.size(), exit_status);
        return file ? 0 : 1;
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::string> expected = winsim::split_lines(text.str());

    bool ok = true;
    winsim::Comparison comparison = winsim::compare_output(expected, actual);
    if (!comparison.same) {
        std::fprintf(stderr, "%s: line %d differs\n  expected: %s\n  actual:   %s\n", argv[2],
                     comparison.line, comparison.expected.c_str(), comparison.actual.c_str());
        ok = false;
    }
    int want_status = winsim::exit_status_of(expected);
    if (exit_status != want_status) {
        std::fprintf(stderr, "%s: exit status %d, expected %d\n", argv[2], exit_status, want_status);
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "--- whole output ---\n%s", output.c_str());
    }
    return ok ? 0 : 1;
}
