#include "record_reader.h"

#include "record_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace record_reader {

namespace {

using namespace record_layout;

struct TestInfo {
    const char *name;
    const char *what;
};

// The agent's commands by sub cmd; null where a bit holds no test.
const TestInfo kTests[kHighestTestBit + 1] = {
    {"version_info", "software version and serial number"},
    {"backlight_cmd", "display backlight"},
    {"phone_loopback_cmd", "microphone to earpiece loopback"},
    {"headset_loopback_cmd", "headset microphone loopback"},
    {"eeprom_cmd", "touch panel EEPROM self-test"},
    {"keypress_cmd", "keys and power key"},
    {"vibrator_cmd", "vibrator pulse"},
    {"receive_cmd", "tone on the earpiece"},
    {"lcd_cmd", "display test pattern"},
    {"ring_cmd", "tone on the loudspeaker"},
    {"headset_cmd", "headset plug in and out"},
    {"rtc_cmd", "real-time clock"},
    {"memorycard_cmd", "memory card"},
    {nullptr, nullptr},
    {"bluetooth_cmd", "Bluetooth controller"},
    {"fm_cmd", "FM radio chip"},
    {"camera_cmd", "camera 0"},
    {"camera_cmd", "camera 1"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {"cft_cmd", "RF calibration records"},
    {"gsensor_cmd", "accelerometer"},
    {"sensor_switch_cmd", "sensor device control"},
    {"psensor_cmd", "proximity and light sensors"},
    {"charge_cmd", "charger and battery temperature"},
    {"wifi_cmd", "Wi-Fi scan"},
    {"sim_cmd", "both SIM slots"},
    {"keybl_cmd", "keyboard backlight"},
};

TestState state_of(const uint8_t *r, int bit) {
    if (map_bit(r, kTestedMapStart, bit))
        return TestState::not_tested;
    return map_bit(r, kFailMapStart, bit) ? TestState::failed : TestState::passed;
}

const char *state_text(TestState s) {
    switch (s) {
    case TestState::passed:
        return "passed";
    case TestState::failed:
        return "failed";
    case TestState::not_tested:
        break;
    }
    return "not tested";
}

std::string excluded_by(uint32_t support, int bit, const std::map<int, std::string> &names) {
    if ((support & (1u << bit)) != 0)
        return std::string();
    auto it = names.find(bit);
    return it != names.end() ? it->second : std::string("support set");
}

// Opens `path` for reading if it is a regular file or (with `block_devices`) a block device, the only things
// a record or a partition copy can be: a FIFO or a terminal would block, a character device like /dev/zero
// has no size, a folder no bytes. The size goes to `size`.
int open_input(const std::string &path, bool block_devices, long long *size, std::string *error) {
    // Without waiting: opening a FIFO that has no writer would block until one came.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<long long>(st.st_size);
        return fd;
    }
    if (block_devices && S_ISBLK(st.st_mode)) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= 0) {
            *size = static_cast<long long>(end);
            return fd;
        }
        *error = "cannot read " + path + ": " + std::strerror(errno);
    } else {
        *error = path + " is " +
                 (S_ISDIR(st.st_mode)    ? "a directory"
                  : S_ISFIFO(st.st_mode) ? "a FIFO"
                  : S_ISCHR(st.st_mode)  ? "a character device"
                  : S_ISSOCK(st.st_mode) ? "a socket"
                                         : "not a file") +
                 (block_devices ? ", not a file or block device" : ", not a file");
    }
    ::close(fd);
    return -1;
}

