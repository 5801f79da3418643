// The plan's checks, the answers file and the port ranges: everything refused before a frame is sent.
#include "operator_answers.h"
#include "serial_port.h"
#include "sha256.h"
#include "test_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using station::TestPlan;

// Gives back the message parse_plan leaves for a plan it must refuse. The check is an EXPECT
// because an ASSERT can only be used in a function that returns void. If a bad plan is accepted,
// the failure is recorded with the plan's text and the caller still compares the message. The
// source name p.json given here is what every expected message starts with.
std::string refusal(const std::string &text) {
    TestPlan plan;
    std::string error;
    EXPECT_FALSE(station::parse_plan(text, "p.json", &plan, &error)) << text;
    return error;
}

TEST(TestPlan, BadPlansAreRefusedWithTheirLineAndField) {
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"", "p.json:1: not JSON"},
        {"{\n  \"tests\": [\"version_info\",\n  ]\n}", "p.json:3: not JSON"},
        {"[\"version_info\"]", "p.json:1: plan: must be a JSON object"},
        {"{\"name\": \"x\"}", "p.json:1: tests: missing"},
        {"{\n\"tests\": []\n}", "p.json:2: tests: must be a list of at least one test"},
        {"{\n\"tests\": [\"version_info\"],\n\"stop_at_failure\": true\n}",
         "p.json:3: stop_at_failure: unknown field"},
        {"{\"tests\": [\"version_info\"], \"tests\": [\"eeprom_cmd\"]}",
         "p.json:1: field \"tests\" is given twice"},
        {"{\"tests\": [\n \"version_info\",\n \"vibrator\"\n]}",
         "p.json:3: tests[1]: unknown test \"vibrator\""},
        {"{\"tests\": [\n \"0x1D\"\n]}", "p.json:2: tests[0]: unknown test \"0x1D\""},
        {"{\"tests\": [\n \"eeprom_cmd\",\n \"lcd_cmd\",\n \"0x04\"\n]}",
         "p.json:4: tests[2]: test eeprom_cmd is already in the plan"},
        {"{\"tests\": [\n {\"test\": \"lcd_cmd\",\n  \"timeout_ms\": 0}\n]}",
         "p.json:3: tests[0].timeout_ms: must be milliseconds from 1 to 3600000, not 0"},
        {"{\"tests\": [{\"test\": \"lcd_cmd\", \"timeout_ms\": \"20s\"}]}",
         "p.json:1: tests[0].timeout_ms: must be milliseconds from 1 to 3600000, not \"20s\""},
        {"{\"tests\": [{\"test\": \"lcd_cmd\", \"timeout_ms\": 2.5}]}",
         "p.json:1: tests[0].timeout_ms: must be milliseconds"},
        {"{\"tests\": [{\"test\": \"lcd_cmd\",\n \"retries\": 11}]}",
         "p.json:2: tests[0].retries: must be a count from 0 to 10, not 11"},
        {"{\"tests\": [{\"test\": \"vibrator_cmd\",\n \"retries\": 1}]}",
         "p.json:2: tests[0].retries: only a test the agent judges is retried; vibrator_cmd is judged by the "
         "operator"},
        {"{\"tests\": [{\"test\": \"version_info\", \"retries\": 1}]}",
         "p.json:1: tests[0].retries: only a test the agent judges is retried; version_info is a query"},
        {"{\"tests\": [{\"test\": \"ring_cmd\", \"question\": \"\"}]}",
         "p.json:1: tests[0].question: must be a text that is not empty"},
        {"{\"tests\": [{\"test\": \"ring_cmd\", \"operator\": false, \"question\": \"Tone?\"}]}",
         "p.json:1: tests[0].question: a question for a test the operator does not judge"},
        {"{\"tests\": [{\"test\": \"ring_cmd\", \"operator\": \"yes\"}]}",
         "p.json:1: tests[0].operator: must be true or false, not \"yes\""},
        {"{\"tests\": [{\"timeout_ms\": 100}]}", "p.json:1: tests[0].test: missing"},
        {"{\"tests\": [{\"test\": 6}]}", "p.json:1: tests[0].test: must be a test's name or sub cmd, not 6"},
        {"{\"tests\": [{\"test\": \"lcd_cmd\", \"timeout\": 100}]}",
         "p.json:1: tests[0].timeout: unknown field"},
        {"{\"tests\": [17]}", "p.json:1: tests[0]: must be a test's name or sub cmd"},
        {"{\"tests\": [\"lcd_cmd\"], \"stop_on_failure\": 1}",
         "p.json:1: stop_on_failure: must be true or false"},
        {"{\"tests\": [\"lcd_cmd\"],\n\"retries\": -1}",
         "p.json:2: retries: must be a count from 0 to 10, not -1"},
        {"{\"tests\": [\"lcd_cmd\"], \"name\": 3}", "p.json:1: name: must be a text that is not empty"},
    };
    for (const Case &c : cases) {
        std::string error = refusal(c.text);
        // Searching backwards from position 0 can match only at position 0, so this is a
        // starts-with check. The table may therefore stop early, as "not JSON" does, and leave the
        // rest of the message open.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "plan: " << c.text << "\nrefusal: " << error;
    }
}

