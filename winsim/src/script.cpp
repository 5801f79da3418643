#include "script.h"

#include "serial_ioctls.h"

#include <algorithm>
#include <limits>

namespace winsim {

namespace {

// Bounds that keep a typo from asking for gigabytes or hours.
constexpr uint32_t kMaxTransfer = 16u * 1024 * 1024;
constexpr uint32_t kMaxMilliseconds = 3600u * 1000;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The line without its comment: a '#' at the start of a word ends it.
std::string_view strip_comment(std::string_view line) {
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
            line = line.substr(0, i);
            break;
        }
    }
    while (!line.empty() && is_blank(line.back())) {
        line.remove_suffix(1);
    }
    size_t start = 0;
    while (start < line.size() && is_blank(line[start])) {
        start++;
    }
    return line.substr(start);
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) {
            i++;
        }
        size_t start = i;
        while (i < text.size() && !is_blank(text[i])) {
            i++;
        }
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

// What follows the first word and the blanks after it.
std::string_view rest_after_first_word(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !is_blank(text[i])) {
        i++;
    }
    while (i < text.size() && is_blank(text[i])) {
        i++;
    }
    return text.substr(i);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// "0x1F" or "1F" (digits only, at most `digits` of them).
std::optional<uint32_t> parse_hex_number(std::string_view text, size_t digits) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > digits) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return value;
}

// A 32-bit number as decimal or 0x-hexadecimal, for hardware-key values.
std::optional<uint32_t> parse_registry_number(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return parse_hex_number(text, 8);
    }
    return parse_decimal(text, std::numeric_limits<uint32_t>::max());
}

struct LineParser {
    int line_number;
    std::string_view body; // without comment
    std::vector<std::string_view> words;
    ParseError *error;

    bool fail(std::string reason) {
        if (error != nullptr) {
            error->line = line_number;
            error->source = std::string(body);
            error->reason = std::move(reason);
        }
        return false;
    }

    bool want_words(size_t min, size_t max, const char *usage) {
        if (words.size() < min || words.size() > max) {
            return fail(std::string("expected: ") + usage);
        }
        return true;
    }

    bool number(std::string_view word, uint32_t max, const char *what, uint32_t *out) {
        auto value = parse_decimal(word, max);
        if (!value) {
            return fail(std::string(what) + " must be a decimal number up to " + std::to_string(max) +
                        ", not '" + std::string(word) + "'");
        }
        *out = *value;
        return true;
    }

    bool hex(std::string_view word, const char *what, std::vector<uint8_t> *out) {
        auto bytes = parse_hex_bytes(word);
        if (!bytes) {
            return fail(std::string(what) + " must be bytes in hexadecimal without separators, not '" +
                        std::string(word) + "'");
        }
        *out = std::move(*bytes);
        return true;
    }

    bool parse(Step *step);
    bool parse_plug(Step *step);
    bool parse_ioctl(Step *step);
    bool parse_power(Step *step);
    bool parse_device(Step *step);
};

