/*
 * Supplies the operator's yes or no for a test in one of three ways: a fixed value, a question on
 * the terminal, or a table loaded from a file. The first two are reached through factory
 * functions; the file variant has to be loaded before it is asked, and its completeness can be
 * checked against a plan beforehand. One word parser serves both typed and filed answers, and each
 * answer is stamped with the UTC time at which it is handed out.
 */
#include "operator_answers.h"

#include "console.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace station {

namespace {

class Assumed : public AnswerSource {
  public:
    explicit Assumed(bool yes) : yes_(yes) {}
    std::optional<OperatorAnswer> ask(const std::string &, const PlannedTest &) override {
        return OperatorAnswer{yes_, utc_now_iso8601(), "assumed"};
    }

  private:
    bool yes_;
};

// Works on its own copy of the word, so "YES" and "Pass" match too. Any other word, the empty one
// included, gives nothing: the terminal then asks again and load() refuses the line.
std::optional<bool> yes_or_no(std::string word) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for non-ASCII input; hence the unsigned char.
    for (char &c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "yes" || word == "y" || word == "pass")
        return true;
    if (word == "no" || word == "n" || word == "fail")
        return false;
    return std::nullopt;
}

class Terminal : public AnswerSource {
  public:
    std::optional<OperatorAnswer> ask(const std::string &port, const PlannedTest &test) override {
        ConsoleTurn turn; // one question at a time, and no progress line through it
        for (;;) {
            std::printf("[%s] %s %s [y/n] ", port.c_str(), test.test->name, test.question.c_str());
            std::fflush(stdout);
            std::string line;
            if (!std::getline(std::cin, line))
                return std::nullopt;
            // Only the first word counts: "y it rang" is a yes, and a blank line leaves word
            // empty, so the question is put again.
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (auto yes = yes_or_no(word))
                return OperatorAnswer{*yes, utc_now_iso8601(), "terminal"};
        }
    }
};

} // namespace

std::string utc_now_iso8601() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return text;
}

std::unique_ptr<AnswerSource> assumed_answers(bool yes) {
    return std::make_unique<Assumed>(yes);
}

std::unique_ptr<AnswerSource> terminal_answers() {
    return std::make_unique<Terminal>();
}

bool FileAnswers::load(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words_of(line);
        std::vector<std::string> words;
        for (std::string w; words_of >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (words.size() > 3 || words.size() < 2) {
            *error = where + "an answer is \"TEST yes|no\" or \"PORT TEST yes|no\"";
            return false;
        }
        std::string port = words.size() == 3 ? words[0] : "";
        // The test is the word before the last: index 0 in "0x0D yes", index 1 in "COM3 0x0D yes".
        const std::string &name = words[words.size() - 2];
        const CatalogueTest *test = find_test(name);
        if (test == nullptr) {
            *error = where + "unknown test \"" + name + "\"";
            return false;
        }
        auto yes = yes_or_no(words.back());
        if (!yes) {
            *error = where + "the answer must be yes or no, not \"" + words.back() + "\"";
            return false;
        }
        // Keyed by sub cmd, so a test given once by name and once by number counts as a repeat. A
        // line for one port and a line for every port have different keys and may both stand.
        if (!answers_.emplace(std::make_pair(port, test->sub_cmd), *yes).second) {
            *error = where + "a second answer for " + test->name + (port.empty() ? "" : " on " + port);
            return false;
        }
    }
    return true;
}

std::optional<bool> FileAnswers::lookup(const std::string &port, uint8_t sub_cmd) const {
    auto own = answers_.find({port, sub_cmd});
    if (own != answers_.end())
        return own->second;
    auto every = answers_.find({"", sub_cmd});
    if (every != answers_.end())
        return every->second;
    return std::nullopt;
}

// Uses the same lookup as ask(), so a port for which this returns "" gets an answer to each
// operator test of that plan.
std::string FileAnswers::first_unanswered(const TestPlan &plan, const std::string &port) const {
    for (const PlannedTest &t : plan.tests)
        if (t.operator_judges && !lookup(port, t.test->sub_cmd))
            return t.test->name;
    return "";
}

std::optional<OperatorAnswer> FileAnswers::ask(const std::string &port, const PlannedTest &test) {
    auto yes = lookup(port, test.test->sub_cmd);
    if (!yes)
        return std::nullopt;
    return OperatorAnswer{*yes, utc_now_iso8601(), "file"};
}

} // namespace station