bool read_file_at(const std::string &path, long long offset, size_t count, std::vector<uint8_t> *out,
                  long long *file_size, std::string *error) {
    int fd = open_input(path, true, file_size, error);
    if (fd < 0)
        return false;
    out->clear();
    if (offset + static_cast<long long>(count) > *file_size) {
        ::close(fd);
        return true; // not there: the caller decides what that means
    }
    out->resize(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, out->data() + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != count) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

std::string bit_list(const std::vector<int> &bits) {
    std::string out;
    for (int bit : bits)
        out += (out.empty() ? "" : ", ") + std::to_string(bit);
    return out;
}

// What the agent's own writes guarantee: it starts from 20 bytes of 0xFF and only ever clears or sets the
// test bits, the proximity copies, the camera pair and the verdict nibble.
std::vector<std::string> agent_record_problems(const uint8_t *r) {
    std::vector<std::string> problems;
    bool reserved_kept = true;
    for (size_t i = kReservedStart; i < kRecordSize; ++i)
        reserved_kept = reserved_kept && r[i] == 0xFF;
    if (!reserved_kept) {
        char text[96];
        std::snprintf(text, sizeof(text), "bytes 16 to 19 are %02X %02X %02X %02X; the agent keeps them FF",
                      r[16], r[17], r[18], r[19]);
        problems.push_back(text);
    }
    uint8_t verdict = verdict_nibble(r);
    bool erased = true;
    for (size_t i = 0; i < kRecordSize; ++i)
        erased = erased && r[i] == 0xFF;
    if (verdict != kVerdictAllPassed && verdict != kVerdictNotAllPassed && !(verdict == 0xF && erased)) {
        char text[128];
        std::snprintf(text, sizeof(text),
                      verdict == 0xF
                          ? "no verdict (0xF) although tests are marked; every update stores 0x9 or 0x7"
                          : "verdict nibble 0x%X; the agent stores 0x9 or 0x7 (0xF only before its "
                            "first update)",
                      verdict);
        problems.push_back(text);
    }
    auto written = [](int bit, bool fail_map) {
        if (bit <= kHighestTestBit)
            return (kNeverStoredBits & (1u << bit)) == 0;
        if (bit <= 31)
            return fail_map; // the verdict nibble
        return bit == kProximityCopyBitA || bit == kProximityCopyBitB || bit == kCameraPairBit;
    };
    std::vector<int> fail_cleared, tested_cleared, passed_untested;
    for (int bit = 0; bit < 64; ++bit) {
        bool fail = map_bit(r, kFailMapStart, bit), tested_set = map_bit(r, kTestedMapStart, bit);
        if (!fail && !written(bit, true))
            fail_cleared.push_back(bit);
        if (!tested_set && !written(bit, false))
            tested_cleared.push_back(bit);
        if (!fail && tested_set && written(bit, false))
            passed_untested.push_back(bit);
    }
    if (!fail_cleared.empty())
        problems.push_back("fail map bits the agent never writes are cleared: " + bit_list(fail_cleared));
    if (!tested_cleared.empty())
        problems.push_back("tested map bits the agent never writes are cleared: " + bit_list(tested_cleared));
    if (!passed_untested.empty())
        problems.push_back("marked passed but never tested: bits " + bit_list(passed_untested));
    for (size_t map : {kFailMapStart, kTestedMapStart}) {
        if (map_bit(r, map, kProximityCopyBitA) != map_bit(r, map, kProximityCopyBitB)) {
            problems.push_back(
                std::string("the two copies of the proximity result (bits 33 and 34) differ in the ") +
                (map == kFailMapStart ? "fail" : "tested") + " map");
        }
    }
    if (!map_bit(r, kTestedMapStart, kCameraPairBit) &&
        (map_bit(r, kTestedMapStart, kCamera0Test) || map_bit(r, kTestedMapStart, kCamera1Test)))
        problems.push_back("the camera pair (bit 39) is tested but not both cameras (bits 16 and 17)");
    if (!map_bit(r, kTestedMapStart, kProximityCopyBitA) && map_bit(r, kTestedMapStart, kProximityTest))
        problems.push_back(
            "the proximity copy (bits 33 and 34) is tested but not the proximity test (bit 23)");
    return problems;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

const char *test_name(int bit) {
    return bit >= 0 && bit <= kHighestTestBit ? kTests[bit].name : nullptr;
}
const char *test_description(int bit) {
    return bit >= 0 && bit <= kHighestTestBit ? kTests[bit].what : nullptr;
}

uint32_t support_bits_from(const std::function<std::string(const char *name)> &lookup) {
    uint32_t support = kSupportAll;
    for (const SupportProperty &p : kSupportProperties) {
        if (lookup(p.name) == "false")
            support &= ~(1u << p.bit);
    }
    return support;
}

bool support_bits_from_file(const std::string &path, uint32_t *support_bits, std::string *error) {
    long long size = 0;
    int fd = open_input(path, false, &size, error);
    if (fd < 0)
        return false;
    // A property listing is a few kilobytes of text; anything else is not one, and taking it silently would
    // count every test towards the verdict.
    constexpr long long kMaxListing = 1 << 20;
    if (size > kMaxListing) {
        *error = path + " holds " + std::to_string(size) + " bytes, more than a property listing (at most " +
                 std::to_string(kMaxListing) + ")";
        ::close(fd);
        return false;
    }
    std::string text(static_cast<size_t>(size), '\0');
    ssize_t got = size > 0 ? ::pread(fd, text.data(), text.size(), 0) : 0;
    ::close(fd);
    if (got != static_cast<ssize_t>(size)) {
        *error = "cannot read " + path;
        return false;
    }
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
            *error = path + " is not a property listing (it holds binary bytes; give name=value lines or the "
                            "[name]: [value] listing of getprop)";
            return false;
        }
    }
    std::istringstream in(text);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::string name, value;
        if (line[0] == '[') { // [name]: [value]
            size_t close = line.find("]:");
            size_t open = line.find('[', close == std::string::npos ? 0 : close);
            size_t end = line.rfind(']');
            if (close == std::string::npos || open == std::string::npos || end <= open)
                continue;
            name = line.substr(1, close - 1);
            value = line.substr(open + 1, end - open - 1);
        } else {
            size_t eq = line.find('=');
            if (eq == std::string::npos || eq == 0)
                continue;
            name = trim(line.substr(0, eq));
            value = line.substr(eq + 1);
        }
        values[name] = value;
    }
    *support_bits = support_bits_from([&](const char *name) {
        auto it = values.find(name);
        return it != values.end() ? it->second : std::string();
    });
    return true;
}