TEST(TestPlan, AGoodPlanKeepsOrderDefaultsAndWhoJudges) {
    const std::string text = R"({
  "name": "line 3",
  "stop_on_failure": true,
  "timeout_ms": 9000,
  "retries": 1,
  "tests": [
    "ring_cmd",
    {"test": "0x04", "retries": 3, "timeout_ms": 500},
    "lcd_cmd",
    {"test": "lcd_cmd_is_not_here_twice_but_version_info", "timeout_ms": 1}
  ]
})";
    // The same plan and error objects serve the refused and the accepted parse, so the second call
    // also shows that a refusal leaves nothing behind that disturbs a later one.
    TestPlan plan;
    std::string error;
    // The last entry names no test: refused, and nothing of the plan is half kept.
    ASSERT_FALSE(station::parse_plan(text, "line3.json", &plan, &error));
    EXPECT_TRUE(plan.tests.empty());

    std::string good = text;
    // Only the unknown name changes; the entry's timeout of 1 and everything before it stay as
    // they were, so the refusal above can only have come from that name.
    good.replace(good.find("lcd_cmd_is_not_here_twice_but_version_info"),
                 std::string("lcd_cmd_is_not_here_twice_but_version_info").size(), "version_info");
    ASSERT_TRUE(station::parse_plan(good, "line3.json", &plan, &error)) << error;
    EXPECT_EQ(plan.name, "line 3");
    EXPECT_TRUE(plan.stop_on_failure);
    // The checksum is taken over the plan's exact text, so a change of mere white space gives
    // another one.
    EXPECT_EQ(plan.checksum, station::sha256_hex(good));
    ASSERT_EQ(plan.tests.size(), 4u);
    EXPECT_STREQ(plan.tests[0].test->name, "ring_cmd");
    EXPECT_TRUE(plan.tests[0].operator_judges);
    // The plan gives no question for ring_cmd, so this text is the test's built-in one.
    EXPECT_EQ(plan.tests[0].question, "Did the loudspeaker play a tone?");
    // The plan's "retries": 1 is a default for tests the agent judges. It is dropped without an
    // error here, whereas a retries field written on such an entry itself is refused.
    EXPECT_EQ(plan.tests[0].retries, 0) << "the operator's tests are never retried";
    // Without a time-out of its own an entry takes the plan's 9000; the next entry's own 500 wins
    // over it.
    EXPECT_EQ(plan.tests[0].timeout_ms, 9000);
    // The entry was written as "0x04"; a sub cmd and a name lead to the same table entry.
    EXPECT_STREQ(plan.tests[1].test->name, "eeprom_cmd");
    EXPECT_EQ(plan.tests[1].retries, 3);
    EXPECT_EQ(plan.tests[1].timeout_ms, 500);
    EXPECT_EQ(plan.tests[2].retries, 1) << "the plan's default retries";
    EXPECT_FALSE(plan.tests[2].operator_judges);
    EXPECT_EQ(plan.tests[3].retries, 0) << "a query is not retried";
    // 1 ms is the smallest time-out accepted, as 0 is refused.
    EXPECT_EQ(plan.tests[3].timeout_ms, 1);
}

TEST(TestPlan, OperatorMayBeSwitchedOnOrOffPerTest) {
    TestPlan plan;
    std::string error;
    // The two entries go opposite ways. vibrator_cmd is the operator's unless "operator": false
    // takes it away, and lcd_cmd is the agent's until a question is given, which alone hands it to
    // the operator. A question together with "operator": false is refused.
    ASSERT_TRUE(station::parse_plan(R"({"tests": [{"test": "vibrator_cmd", "operator": false},
        {"test": "lcd_cmd", "question": "Does the display show the pattern?"}]})",
                                    "p", &plan, &error))
        << error;
    EXPECT_FALSE(plan.tests[0].operator_judges);
    EXPECT_TRUE(plan.tests[1].operator_judges);
    EXPECT_EQ(plan.tests[1].question, "Does the display show the pattern?");
}

