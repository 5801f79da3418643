// The operator's judgement of the tests the agent cannot judge (a tone, a light, a vibration): asked on the
// terminal, read from an answers file, or assumed for a whole unattended run.
#pragma once

#include "test_plan.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace station {

struct OperatorAnswer {
    bool yes = false;
    std::string time;   // when it was given (UTC, ISO 8601)
    std::string source; // "terminal", "file" or "assumed"
};

class AnswerSource {
  public:
    virtual ~AnswerSource() = default;
    // The answer for `test` on the handset at `port`; nothing when none can be had (the terminal closed).
    virtual std::optional<OperatorAnswer> ask(const std::string &port, const PlannedTest &test) = 0;
};

std::unique_ptr<AnswerSource> assumed_answers(bool yes);

// An answers file: one answer a line, "TEST yes|no" for every handset or "PORT TEST yes|no" for one, where
// TEST is a name or sub cmd of the command table; "#" starts a comment. A port's own line wins.
class FileAnswers : public AnswerSource {
  public:
    // False with "FILE:LINE: what is wrong" in *error.
    bool load(const std::string &path, std::string *error);
    // The plan's operator tests lacking an answer for `port`: "" when none does, else the first one's name.
    std::string first_unanswered(const TestPlan &plan, const std::string &port) const;
    std::optional<OperatorAnswer> ask(const std::string &port, const PlannedTest &test) override;

  private:
    std::map<std::pair<std::string, uint8_t>, bool> answers_; // ("" for every port, sub cmd)
    std::optional<bool> lookup(const std::string &port, uint8_t sub_cmd) const;
};

// Questions on the terminal, one at a time (handsets run side by side share the operator).
std::unique_ptr<AnswerSource> terminal_answers();

std::string utc_now_iso8601();

} // namespace station