bool decode_record(const uint8_t *bytes, size_t count, uint32_t support_bits, DecodedRecord *out,
                   std::string *error) {
    if (bytes == nullptr || count != kRecordSize) {
        *error = "a result record is " + std::to_string(kRecordSize) + " bytes, not " + std::to_string(count);
        return false;
    }
    DecodedRecord d;
    std::memcpy(d.bytes, bytes, kRecordSize);
    d.support_bits = support_bits & kTestBitsMask;

    std::map<int, std::string> property_names;
    for (const SupportProperty &p : kSupportProperties) {
        if ((d.support_bits & (1u << p.bit)) != 0)
            continue;
        std::string &names = property_names[p.bit];
        names += (names.empty() ? "" : ", ") + std::string(p.name) + "=false";
    }

    d.recomputed_all_passed = true;
    for (int bit = 0; bit <= kHighestTestBit; ++bit) {
        if (kTests[bit].name == nullptr)
            continue;
        TestLine line{bit,
                      kTests[bit].name,
                      kTests[bit].what,
                      state_of(d.bytes, bit),
                      true,
                      excluded_by(d.support_bits, bit, property_names)};
        line.counts = line.excluded_by.empty();
        if (line.counts && map_bit(d.bytes, kFailMapStart, bit))
            d.recomputed_all_passed = false;
        switch (line.state) {
        case TestState::passed:
            ++d.passed;
            ++d.tested;
            break;
        case TestState::failed:
            ++d.failed;
            ++d.tested;
            break;
        case TestState::not_tested:
            ++d.not_tested;
            break;
        }
        d.tests.push_back(line);
    }
    d.combined.push_back(TestLine{kProximityCopyBitA, "psensor_cmd (copy)",
                                  "proximity and light, bits 33 and 34",
                                  state_of(d.bytes, kProximityCopyBitA), false, std::string()});
    d.combined.push_back(TestLine{kCameraPairBit, "camera pair", "both cameras passed",
                                  state_of(d.bytes, kCameraPairBit), false, std::string()});

    d.verdict_nibble = verdict_nibble(d.bytes);
    d.verdict_known = d.verdict_nibble == kVerdictAllPassed || d.verdict_nibble == kVerdictNotAllPassed;
    d.verdict_all_passed = d.verdict_nibble == kVerdictAllPassed;
    d.not_agent_record = agent_record_problems(d.bytes);
    *out = d;
    return true;
}

bool read_record_file(const std::string &path, uint32_t support_bits, DecodedRecord *out,
                      std::string *error) {
    std::vector<uint8_t> bytes;
    long long size = 0;
    if (!read_file_at(path, 0, kRecordSize, &bytes, &size, error))
        return false;
    if (size != static_cast<long long>(kRecordSize)) {
        *error = path + " holds " + std::to_string(size) + " bytes; a result record is " +
                 std::to_string(kRecordSize) + " (use --image for a partition copy)";
        return false;
    }
    return decode_record(bytes.data(), bytes.size(), support_bits, out, error);
}

bool read_partition_image(const std::string &path, uint32_t support_bits, DecodedRecord *out,
                          std::string *error) {
    std::vector<uint8_t> bytes;
    long long size = 0;
    if (!read_file_at(path, kRecordOffset, kRecordSize, &bytes, &size, error))
        return false;
    if (bytes.empty()) {
        *error = path + " ends at byte " + std::to_string(size) + ", before the result record at offset " +
                 std::to_string(kRecordOffset);
        return false;
    }
    if (!decode_record(bytes.data(), bytes.size(), support_bits, out, error))
        return false;
    std::vector<uint8_t> flag;
    if (!read_file_at(path, kFirstRunFlagOffset, 1, &flag, &size, error))
        return false;
    out->has_first_run_flag = !flag.empty();
    out->first_run_flag = flag.empty() ? 0 : flag[0];
    return true;
}

