// Reads the result record a handset's test agent keeps on its raw partition: which tests were run, which
// passed, the stored verdict, and which tests the handset model's support set leaves out of that verdict.
// For people reading records off returned handsets, and for tools that print a simulated handset's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace record_reader {

enum class TestState { not_tested, passed, failed };

// One line of the table: a test by its sub cmd, or one of the combined results kept beside the tests.
struct TestLine {
    int bit;          // sub cmd of the test (0 to 27), or 33 (proximity copy) and 39 (camera pair)
    const char *name; // the command's name
    const char *what; // what it tests, in a few words
    TestState state;
    bool counts;             // counts towards the verdict (tests only; the combined lines never do)
    std::string excluded_by; // the support properties that took it out of the verdict, if any
};

struct DecodedRecord {
    uint8_t bytes[20] = {};
    std::vector<TestLine> tests;    // the 25 stored tests in sub cmd order
    std::vector<TestLine> combined; // proximity copy (bits 33 and 34) and camera pair (bit 39)
    uint8_t verdict_nibble = 0;     // high nibble of byte 4
    bool verdict_known = false;     // 0x9 or 0x7
    bool verdict_all_passed = false;
    bool recomputed_all_passed = false; // what the verdict would be under the given support set
    uint32_t support_bits = 0;
    bool has_first_run_flag = false; // read from a partition image
    uint8_t first_run_flag = 0;
    int tested = 0, passed = 0, failed = 0, not_tested = 0;
    // Why these bytes cannot be a record the agent wrote (bits it never writes, a verdict it never stores,
    // ...); empty when they can be.
    std::vector<std::string> not_agent_record;
};

constexpr uint32_t kAllSupported = 0x0FFFFFFFu;

// Decodes 20 record bytes under a support set (kAllSupported when the model's properties are not known).
bool decode_record(const uint8_t *bytes, size_t count, uint32_t support_bits, DecodedRecord *out,
                   std::string *error);
// A file holding the 20 record bytes alone.
bool read_record_file(const std::string &path, uint32_t support_bits, DecodedRecord *out, std::string *error);
// A copy of the whole partition: the record and the first-run flag at their offsets.
bool read_partition_image(const std::string &path, uint32_t support_bits, DecodedRecord *out,
                          std::string *error);

// The support set from property values: `lookup` gives a property's value ("" when it is not set).
uint32_t support_bits_from(const std::function<std::string(const char *name)> &lookup);
// The same from a file of properties, either "name=value" lines or the "[name]: [value]" lines the handset's
// property listing prints; the last value of a name wins.
bool support_bits_from_file(const std::string &path, uint32_t *support_bits, std::string *error);

// The decoded record as a table for people. `not_run` names tests, by bit, that the record shows as run but
// that the caller knows were not run (with why they are marked): they are listed apart, not counted as passed
// or failed.
std::string format_record(const DecodedRecord &record, const std::map<int, std::string> &not_run = {});

// The command name and description of a test bit, or null for bits that hold no test.
const char *test_name(int bit);
const char *test_description(int bit);

} // namespace record_reader
