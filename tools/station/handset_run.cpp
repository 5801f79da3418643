/*
 * Takes one handset through a plan and returns the record of what happened. run_handset waits for
 * the boot frame, answers and enables the handset, then puts each test through attempt_of, which
 * runs it on the link and has frames_verdict judge the replies. Retries, the operator's answer and
 * the state of the link then settle how the test and the run end. Everything gathers in one
 * HandsetRecord, and each return goes through the finish lambda, which sets the end time and the
 * overall verdict.
 */
#include "handset_run.h"

#include <chrono>

namespace station {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps all the frames of one run, but takes result codes only from frames with the test's own
// sub-command, so other frames do not reach the verdict.
Attempt attempt_of(Link &link, const PlannedTest &planned) {
    Attempt a;
    auto t0 = std::chrono::steady_clock::now();
    TestRun run = link.run_test(planned.test->sub_cmd, planned.timeout_ms);
    a.seconds = seconds_since(t0);
    a.frames = run.frames;
    a.finished = run.finished;
    for (const Frame &f : run.frames)
        if (f.sub_cmd == planned.test->sub_cmd)
            if (auto code = result_code(f))
                a.codes.push_back(*code);
    a.verdict = frames_verdict(*planned.test, a);
    return a;
}

std::string text_after_code(const Frame &frame) {
    std::string text;
    // Starts past the first four payload bytes and drops zero bytes; a payload of four bytes or
    // fewer gives an empty text.
    for (size_t i = 4; i < frame.payload.size(); ++i)
        if (frame.payload[i] != 0)
            text += static_cast<char>(frame.payload[i]);
    return text;
}

void identify(const Attempt &a, HandsetRecord *record) {
    for (const Frame &f : a.frames)
        if (f.sub_cmd == 0x00 && result_code(f) == 0u)
            split_version_text(text_after_code(f), &record->version, &record->serial);
}

} // namespace

std::string frames_verdict(const CatalogueTest &test, const Attempt &a) {
    if (!a.finished)
        return "NO ANSWER";
    // The codes must equal a passing list whole, in order and number. An empty also_passing means
    // there is no second list, so it must not match an attempt without codes.
    if (a.codes == test.passing || (!test.also_passing.empty() && a.codes == test.also_passing))
        return "PASS";
    if (!a.codes.empty() && a.codes.back() == 1)
        return "FAIL";
    return "UNEXPECTED";
}

void split_version_text(const std::string &text, std::string *version, std::string *serial) {
    static const std::string mark = " S/N:";
    // With "K1.02.17 S/N:0123" the mark is found at 8 and is five characters long, so the version
    // is "K1.02.17" and the serial starts at 13: "0123".
    size_t at = text.find(mark);
    if (at == std::string::npos) {
        *version = text;
        serial->clear();
        return;
    }
    *version = text.substr(0, at);
    *serial = text.substr(at + mark.size());
}

HandsetRecord run_handset(Link *link, const std::string &open_error, const TestPlan &plan,
                          AnswerSource &answers, const HandsetRunOptions &options) {
    HandsetRecord record;
    record.station = options.station;
    record.port = options.port;
    record.plan_name = plan.name;
    record.plan_source = plan.source;
    record.plan_checksum = plan.checksum;
    record.start = utc_now_iso8601();
    // Each planned test gets its row now, so a run that ends early still lists the others as NOT
    // RUN.
    for (const PlannedTest &p : plan.tests)
        record.tests.push_back(TestRecord{p, {}, std::nullopt, "NOT RUN", 0});
    auto finish = [&](const std::string &error) {
        record.end = utc_now_iso8601();
        record.error = error;
        if (!error.empty()) {
            record.overall = "ERROR";
            return record;
        }
        record.overall = "PASS";
        for (const TestRecord &t : record.tests)
            if (t.verdict != "PASS")
                record.overall = "FAIL";
        return record;
    };
    if (link == nullptr)
        return finish(open_error);
    link->set_send_gap_ms(options.send_gap_ms);
    if (!link->wait_for(kMainControl, kSubBoot, options.boot_timeout_ms))
        return finish(link->broken()
                          ? "the port stopped working before the boot frame"
                          : "no boot frame within " + std::to_string(options.boot_timeout_ms) + " ms");
    link->send_frame(kMainControl, kSubAnswer);
    link->send_frame(kMainControl, kSubEnable);

    // The history is kept by serial number: a plan without version_info still asks it once, first.
    bool plan_identifies = false;
    for (const PlannedTest &p : plan.tests)
        plan_identifies = plan_identifies || p.test->sub_cmd == 0x00;
    // This extra attempt only fills in version and serial; it is not put in record.tests, so it
    // does not count in the overall verdict.
    if (!plan_identifies) {
        PlannedTest ask;
        ask.test = find_test("version_info");
        ask.timeout_ms = 20000;
        identify(attempt_of(*link, ask), &record);
    }

    bool stopped = false;
    for (size_t i = 0; i < record.tests.size() && !stopped; ++i) {
        TestRecord &t = record.tests[i];
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            t.attempts.push_back(attempt_of(*link, t.planned));
            const Attempt &a = t.attempts.back();
            // NO ANSWER is not retried, nor is a test the operator judges. With retries at 2, one
            // or two attempts made allow another and three do not.
            bool retry = t.planned.test->judge == Judge::agent && !t.planned.operator_judges &&
                         (a.verdict == "FAIL" || a.verdict == "UNEXPECTED") &&
                         t.attempts.size() <= static_cast<size_t>(t.planned.retries) && !link->broken();
            if (!retry)
                break;
        }
        const Attempt &last = t.attempts.back();
        t.verdict = last.verdict;
        if (t.planned.test->sub_cmd == 0x00)
            identify(last, &record);
        if (t.planned.operator_judges && last.verdict == "PASS") {
            t.answer = answers.ask(options.port, t.planned);
            t.verdict = !t.answer ? "NOT JUDGED" : t.answer->yes ? "PASS" : "FAIL";
        }
        t.seconds = seconds_since(t0);
        if (options.on_test)
            options.on_test(record, i);
        // Comes after on_test, so the caller still hears of this test. A broken link ends the run
        // as ERROR even when the test passed.
        if (link->broken())
            return finish("the port stopped working during " + std::string(t.planned.test->name));
        stopped = plan.stop_on_failure && t.verdict != "PASS";
    }
    return finish("");
}

} // namespace station