TEST(TestPlan, TheDefaultPlanIsTheWholeTableWithTheRunCounterTestsForTheOperator) {
    TestPlan plan = station::default_plan();
    ASSERT_EQ(plan.tests.size(), 30u);
    // The first and last entries pin the table's order. The thirtieth entry has sub cmd 0x13,
    // which is 19, so a test's place in the plan must not be taken for its sub cmd.
    EXPECT_EQ(plan.tests.front().test->sub_cmd, 0x00);
    EXPECT_EQ(plan.tests.back().test->sub_cmd, 0x13);
    int operator_tests = 0;
    for (const auto &t : plan.tests)
        operator_tests += t.operator_judges;
    EXPECT_EQ(operator_tests,
              8); // backlight, two loopbacks, vibrator, earpiece, ring, sensor switch, keys' light
    // A plan built in code carries a checksum too: 64 hex digits for the 32 bytes of a SHA-256.
    EXPECT_EQ(plan.checksum.size(), 64u);
}

TEST(Sha256, KnownDigests) {
    // With no input the single block is padding alone, the smallest case the padding has to
    // handle.
    EXPECT_EQ(station::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(station::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks: the padding crosses into a second one.
    EXPECT_EQ(station::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Writes the text to a new file and returns its path; the caller removes the file.
std::string write_temp(const std::string &text) {
    // Must be a writable array, because mkstemp puts the name it chose over the X's.
    char path[] = "/tmp/station-answers.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    // Flushes the text and closes the descriptor from mkstemp as well, so the file is complete
    // before an answers object loads it.
    std::fclose(f);
    return path;
}

TEST(FileAnswers, PortLinesWinAndEveryOperatorTestNeedsAnAnswer) {
    // A line is a test and an answer, with a port in front if it holds for that port only. 0x06 is
    // vibrator_cmd again, so COM7 has a line of its own beside the general one, which is no
    // duplicate.
    std::string path = write_temp("# line 3\nvibrator_cmd yes\nCOM7 0x06 no\nring_cmd y\n");
    station::FileAnswers answers;
    std::string error;
    ASSERT_TRUE(answers.load(path, &error)) << error;
    TestPlan plan;
    ASSERT_TRUE(
        station::parse_plan(R"({"tests": ["vibrator_cmd", "ring_cmd", "keybl_cmd"]})", "p", &plan, &error));
    EXPECT_EQ(answers.first_unanswered(plan, "COM7"), "keybl_cmd");
    // COM5 has no line of its own and falls back to the general yes, while on COM7 the port's no
    // wins.
    EXPECT_TRUE(answers.ask("COM5", plan.tests[0])->yes);
    EXPECT_FALSE(answers.ask("COM7", plan.tests[0])->yes);
    auto ring = answers.ask("COM7", plan.tests[1]);
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->yes);
    EXPECT_EQ(ring->source, "file");
    // The time is that of the run, so only its length of 24 characters can be compared.
    EXPECT_EQ(ring->time.size(), std::string("2027-01-04T06:30:00.000Z").size());
    std::remove(path.c_str());
}

TEST(FileAnswers, BadLinesAreRefusedWithTheirLine) {
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"vibrator_cmd\n", ":1: an answer is"},
        {"\nvibrator_cmd maybe\n", ":2: the answer must be yes or no, not \"maybe\""},
        {"buzzer yes\n", ":1: unknown test \"buzzer\""},
        {"vibrator_cmd yes\n0x06 no\n", ":2: a second answer for vibrator_cmd"},
        {"a b c d\n", ":1: an answer is"},
    };
    for (const Case &c : cases) {
        std::string path = write_temp(c.text);
        station::FileAnswers answers;
        std::string error;
        EXPECT_FALSE(answers.load(path, &error)) << c.text;
        EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
        std::remove(path.c_str());
    }
}

TEST(PortRange, ExpandsBracketsAndRefusesBadOnes) {
    std::vector<std::string> names;
    ASSERT_TRUE(station::expand_port_range("/dev/ttyUSB[0-3]", &names));
    // Both ends belong to the range, so 0-3 gives four names in rising order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"}));
    // Emptied so that the comparison below holds whether the call appends to the list or replaces
    // it.
    names.clear();
    ASSERT_TRUE(station::expand_port_range("COM7", &names));
    EXPECT_EQ(names, std::vector<std::string>{"COM7"});
    // In turn: no range, a falling one, ends that are no numbers, an upper end of 100, text after
    // the bracket, and a missing lower end.
    for (const char *bad : {"COM[3]", "COM[5-3]", "COM[a-b]", "COM[1-100]", "COM[1-2]x", "COM[-2]"}) {
        std::vector<std::string> none;
        EXPECT_FALSE(station::expand_port_range(bad, &none)) << bad;
    }
}

} // namespace
