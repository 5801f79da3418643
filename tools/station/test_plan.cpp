/*
 * Turns a JSON plan, or the whole command table when there is none, into a list of planned tests
 * with time-out, retries and judge settled for each. A file is read whole, parsed with line
 * positions and checked field by field; the first problem ends the parse with a message naming
 * source, line and field. Each test starts from its table entry and the plan-wide defaults, then
 * takes the overrides of its own entry. The checksum identifies the plan: a file's text, or the
 * test names of the default plan.
 */
#include "test_plan.h"

#include "located_json.h"
#include "sha256.h"

#include <fstream>
#include <set>
#include <sstream>

namespace station {

namespace {

using nlohmann::json;

// Holds references and the caller's error pointer, so it must not outlive the document and source
// it was made from.
struct Checker {
    const LocatedJson &doc;
    const std::string &source;
    std::string *error;

    // Returns false in every case, so a check can report and leave parse_plan in one return
    // statement. The pointer selects the line, while the field is the spelling shown to the
    // reader.
    bool fail(const std::string &pointer, const std::string &field, const std::string &what) const {
        *error = source + ":" + std::to_string(doc.line_of(pointer)) + ": " + field + ": " + what;
        return false;
    }
    // An integer in [low, high] at `pointer`, whose value is `v`.
    bool integer(const json &v, const std::string &pointer, const std::string &field, int low, int high,
                 const char *what, int *out) const {
        // The type is tested first because get would throw on a text. A value written as 5.0 is
        // refused as well, since the JSON library holds it as a float. On failure the output keeps
        // its earlier value.
        if (!v.is_number_integer() || v.get<long long>() < low || v.get<long long>() > high)
            return fail(pointer, field,
                        std::string("must be ") + what + " from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not " + v.dump());
        *out = static_cast<int>(v.get<long long>());
        return true;
    }
};

// Keeps a pointer to the table entry, so the entry must outlive the plan. Retries apply only to
// tests the agent judges; for the others the plan-wide count is dropped without an error.
PlannedTest planned(const CatalogueTest &t, int timeout_ms, int retries) {
    PlannedTest p;
    p.test = &t;
    p.timeout_ms = timeout_ms;
    p.operator_judges = t.judge == Judge::operator_;
    p.retries = t.judge == Judge::agent ? retries : 0;
    if (p.operator_judges)
        p.question = t.question;
    return p;
}

// The set is sorted, so the message lists the fields alphabetically.
std::string names_of_fields(const std::set<std::string> &fields) {
    std::string out;
    for (const std::string &f : fields)
        out += (out.empty() ? "" : ", ") + f;
    return out;
}

} // namespace

// Looks at the settled judge of each planned test, not at the table, so overrides in a plan count.
bool TestPlan::has_operator_tests() const {
    for (const PlannedTest &t : tests)
        if (t.operator_judges)
            return true;
    return false;
}

TestPlan default_plan() {
    TestPlan plan;
    plan.name = "whole command table";
    plan.source = "(default plan)";
    // The checksum input is "default: version_info getoption ...", so renaming, adding or
    // reordering table entries changes it, but the time-out does not.
    std::string canonical = "default:";
    for (const CatalogueTest &t : catalogue()) {
        plan.tests.push_back(planned(t, 20000, 0));
        canonical += std::string(" ") + t.name;
    }
    plan.checksum = sha256_hex(canonical);
    return plan;
}

bool parse_plan(const std::string &text, const std::string &source, TestPlan *out, std::string *error) {
    // A refused plan leaves nothing half read behind.
    *out = TestPlan();
    // Built apart from the output and moved there only after the last check, so any early return
    // leaves the caller with an empty plan.
    TestPlan parsed;
    TestPlan *plan = &parsed;
    LocatedJson doc;
    std::string json_error;
    if (!read_located_json(text, &doc, &json_error)) {
        *error = source + ":" + json_error;
        return false;
    }
    Checker check{doc, source, error};
    const json &root = doc.document;
    if (!root.is_object())
        return check.fail("", "plan", "must be a JSON object with a \"tests\" list");
    static const std::set<std::string> top_fields = {"name", "stop_on_failure", "timeout_ms", "retries",
                                                     "tests"};
    // Refusing unknown fields means a misspelt one, such as "retry", is reported instead of
    // silently leaving the default in force.
    for (auto it = root.begin(); it != root.end(); ++it)
        if (top_fields.count(it.key()) == 0)
            return check.fail("/" + it.key(), it.key(),
                              "unknown field (a plan has " + names_of_fields(top_fields) + ")");

    plan->source = source;
    // Taken over the raw text, so even a change of spacing gives another checksum.
    plan->checksum = sha256_hex(text);
    plan->name = source;
    if (root.contains("name")) {
        if (!root["name"].is_string() || root["name"].get<std::string>().empty())
            return check.fail("/name", "name", "must be a text that is not empty");
        plan->name = root["name"].get<std::string>();
    }
    if (root.contains("stop_on_failure")) {
        if (!root["stop_on_failure"].is_boolean())
            return check.fail("/stop_on_failure", "stop_on_failure",
                              "must be true or false, not " + root["stop_on_failure"].dump());
        plan->stop_on_failure = root["stop_on_failure"].get<bool>();
    }
    // Used for every test whose entry sets no value of its own.
    int default_timeout = 20000, default_retries = 0;
    if (root.contains("timeout_ms") && !check.integer(root["timeout_ms"], "/timeout_ms", "timeout_ms", 1,
                                                      kMaxTimeoutMs, "milliseconds", &default_timeout))
        return false;
    if (root.contains("retries") &&
        !check.integer(root["retries"], "/retries", "retries", 0, kMaxRetries, "a count", &default_retries))
        return false;
    if (!root.contains("tests"))
        return check.fail("", "tests", "missing (the list of tests to run, in order)");
    const json &tests = root["tests"];
    if (!tests.is_array() || tests.empty())
        return check.fail("/tests", "tests", "must be a list of at least one test");

    static const std::set<std::string> test_fields = {"test", "timeout_ms", "retries", "operator",
                                                      "question"};
    // Keyed by sub cmd, not by the text written, so "vibrator_cmd" and "0x06" count as the same
    // test.
    std::set<uint8_t> seen;
    for (size_t i = 0; i < tests.size(); ++i) {
        const json &entry = tests[i];
        const std::string at = "/tests/" + std::to_string(i);
        const std::string field = "tests[" + std::to_string(i) + "]";
        // An entry is either a text or an object with "test"; from here on both forms share the
        // same checks, with the pointer and field name following whichever form was used.
        const json *name = &entry;
        std::string name_at = at;
        if (entry.is_object()) {
            for (auto it = entry.begin(); it != entry.end(); ++it)
                if (test_fields.count(it.key()) == 0)
                    return check.fail(at + "/" + it.key(), field + "." + it.key(),
                                      "unknown field (a test has " + names_of_fields(test_fields) + ")");
            if (!entry.contains("test"))
                return check.fail(at, field + ".test", "missing (a test's name or sub cmd)");
            name = &entry["test"];
            name_at = at + "/test";
        } else if (!entry.is_string()) {
            return check.fail(at, field, "must be a test's name or sub cmd, or an object with \"test\"");
        }
        const std::string name_field = entry.is_object() ? field + ".test" : field;
        if (!name->is_string())
            return check.fail(name_at, name_field, "must be a test's name or sub cmd, not " + name->dump());
        const CatalogueTest *t = find_test(name->get<std::string>());
        if (t == nullptr)
            return check.fail(name_at, name_field,
                              "unknown test \"" + name->get<std::string>() +
                                  "\" (a name of the command table, such as vibrator_cmd, or its sub cmd, "
                                  "such as 0x06)");
        if (!seen.insert(t->sub_cmd).second)
            return check.fail(name_at, name_field,
                              std::string("test ") + t->name +
                                  " is already in the plan (a test runs once per plan)");
        // The overrides below work on these starting values, and their order matters: operator,
        // then question, then retries, which needs the final judge.
        PlannedTest p = planned(*t, default_timeout, default_retries);
        if (entry.is_object()) {
            if (entry.contains("timeout_ms") &&
                !check.integer(entry["timeout_ms"], at + "/timeout_ms", field + ".timeout_ms", 1,
                               kMaxTimeoutMs, "milliseconds", &p.timeout_ms))
                return false;
            if (entry.contains("operator")) {
                if (!entry["operator"].is_boolean())
                    return check.fail(at + "/operator", field + ".operator",
                                      "must be true or false, not " + entry["operator"].dump());
                p.operator_judges = entry["operator"].get<bool>();
                // A table question is kept; only a test without one, such as lcd_cmd, gets the
                // made-up text. With "operator" false the question is removed.
                if (p.operator_judges && p.question.empty())
                    p.question = std::string("Did ") + t->name + " do what it should?";
                if (!p.operator_judges)
                    p.question.clear();
            }
            if (entry.contains("question")) {
                const json &q = entry["question"];
                if (!q.is_string() || q.get<std::string>().empty())
                    return check.fail(at + "/question", field + ".question",
                                      "must be a text that is not empty");
                // A question alone hands the test to the operator, so only an explicit "operator":
                // false contradicts it.
                if (entry.contains("operator") && !p.operator_judges)
                    return check.fail(
                        at + "/question", field + ".question",
                        "a question for a test the operator does not judge (\"operator\": false)");
                p.operator_judges = true;
                p.question = q.get<std::string>();
            }
            if (entry.contains("retries")) {
                // Unlike the plan-wide count, retries written on a test that cannot use them are
                // an error, even when the count is 0.
                if (t->judge != Judge::agent || p.operator_judges)
                    return check.fail(at + "/retries", field + ".retries",
                                      std::string("only a test the agent judges is retried; ") + t->name +
                                          (p.operator_judges ? " is judged by the operator"
                                                             : " is a query or a placeholder"));
                if (!check.integer(entry["retries"], at + "/retries", field + ".retries", 0, kMaxRetries,
                                   "a count", &p.retries))
                    return false;
            }
        }
        // An agent test given to the operator still carries the plan-wide count: with "retries": 2
        // for the plan, lcd_cmd with "operator": true arrives here with 2 and leaves with 0.
        if (p.operator_judges)
            p.retries = 0;
        plan->tests.push_back(p);
    }
    *out = std::move(parsed);
    return true;
}

bool read_plan_file(const std::string &path, TestPlan *plan, std::string *error) {
    // Binary mode keeps line endings as they are on Windows, so the checksum covers the file's own
    // bytes.
    std::ifstream in(path, std::ios::binary);
    // Returns before parse_plan has reset the output, so the caller's plan is untouched in this
    // case.
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The path becomes the source, which starts each error message and names a plan that has no
    // "name".
    return parse_plan(text.str(), path, plan, error);
}

} // namespace station