bool LineParser::parse_plug(Step *step) {
    if (words.size() < 3) {
        return fail("expected: plug DEV DEVICE [port=NAME] [class=NAME] [vid=HEX] [pid=HEX] [fault=KIND] "
                    "[KEY=VALUE ...]");
    }
    step->device = std::string(words[1]);
    step->kind = std::string(words[2]);
    std::vector<std::string> seen;
    for (size_t i = 3; i < words.size(); i++) {
        std::string_view word = words[i];
        size_t eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return fail("plug options are KEY=VALUE, not '" + std::string(word) + "'");
        }
        std::string key(word.substr(0, eq));
        std::string_view value = word.substr(eq + 1);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            return fail("'" + key + "' is given twice");
        }
        seen.push_back(key);
        if (key == "port") {
            // An empty name writes no PortName value at all.
            step->port = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
        } else if (key == "class") {
            step->class_name = std::string(value);
        } else if (key == "fault") {
            const auto &kinds = fault_names();
            if (std::find(kinds.begin(), kinds.end(), value) == kinds.end()) {
                return fail("unknown fault '" + std::string(value) + "'");
            }
            step->plug_fault = std::string(value);
        } else if (key == "vid" || key == "pid") {
            auto id = parse_hex_number(value, 4);
            if (!id) {
                return fail(key + " must be a 16-bit hexadecimal number, not '" + std::string(value) + "'");
            }
            (key == "vid" ? step->vendor_id : step->product_id) = static_cast<uint16_t>(*id);
        } else {
            HardwareValue hw;
            hw.name = key;
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                hw.text = std::string(value.substr(1, value.size() - 2)); // quoted: always a string
            } else if (auto n = parse_registry_number(value)) {
                hw.is_number = true;
                hw.number = *n;
            } else {
                hw.text = std::string(value);
            }
            step->values.push_back(std::move(hw));
        }
    }
    return true;
}

bool LineParser::parse_ioctl(Step *step) {
    if (words.size() < 2) {
        return fail("expected: ioctl NAME [in=HEX] [out=N] [ms=MS]");
    }
    step->name = std::string(words[1]);
    if (auto code = serial_ioctl_code(words[1])) {
        step->code = *code;
    } else if (words[1].size() > 2 && words[1][0] == '0' && (words[1][1] == 'x' || words[1][1] == 'X')) {
        // A raw control code, for codes that are not serial ones.
        auto raw = parse_hex_number(words[1], 8);
        if (!raw) {
            return fail("'" + std::string(words[1]) + "' is not a 32-bit control code");
        }
        step->code = *raw;
    } else {
        return fail("unknown serial control code '" + std::string(words[1]) + "'");
    }
    bool have_in = false;
    bool have_out = false;
    bool have_ms = false;
    for (size_t i = 2; i < words.size(); i++) {
        std::string_view word = words[i];
        if (word.substr(0, 3) == "in=" && !have_in) {
            have_in = true;
            if (!hex(word.substr(3), "in=", &step->bytes)) {
                return false;
            }
        } else if (word.substr(0, 4) == "out=" && !have_out) {
            have_out = true;
            if (!number(word.substr(4), 65536, "out=", &step->count)) {
                return false;
            }
        } else if (word.substr(0, 3) == "ms=" && !have_ms) {
            // Give up after this many milliseconds and cancel, as `read N MS` does.
            have_ms = true;
            uint32_t ms = 0;
            if (!number(word.substr(3), kMaxMilliseconds, "ms=", &ms)) {
                return false;
            }
            step->ms = ms;
        } else {
            return fail("ioctl takes in=HEX, out=N and ms=MS once each, not '" + std::string(word) + "'");
        }
    }
    return true;
}

bool LineParser::parse_power(Step *step) {
    if (!want_words(3, 3, "power DEV D0..D3 or power DEV S0..S5")) {
        return false;
    }
    step->device = std::string(words[1]);
    std::string_view state = words[2];
    if (state.size() == 2 && state[0] == 'D' && state[1] >= '0' && state[1] <= '3') {
        step->power_state = state[1] - '0';
        step->system_state = false;
        return true;
    }
    if (state.size() == 2 && state[0] == 'S' && state[1] >= '0' && state[1] <= '5') {
        step->power_state = state[1] - '0';
        step->system_state = true;
        return true;
    }
    return fail("power state must be D0-D3 or S0-S5, not '" + std::string(state) + "'");
}

