// Recording of rule violations: what broke, in which kernel call, in which driver and thread.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace wk::internal {
namespace {

std::mutex &violation_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::vector<Violation> &violation_list() {
    static std::vector<Violation> *list = new std::vector<Violation>();
    return *list;
}
std::atomic<bool> echo{true};

std::string where_text(const char *api) {
    ThreadContext &c = context();
    return strprintf("%s, driver %s, thread \"%s\", IRQL %s", api, driver_label(c.driver).c_str(),
                     c.name.c_str(), irql_name(c.irql));
}

std::string vformat(const char *format, va_list args) {
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

void record(const char *rule, const void *irp, const char *api, const std::string &detail) {
    Violation v;
    v.rule = rule;
    v.detail = detail;
    v.where = where_text(api);
    v.irp = irp;
    if (echo.load()) {
        fprintf(stderr, "[winkernel] RULE VIOLATION %s: %s\n    at %s\n", rule, detail.c_str(),
                v.where.c_str());
    }
    std::lock_guard<std::mutex> lock(violation_mutex());
    violation_list().push_back(std::move(v));
}

} // namespace

std::string strprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void violation(const char *rule, const void *irp, const char *api, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string detail = vformat(format, args);
    va_end(args);
    record(rule, irp, api, detail);
}

void fatal(const char *rule, const void *irp, const char *api, const char *format, ...) {
    (void)irp;
    va_list args;
    va_start(args, format);
    std::string detail = vformat(format, args);
    va_end(args);
    fprintf(stderr, "[winkernel] FATAL (the platform would stop with a bug check) %s: %s\n    at %s\n", rule,
            detail.c_str(), where_text(api).c_str());
    fflush(stderr);
    std::abort();
}

} // namespace wk::internal

namespace wk {

using namespace internal;

std::vector<Violation> violations() {
    std::lock_guard<std::mutex> lock(violation_mutex());
    return violation_list();
}

size_t violation_count() {
    std::lock_guard<std::mutex> lock(violation_mutex());
    return violation_list().size();
}

std::vector<Violation> take_violations() {
    std::lock_guard<std::mutex> lock(violation_mutex());
    std::vector<Violation> taken;
    taken.swap(violation_list());
    return taken;
}

void clear_violations() {
    take_violations();
}

bool has_violation(const std::string &rule) {
    std::lock_guard<std::mutex> lock(violation_mutex());
    for (const Violation &v : violation_list()) {
        if (v.rule == rule) {
            return true;
        }
    }
    return false;
}

std::string violations_report() {
    std::lock_guard<std::mutex> lock(violation_mutex());
    std::string text;
    for (const Violation &v : violation_list()) {
        text += "rule " + v.rule + ": " + v.detail + "\n    at " + v.where + "\n";
    }
    return text;
}

void set_violation_echo(bool on) {
    echo.store(on);
}

} // namespace wk