std::string format_record(const DecodedRecord &d, const std::map<int, std::string> &not_run) {
    std::ostringstream o;
    char buf[256];
    o << "Result record:";
    for (uint8_t b : d.bytes) {
        std::snprintf(buf, sizeof(buf), " %02X", b);
        o << buf;
    }
    o << "\n";
    if (!d.not_agent_record.empty()) {
        o << "Not a record the agent writes:\n";
        for (const std::string &why : d.not_agent_record)
            o << "  - " << why << "\n";
        std::snprintf(
            buf, sizeof(buf),
            "  (The record is the %zu bytes at offset %lld (0x%llX) of %s; a copy of the whole partition "
            "needs --image.)\n",
            kRecordSize, kRecordOffset, kRecordOffset, kPartition);
        o << buf;
    }
    if (d.has_first_run_flag) {
        std::snprintf(buf, sizeof(buf), "First-run flag: 0x%02X (%s)\n", d.first_run_flag,
                      d.first_run_flag == kFirstRunFlagSet ? "initialised" : "not initialised");
        o << buf;
    }
    if (d.verdict_known)
        std::snprintf(buf, sizeof(buf), "Verdict: 0x%X, %s\n", d.verdict_nibble,
                      d.verdict_all_passed ? "every supported test passed"
                                           : "not every supported test passed");
    else if (d.verdict_nibble == 0xF)
        std::snprintf(buf, sizeof(buf), "Verdict: 0xF, none stored (erased record)\n");
    else
        std::snprintf(buf, sizeof(buf), "Verdict: 0x%X, not a verdict the agent writes\n", d.verdict_nibble);
    o << buf;
    int excluded = 0;
    for (const TestLine &t : d.tests)
        excluded += !t.counts;
    std::snprintf(buf, sizeof(buf), "Support set: 0x%08X (%d test%s excluded from the verdict)\n",
                  d.support_bits, excluded, excluded == 1 ? "" : "s");
    o << buf;
    if (d.verdict_known && d.recomputed_all_passed != d.verdict_all_passed)
        o << "Note: under this support set the verdict would be "
          << (d.recomputed_all_passed ? "0x9 (every supported test passed)"
                                      : "0x7 (not every supported test passed)")
          << "; the handset stored it under other properties or before its last results.\n";
    o << "\n";
    std::snprintf(buf, sizeof(buf), "  %-4s  %-20s  %-36s  %-10s  %s\n", "id", "command", "tests", "result",
                  "verdict");
    o << buf;
    int passed = d.passed, failed = d.failed, marked = 0;
    std::string marked_list;
    for (const TestLine &t : d.tests) {
        std::string verdict = t.counts ? "counts" : "excluded (" + t.excluded_by + ")";
        auto note = not_run.find(t.bit);
        if (note != not_run.end() && t.state != TestState::not_tested) {
            verdict += "; not run (see below)";
            (t.state == TestState::passed ? passed : failed)--;
            ++marked;
            std::snprintf(buf, sizeof(buf), "  %s (0x%02X) as %s: %s\n", t.name, t.bit, state_text(t.state),
                          note->second.c_str());
            marked_list += buf;
        }
        std::snprintf(buf, sizeof(buf), "  0x%02X  %-20s  %-36s  %-10s  %s\n", t.bit, t.name, t.what,
                      state_text(t.state), verdict.c_str());
        o << buf;
    }
    for (const TestLine &t : d.combined) {
        std::snprintf(buf, sizeof(buf), "  b%-3d  %-20s  %-36s  %-10s  %s\n", t.bit, t.name, t.what,
                      state_text(t.state), "-");
        o << buf;
    }
    if (marked == 0) {
        std::snprintf(buf, sizeof(buf), "\nTested %d of %zu: %d passed, %d failed, %d not tested.\n",
                      d.tested, d.tests.size(), d.passed, d.failed, d.not_tested);
        o << buf;
    } else {
        std::snprintf(buf, sizeof(buf), "\nRun %d of %zu: %d passed, %d failed, %d not tested.\n",
                      d.tested - marked, d.tests.size(), passed, failed, d.not_tested);
        o << buf << "Not run, but marked in the record:\n" << marked_list;
    }
    return o.str();
}

} // namespace record_reader