bool LineParser::parse_device(Step *step) {
    if (words.size() < 3) {
        return fail("expected: device DEV send HEX | zlp | received | controls [class] | fault KIND");
    }
    step->device = std::string(words[1]);
    std::string_view action = words[2];
    if (action == "send") {
        step->op = Op::DeviceSend;
        if (!want_words(4, 4, "device DEV send HEX")) {
            return false;
        }
        return hex(words[3], "the data", &step->bytes);
    }
    if (action == "zlp") {
        step->op = Op::DeviceZlp;
        return want_words(3, 3, "device DEV zlp");
    }
    if (action == "received") {
        step->op = Op::DeviceReceived;
        return want_words(3, 3, "device DEV received");
    }
    if (action == "controls") {
        step->op = Op::DeviceControls;
        if (!want_words(3, 4, "device DEV controls [class]")) {
            return false;
        }
        if (words.size() == 4) {
            if (words[3] != "class") {
                return fail("device DEV controls takes only 'class', not '" + std::string(words[3]) + "'");
            }
            step->class_requests_only = true;
        }
        return true;
    }
    if (action == "fault") {
        step->op = Op::DeviceFault;
        if (!want_words(4, 4, "device DEV fault KIND")) {
            return false;
        }
        const auto &kinds = fault_names();
        if (std::find(kinds.begin(), kinds.end(), words[3]) == kinds.end()) {
            return fail("unknown fault '" + std::string(words[3]) + "'");
        }
        step->name = std::string(words[3]);
        return true;
    }
    return fail("unknown device action '" + std::string(action) + "'");
}

struct MinorName {
    const char *name;
    PnpMinor minor;
};

const MinorName kMinors[] = {
    {"start", PnpMinor::Start},
    {"query-remove", PnpMinor::QueryRemove},
    {"remove", PnpMinor::Remove},
    {"cancel-remove", PnpMinor::CancelRemove},
    {"query-stop", PnpMinor::QueryStop},
    {"stop", PnpMinor::Stop},
    {"cancel-stop", PnpMinor::CancelStop},
    {"surprise-removal", PnpMinor::SurpriseRemoval},
    {"query-capabilities", PnpMinor::QueryCapabilities},
};

