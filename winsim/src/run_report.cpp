#include "run_report.h"

#include "json_line.h"

namespace winsim {

void print_parse_errors(const Script &script, FILE *out) {
    for (const ParseError &e : script.errors) {
        JsonObject line;
        line.add("op", "parse-error")
            .add("line", static_cast<int64_t>(e.line))
            .add("source", e.source)
            .add("reason", e.reason);
        std::fprintf(out, "%s\n", line.text().c_str());
        std::fprintf(stderr, "winsim: script line %d: %s\n", e.line, e.reason.c_str());
    }
    std::fflush(out);
}

std::string step_error_line(int line, const std::string &source, const std::string &reason) {
    JsonObject error;
    error.add("op", "error")
        .add("line", static_cast<int64_t>(line))
        .add("source", source)
        .add("reason", reason);
    return error.text();
}

void print_step_error(int line, const std::string &source, const std::string &reason, FILE *out) {
    std::fprintf(out, "%s\n", step_error_line(line, source, reason).c_str());
    std::fflush(out);
    std::fprintf(stderr, "winsim: script line %d (%s): %s\n", line, source.c_str(), reason.c_str());
}

} // namespace winsim
