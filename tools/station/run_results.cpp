/*
 * Turns a handset record into the forms that are kept or passed on: a JSON document, a CSV row and
 * JUnit XML, plus a file name stem. The JSON form is the fullest and the only one that can be read
 * back, though reading restores just part of it. Small helpers do the quoting for each format, and
 * the writers build their text in memory and leave storing it to the caller. The CSV and JUnit
 * writers sort verdicts alike: PASS, NOT RUN, and anything else as a failure.
 */
#include "run_results.h"

#include "test_catalogue.h"

#include <cstdio>

namespace station {

namespace {

using nlohmann::json;

// Always two upper-case digits, so 10 becomes "0x0A".
std::string hex_byte(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", b);
    return text;
}

json frame_json(const Frame &f) {
    json j = {{"time_s", f.time_s},
              {"main", hex_byte(f.main_cmd)},
              {"sub", hex_byte(f.sub_cmd)},
              {"payload", to_hex(f.payload, "")}};
    // The code keys are present only when result_code finds a code in the frame, so a reader must
    // not expect them on each one.
    if (auto code = result_code(f)) {
        j["code"] = *code;
        j["code_name"] = result_code_name(*code);
    }
    return j;
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a "b", c becomes "a ""b"", c".
std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Serves both attribute values and element text, so quotes are escaped too. Going character by
// character keeps the ampersands it writes from being escaped again.
std::string xml_text(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // XML 1.0 does not allow most control characters even when escaped, so they become
            // '?', and so does a carriage return. The cast matters: where char is signed, bytes of
            // UTF-8 text would be negative and also turn into '?'.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

// Codes 3 and 7 give "(3, 7)", and an empty list gives "()".
std::string codes_text(const std::vector<uint32_t> &codes) {
    std::string out;
    for (uint32_t c : codes)
        out += (out.empty() ? "" : ", ") + std::to_string(c);
    return "(" + out + ")";
}

// The plan's choice of the operator comes before the catalogue's judge. A test whose catalogue
// judge is the operator, but which the plan does not hand to one, is reported as judged by
// "frames".
const char *judge_name(const PlannedTest &p) {
    if (p.operator_judges)
        return "operator";
    switch (p.test->judge) {
    case Judge::agent:
        return "agent";
    case Judge::query:
        return "query";
    case Judge::placeholder:
        return "placeholder";
    case Judge::operator_:
        return "frames";
    }
    return "agent";
}

} // namespace

json run_document(const HandsetRecord &r) {
    // Starts as an explicit array because a default json value is null. A run without tests would
    // otherwise be written as null, and record_from_document would reject it.
    json tests = json::array();
    for (const TestRecord &t : r.tests) {
        json attempts = json::array();
        for (const Attempt &a : t.attempts) {
            json frames = json::array();
            for (const Frame &f : a.frames)
                frames.push_back(frame_json(f));
            attempts.push_back({{"frames", frames},
                                {"codes", a.codes},
                                {"finished", a.finished},
                                {"verdict", a.verdict},
                                {"duration_s", a.seconds}});
        }
        // The test's own "codes" repeat those of its last attempt and are an empty array when
        // there was none.
        json test = {{"name", t.planned.test->name},
                     {"sub_cmd", hex_byte(t.planned.test->sub_cmd)},
                     {"judged_by", judge_name(t.planned)},
                     {"timeout_ms", t.planned.timeout_ms},
                     {"retries", t.planned.retries},
                     {"attempts", attempts},
                     {"codes", t.attempts.empty() ? json::array() : json(t.attempts.back().codes)},
                     {"verdict", t.verdict},
                     {"first_pass", t.first_pass()},
                     {"duration_s", t.seconds}};
        // The presence of "question" is what tells record_from_document that the operator judges,
        // so it is written even when the text is empty. An unanswered question gives a null
        // answer, which reads back as no answer.
        if (t.planned.operator_judges) {
            test["question"] = t.planned.question;
            test["operator_answer"] = t.answer ? json{{"answer", t.answer->yes ? "yes" : "no"},
                                                      {"time", t.answer->time},
                                                      {"source", t.answer->source}}
                                               : json(nullptr);
        }
        tests.push_back(test);
    }
    return {{"station", r.station},
            {"port", r.port},
            {"plan", {{"name", r.plan_name}, {"source", r.plan_source}, {"sha256", r.plan_checksum}}},
            {"start", r.start},
            {"end", r.end},
            {"version", r.version},
            {"serial", r.serial},
            {"tests", tests},
            {"overall", r.overall},
            {"error", r.error}};
}

// Strict about the run's own fields and each test's name, verdict and attempts, lenient about the
// rest, which keep their defaults. Frames, the finished flag, timeouts and retries are not read
// back. On failure the record may be partly filled.
bool record_from_document(const json &d, HandsetRecord *r, std::string *error) {
    *r = HandsetRecord();
    auto text = [&](const json &j, const char *key, std::string *out) {
        if (!j.is_object() || !j.contains(key) || !j[key].is_string())
            return false;
        *out = j[key].get<std::string>();
        return true;
    };
    // The order matters: indexing a const json with a missing key is undefined, so `contains` is
    // checked before "plan" and "tests" are touched. The helper then rejects a plan that is not an
    // object.
    if (!d.is_object() || !d.contains("plan") || !d.contains("tests") || !d["tests"].is_array() ||
        !text(d, "station", &r->station) || !text(d, "port", &r->port) || !text(d, "start", &r->start) ||
        !text(d, "end", &r->end) || !text(d, "version", &r->version) || !text(d, "serial", &r->serial) ||
        !text(d, "overall", &r->overall) || !text(d, "error", &r->error) ||
        !text(d["plan"], "name", &r->plan_name) || !text(d["plan"], "source", &r->plan_source) ||
        !text(d["plan"], "sha256", &r->plan_checksum)) {
        *error = "not a handset run written by the station";
        return false;
    }
    for (const json &t : d["tests"]) {
        TestRecord rec;
        std::string name;
        // The name must be in the catalogue, because the writers here and RunHistory::add follow
        // the test pointer without checking it for null.
        if (!text(t, "name", &name) || find_test(name) == nullptr || !text(t, "verdict", &rec.verdict) ||
            !t.contains("attempts") || !t["attempts"].is_array()) {
            *error = "a test of the run is not one the station wrote";
            return false;
        }
        rec.planned.test = find_test(name);
        rec.planned.operator_judges = t.contains("question");
        if (rec.planned.operator_judges && t["question"].is_string())
            rec.planned.question = t["question"].get<std::string>();
        for (const json &a : t["attempts"]) {
            Attempt at;
            if (a.contains("verdict") && a["verdict"].is_string())
                at.verdict = a["verdict"].get<std::string>();
            // Entries that are not unsigned numbers are skipped, so the list may come back shorter
            // than it was.
            if (a.contains("codes") && a["codes"].is_array())
                for (const json &c : a["codes"])
                    if (c.is_number_unsigned())
                        at.codes.push_back(c.get<uint32_t>());
            if (a.contains("duration_s") && a["duration_s"].is_number())
                at.seconds = a["duration_s"].get<double>();
            rec.attempts.push_back(at);
        }
        if (t.contains("duration_s") && t["duration_s"].is_number())
            rec.seconds = t["duration_s"].get<double>();
        // A null answer is not an object, so `rec.answer` stays unset. Within an answer, anything
        // other than "yes" reads as no.
        if (t.contains("operator_answer") && t["operator_answer"].is_object()) {
            OperatorAnswer ans;
            std::string yes;
            text(t["operator_answer"], "answer", &yes);
            ans.yes = yes == "yes";
            text(t["operator_answer"], "time", &ans.time);
            text(t["operator_answer"], "source", &ans.source);
            rec.answer = ans;
        }
        r->tests.push_back(rec);
    }
    return true;
}

// The columns must stay in the order of the list in csv_line. Neither function adds a line break.
std::string csv_header() {
    return "station,port,serial,version,plan,plan_sha256,start,end,overall,passed,failed,not_run,failed_"
           "tests,error";
}

std::string csv_line(const HandsetRecord &r) {
    int passed = 0, failed = 0, not_run = 0;
    std::string failed_tests;
    for (const TestRecord &t : r.tests) {
        if (t.verdict == "PASS")
            ++passed;
        else if (t.verdict == "NOT RUN")
            ++not_run;
        else {
            ++failed;
            // Names are joined with spaces, not commas, so the list does not need quoting on
            // account of its separators.
            failed_tests += (failed_tests.empty() ? "" : " ") + std::string(t.planned.test->name);
        }
    }
    std::string line;
    for (const std::string &f :
         {r.station, r.port, r.serial, r.version, r.plan_name, r.plan_checksum, r.start, r.end, r.overall,
          std::to_string(passed), std::to_string(failed), std::to_string(not_run), failed_tests, r.error})
        line += (line.empty() ? "" : ",") + csv_field(f);
    return line;
}

// Gives one suite per record, in the order passed in. An empty list still yields a complete
// document with an empty root element.
std::string junit_xml(const std::vector<HandsetRecord> &records) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    for (const HandsetRecord &r : records) {
        int failures = 0, skipped = 0;
        double total = 0;
        // A first pass over the tests, since the totals belong in the suite's opening tag, ahead
        // of the cases.
        for (const TestRecord &t : r.tests) {
            failures += t.verdict != "PASS" && t.verdict != "NOT RUN";
            skipped += t.verdict == "NOT RUN";
            total += t.seconds;
        }
        // A run that never got a serial number goes under its port, as in run_file_stem.
        std::string suite = r.serial.empty() ? r.port : r.serial;
        char head[128];
        std::snprintf(head, sizeof(head),
                      " tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\"",
                      r.tests.size(), failures, r.overall == "ERROR" ? 1 : 0, skipped, total);
        out += "  <testsuite name=\"" + xml_text(suite) + "\"" + head + " timestamp=\"" + xml_text(r.start) +
               "\" hostname=\"" + xml_text(r.station) + "\">\n";
        out += "    <properties>\n";
        // Only the first entry names the pair type. It settles the type of the list, and the bare
        // braces after it follow.
        for (const auto &[name, value] : {std::pair<std::string, std::string>{"port", r.port},
                                          {"serial", r.serial},
                                          {"version", r.version},
                                          {"plan", r.plan_name},
                                          {"plan_sha256", r.plan_checksum},
                                          {"overall", r.overall}})
            out += "      <property name=\"" + name + "\" value=\"" + xml_text(value) + "\"/>\n";
        out += "    </properties>\n";
        if (r.overall == "ERROR")
            out += "    <system-err>" + xml_text(r.error) + "</system-err>\n";
        for (const TestRecord &t : r.tests) {
            char time[32];
            std::snprintf(time, sizeof(time), "%.3f", t.seconds);
            out += "    <testcase classname=\"" + xml_text(suite) + "\" name=\"" + t.planned.test->name +
                   "\" time=\"" + time + "\"";
            // The failure message carries the codes of the last attempt, the one that came after
            // any retries: a verdict V with codes 3 and 7 reads "V (3, 7)".
            std::string codes = t.attempts.empty() ? "()" : codes_text(t.attempts.back().codes);
            if (t.verdict == "PASS")
                out += "/>\n";
            else if (t.verdict == "NOT RUN")
                out += "><skipped/></testcase>\n";
            else
                out += "><failure message=\"" + xml_text(t.verdict + " " + codes) + "\"/></testcase>\n";
        }
        out += "  </testsuite>\n";
    }
    return out + "</testsuites>\n";
}

std::string run_file_stem(const HandsetRecord &r) {
    // Cleaned as a whole, since both the port and the start time can hold characters such as '/'
    // or ':'. Serial A1 with a start ending in T08:30 gives a stem ending in T08_30.
    return file_safe((r.serial.empty() ? "port-" + r.port : r.serial) + "-" + r.start);
}

// Works byte by byte and keeps the length, so a UTF-8 letter of two bytes becomes two underscores.
// Different texts can give the same name: "a:b" and "a/b" both become "a_b".
std::string file_safe(const std::string &text) {
    std::string stem = text;
    for (char &c : stem)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '.'))
            c = '_';
    return stem;
}

} // namespace station