bool LineParser::parse(Step *step) {
    std::string_view verb = words[0];
    if ((verb == "read" || verb == "write" || verb == "writehex" || verb == "ioctl") && words.size() > 1 &&
        words.back() == "&") {
        step->overlapped = true;
        words.pop_back();
        body = body.substr(0, body.size() - 1);
        while (!body.empty() && is_blank(body.back())) {
            body.remove_suffix(1);
        }
    }
    if (verb == "wait") {
        step->op = Op::Wait;
        if (!want_words(1, 2, "wait [MS]")) {
            return false;
        }
        if (words.size() == 2) {
            uint32_t ms = 0;
            if (!number(words[1], kMaxMilliseconds, "MS", &ms)) {
                return false;
            }
            step->ms = ms;
        }
        return true;
    }
    if (verb == "trace") {
        step->op = Op::Trace;
        if (!want_words(2, 2, "trace on | string | off")) {
            return false;
        }
        if (words[1] == "on") {
            step->trace = TraceMode::On;
        } else if (words[1] == "string") {
            step->trace = TraceMode::String;
        } else if (words[1] == "off") {
            step->trace = TraceMode::Off;
        } else {
            return fail("trace takes on, string or off, not '" + std::string(words[1]) + "'");
        }
        return true;
    }
    if (verb == "load") {
        step->op = Op::Load;
        if (!want_words(2, 2, "load brevicom | tallicom")) {
            return false;
        }
        const auto &drivers = driver_names();
        if (std::find(drivers.begin(), drivers.end(), words[1]) == drivers.end()) {
            return fail("unknown driver '" + std::string(words[1]) + "'");
        }
        step->name = std::string(words[1]);
        return true;
    }
    if (verb == "plug") {
        step->op = Op::Plug;
        return parse_plug(step);
    }
    if (verb == "open") {
        step->op = Op::Open;
        if (!want_words(2, 2, "open NAME")) {
            return false;
        }
        step->name = std::string(words[1]);
        return true;
    }
    if (verb == "close" || verb == "flush" || verb == "devmap" || verb == "tracefile" || verb == "pool" ||
        verb == "unload") {
        step->op = verb == "close"    ? Op::Close
                   : verb == "flush"  ? Op::Flush
                   : verb == "devmap" ? Op::Devmap
                   : verb == "pool"   ? Op::Pool
                   : verb == "unload" ? Op::Unload
                                      : Op::Tracefile;
        if (words.size() != 1) {
            return fail(std::string(verb) + " takes no arguments");
        }
        return true;
    }
    if (verb == "write") {
        step->op = Op::Write;
        std::string_view text = rest_after_first_word(body);
        step->bytes.assign(text.begin(), text.end());
        return true;
    }
    if (verb == "writehex") {
        step->op = Op::Write;
        if (!want_words(1, 2, "writehex HEX")) {
            return false;
        }
        return words.size() == 1 || hex(words[1], "the data", &step->bytes);
    }
    if (verb == "read") {
        step->op = Op::Read;
        if (!want_words(2, 3, "read N [MS]")) {
            return false;
        }
        if (!number(words[1], kMaxTransfer, "N", &step->count)) {
            return false;
        }
        if (words.size() == 3) {
            uint32_t ms = 0;
            if (!number(words[2], kMaxMilliseconds, "MS", &ms)) {
                return false;
            }
            step->ms = ms;
        }
        return true;
    }
    if (verb == "queryinfo" || verb == "setinfo") {
        bool query = verb == "queryinfo";
        step->op = query ? Op::QueryInfo : Op::SetInfo;
        if (!want_words(query ? 3 : 2, 3, query ? "queryinfo CLASS N" : "setinfo CLASS [HEX]")) {
            return false;
        }
        auto info_class = file_information_class(words[1]);
        if (!info_class) {
            return fail("unknown file-information class '" + std::string(words[1]) + "'");
        }
        step->name = std::string(words[1]);
        step->code = *info_class;
        if (query) {
            return number(words[2], 65536, "N", &step->count);
        }
        return words.size() == 2 || hex(words[2], "the data", &step->bytes);
    }
    if (verb == "ioctl") {
        step->op = Op::Ioctl;
        return parse_ioctl(step);
    }
    if (verb == "pnp") {
        step->op = Op::Pnp;
        if (!want_words(3, 3, "pnp DEV MINOR")) {
            return false;
        }
        step->device = std::string(words[1]);
        for (const MinorName &m : kMinors) {
            if (words[2] == m.name) {
                step->minor = m.minor;
                return true;
            }
        }
        return fail("unknown Plug and Play request '" + std::string(words[2]) + "'");
    }
    if (verb == "power") {
        step->op = Op::Power;
        return parse_power(step);
    }
    if (verb == "system") {
        step->op = Op::System;
        if (!want_words(2, 2, "system S0..S5")) {
            return false;
        }
        std::string_view state = words[1];
        if (state.size() != 2 || state[0] != 'S' || state[1] < '0' || state[1] > '5') {
            return fail("system state must be S0-S5, not '" + std::string(state) + "'");
        }
        step->power_state = state[1] - '0';
        step->system_state = true;
        return true;
    }
    if (verb == "interfaces") {
        step->op = Op::Interfaces;
        if (!want_words(2, 2, "interfaces DEV")) {
            return false;
        }
        step->device = std::string(words[1]);
        return true;
    }
    if (verb == "unplug") {
        step->op = Op::Unplug;
        if (!want_words(2, 2, "unplug DEV")) {
            return false;
        }
        step->device = std::string(words[1]);
        return true;
    }
    if (verb == "device") {
        return parse_device(step);
    }
    if (verb == "sleep") {
        step->op = Op::Sleep;
        if (!want_words(2, 2, "sleep MS")) {
            return false;
        }
        return number(words[1], kMaxMilliseconds, "MS", &step->count);
    }
    if (verb == "link") {
        step->op = Op::Link;
        if (!want_words(2, 2, "link NAME")) {
            return false;
        }
        step->name = std::string(words[1]);
        return true;
    }
    return fail("unknown operation '" + std::string(verb) + "'");
}

} // namespace

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

