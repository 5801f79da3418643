// The device backend's own programs, checked where the handset build runs too (natively and under qemu-arm,
// so it has no test framework): which shell a command gets, system(3)'s results, the log line for a command
// that could not be started, one getprop process for every property, and the modem client's absence.
//
// The backend's tool root points at a temporary directory whose stand-in shells record which of them ran and
// then hand the command to this machine's shell.
#include "device_backend.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int failures = 0;

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                    \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

// The backend with its log kept for inspection.
class CheckedBackend : public hs::DeviceBackend {
  public:
    explicit CheckedBackend(const std::string &root) : DeviceBackend(root) {}
    void log_write(int priority, const char *tag, const char *message) override {
        log.push_back(std::to_string(priority) + "/" + tag + ": " + message);
    }
    size_t log_count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &line : log)
            n += line.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> log;
};

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return text;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

void write_script(const std::string &path, const std::string &body) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        ++failures;
        return;
    }
    std::fprintf(f, "#!/bin/sh\n%s", body.c_str());
    std::fclose(f);
    ::chmod(path.c_str(), 0755);
}

// A shell stand-in that notes its name in ROOT/ran and runs the command with this machine's shell.
void make_shell(const std::string &root, const std::string &path, const char *name) {
    write_script(root + path, std::string("echo ") + name + " >> '" + root + "/ran'\nexec /bin/sh \"$@\"\n");
}

void check_handset_shell_first(const std::string &root) {
    CheckedBackend backend(root);
    make_shell(root, "/system/bin/sh", "handset");
    make_shell(root, "/bin/sh", "fallback");
    CHECK(backend.shell_path() == root + "/system/bin/sh");
    int status = backend.system("exit 3");
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    CHECK(read_file(root + "/ran") == "handset\n");
    // The command text reaches the shell as one argument, exactly as written.
    status = backend.system(("echo 'a  b' > '" + root + "/out'; test -c /dev/null").c_str());
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(read_file(root + "/out") == "a  b\n");
    CHECK(backend.system(nullptr) != 0);
    CHECK(backend.log.empty());
}

void check_fallback_shell(const std::string &root) {
    CheckedBackend backend(root);
    ::unlink((root + "/system/bin/sh").c_str());
    ::unlink((root + "/ran").c_str());
    CHECK(backend.shell_path() == root + "/bin/sh");
    int status = backend.system("kill -TERM $$");
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    CHECK(read_file(root + "/ran") == "fallback\n");
    // A tool the handset lacks: the shell's 127 comes back and the log says so, once.
    status = backend.system("no-such-handset-tool -d 0 2>/dev/null");
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    status = backend.system("no-such-handset-tool -d 0 2>/dev/null"); // the same command again: no new line
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    CHECK(backend.log_count("no-such-handset-tool -d 0") == 1);
    CHECK(backend.log_count("could not be started: exit status 127") == 1);
}

void check_no_shell(const std::string &root) {
    CheckedBackend backend(root);
    ::unlink((root + "/bin/sh").c_str());
    CHECK(backend.system(nullptr) == 0);
    int status = backend.system("true");
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 127); // as system(3) answers for a missing shell
    CHECK(backend.log.size() == 1);
    CHECK(backend.log_count("could not be started") == 1);
    CHECK(backend.log_count("\"true\"") == 1);
    CHECK(backend.log.empty() || backend.log[0].rfind("6/auto_test: ", 0) == 0);
}

void check_one_getprop_for_every_property(const std::string &root) {
    CheckedBackend backend(root);
    write_script(root + "/system/bin/getprop", "echo run >> '" + root +
                                                   "/getprop-runs'\n"
                                                   "if [ $# -gt 0 ]; then echo value-of-$1; exit 0; fi\n"
                                                   "echo '[ro.device.support.fm]: [false]'\n"
                                                   "echo '[ro.build.qvr.ver]: [V1.2 [test]]'\n"
                                                   "echo '[empty.one]: []'\n"
                                                   "echo 'not a property line'\n");
    std::map<std::string, std::string> seen;
    unsigned before = backend.processes_started();
    int ret = backend.property_list(
        [](const char *name, const char *value, void *c) {
            (*static_cast<std::map<std::string, std::string> *>(c))[name] = value;
        },
        &seen);
    CHECK(ret == 0);
    CHECK(backend.processes_started() - before == 1);
    CHECK(read_file(root + "/getprop-runs") == "run\n");
    CHECK(seen.size() == 3);
    CHECK(seen["ro.device.support.fm"] == "false");
    CHECK(seen["ro.build.qvr.ver"] == "V1.2 [test]");
    CHECK(seen.count("empty.one") == 1 && seen["empty.one"].empty());

    char value[92];
    CHECK(backend.property_get("ro.x", value, "dflt") == 13 && std::strcmp(value, "value-of-ro.x") == 0);
    ::unlink((root + "/system/bin/getprop").c_str());
    CHECK(backend.property_get("ro.x", value, "dflt") == 4 && std::strcmp(value, "dflt") == 0);
    CHECK(backend.property_list([](const char *, const char *, void *) {}, nullptr) == -1);
}

} // namespace

int main() {
    char tmpl[] = "/tmp/device-backend-check.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = tmpl;
    for (const char *dir : {"/system", "/system/bin", "/bin"})
        ::mkdir((root + dir).c_str(), 0755);

    check_handset_shell_first(root);
    check_fallback_shell(root);
    check_no_shell(root);
    check_one_getprop_for_every_property(root);
    // A static build cannot load the modem's client library: the backend says so, and every channel fails.
    CheckedBackend backend(root);
    CHECK(!backend.engapi_available());
    CHECK(backend.engapi_open(0) == -1 && errno == ENOSYS);

    std::string cleanup = "rm -rf '" + root + "'";
    if (std::system(cleanup.c_str()) != 0)
        ++failures;
    if (failures == 0)
        std::printf("device backend: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
