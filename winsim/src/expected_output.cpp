#include "expected_output.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace winsim {

std::string normalise_volatile(std::string_view line) {
    static const std::regex stamp(R"rx("\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )rx");
    static const std::regex where(R"rx("where": "(\\.|[^"\\])*")rx");
    static const std::regex address(R"rx(0x[0-9a-fA-F]{9,}|\(nil\))rx");
    static const std::regex elapsed(R"rx("elapsed_ms": ([0-9]+|"[0-9]*\.\.[0-9]*"))rx");
    std::string text(line);
    text = std::regex_replace(text, elapsed, "\"elapsed_ms\": <volatile>");
    text = std::regex_replace(text, stamp, "\"[<time>] ");
    text = std::regex_replace(text, where, "\"where\": \"<volatile>\"");
    text = std::regex_replace(text, address, "0x<address>");
    return text;
}

bool elapsed_within_range(std::string_view expected, std::string_view actual) {
    static const std::regex range(R"rx("elapsed_ms": "([0-9]*)\.\.([0-9]*)")rx");
    static const std::regex value(R"rx("elapsed_ms": ([0-9]+))rx");
    std::match_results<std::string_view::const_iterator> want;
    if (!std::regex_search(expected.begin(), expected.end(), want, range)) {
        return true;
    }
    std::match_results<std::string_view::const_iterator> got;
    if (!std::regex_search(actual.begin(), actual.end(), got, value)) {
        return false;
    }
    unsigned long long ms = std::strtoull(got[1].str().c_str(), nullptr, 10);
    if (want[1].length() > 0 && ms < std::strtoull(want[1].str().c_str(), nullptr, 10)) {
        return false;
    }
    return want[2].length() == 0 || ms <= std::strtoull(want[2].str().c_str(), nullptr, 10);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        pos = end + 1;
    }
    return lines;
}

Comparison compare_output(const std::vector<std::string> &expected, const std::vector<std::string> &actual) {
    Comparison result;
    size_t count = std::max(expected.size(), actual.size());
    for (size_t i = 0; i < count; i++) {
        std::string want = i < expected.size() ? normalise_volatile(expected[i]) : "<no line>";
        std::string got = i < actual.size() ? normalise_volatile(actual[i]) : "<no line>";
        if (want != got ||
            (i < expected.size() && i < actual.size() && !elapsed_within_range(expected[i], actual[i]))) {
            result.same = false;
            result.line = static_cast<int>(i + 1);
            result.expected = i < expected.size() ? expected[i] : "<no line>";
            result.actual = i < actual.size() ? actual[i] : "<no line>";
            return result;
        }
    }
    return result;
}

int exit_status_of(const std::vector<std::string> &output) {
    int status = 0;
    for (const std::string &line : output) {
        if (line.rfind("{\"op\": \"parse-error\"", 0) == 0) {
            return 2;
        }
        if (line.rfind("{\"op\": \"error\"", 0) == 0) {
            status = 1;
        }
    }
    return status;
}

} // namespace winsim