std::optional<uint32_t> file_information_class(std::string_view name) {
    struct Named {
        const char *name;
        uint32_t value;
    };
    static const Named names[] = {
        {"basic", 4}, {"standard", 5}, {"position", 14}, {"allocation", 19}, {"eof", 20},
    };
    for (const Named &n : names) {
        if (name == n.name) {
            return n.value;
        }
    }
    auto number = parse_decimal(name, 255);
    if (number && *number != 0) {
        return number;
    }
    return std::nullopt;
}

const std::vector<std::string> &driver_names() {
    static const std::vector<std::string> names = {"brevicom", "tallicom"};
    return names;
}

const std::vector<std::string> &fault_names() {
    static const std::vector<std::string> names = {"stall-in",      "stall-out",    "fail-in", "fail-out",
                                                   "hang-in",       "hang-out",     "hold-in", "slow",
                                                   "control-stall", "control-hang", "clear"};
    return names;
}

std::optional<Step> parse_line(int line_number, std::string_view line, ParseError *error) {
    std::string_view body = strip_comment(line);
    if (body.empty()) {
        return std::nullopt;
    }
    LineParser parser{line_number, body, split_words(body), error};
    Step step;
    step.line = line_number;
    step.source = std::string(body);
    if (!parser.parse(&step)) {
        return std::nullopt;
    }
    if (step.overlapped && step.ms) {
        parser.fail("an overlapped request has no time-out of its own; give it to `wait MS`");
        return std::nullopt;
    }
    if (error != nullptr) {
        error->line = 0;
    }
    return step;
}

Script parse_script(std::string_view text) {
    Script script;
    int number = 0;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        number++;
        if (line.find('\0') != std::string_view::npos) {
            script.errors.push_back({number, std::string(), "the line holds a NUL byte"});
        } else {
            ParseError error;
            if (auto step = parse_line(number, line, &error)) {
                script.steps.push_back(std::move(*step));
            } else if (error.line != 0) {
                script.errors.push_back(std::move(error));
            }
        }
        if (end == text.size()) {
            break;
        }
        pos = end + 1;
    }
    return script;
}

const char *op_name(const Step &step) {
    switch (step.op) {
    case Op::Trace:
        return "trace";
    case Op::Load:
        return "load";
    case Op::Plug:
        return "plug";
    case Op::Open:
        return "open";
    case Op::Close:
        return "close";
    case Op::Write:
        return "write";
    case Op::Read:
        return "read";
    case Op::Ioctl:
        return "ioctl";
    case Op::Flush:
        return "flush";
    case Op::QueryInfo:
        return "queryinfo";
    case Op::SetInfo:
        return "setinfo";
    case Op::Pnp:
        return "pnp";
    case Op::Power:
        return "power";
    case Op::System:
        return "system";
    case Op::Unplug:
        return "unplug";
    case Op::DeviceSend:
        return "send";
    case Op::DeviceZlp:
        return "zlp";
    case Op::DeviceReceived:
        return "received";
    case Op::DeviceControls:
        return "controls";
    case Op::DeviceFault:
        return "fault";
    case Op::Sleep:
        return "sleep";
    case Op::Link:
        return "link";
    case Op::Devmap:
        return "devmap";
    case Op::Tracefile:
        return "tracefile";
    case Op::Pool:
        return "pool";
    case Op::Unload:
        return "unload";
    case Op::Wait:
        return "wait";
    case Op::Interfaces:
        return "interfaces";
    }
    return "?";
}

const char *pnp_minor_name(PnpMinor minor) {
    for (const MinorName &m : kMinors) {
        if (m.minor == minor) {
            return m.name;
        }
    }
    return "?";
}

} // namespace winsim
