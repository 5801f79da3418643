// station probe: the test station's side of the link, for poking a handset agent by hand or from scripts
// (also what `station` does when its first argument is an option, as it always did).
//
//   station --port /dev/ttyUSB0 0x0D 0x01
//   station --pty /tmp/handset/dev/ttyS1 --boot-timeout 20000 0xFF 0x0D
//
// It waits for the boot frame, answers it, sends the enable frame, runs each test sub cmd given and prints
// every frame it sends and receives with its time. Each test frame goes once the previous test has given its
// final reply; a frame that gets no reply is left to the agent for --gap MS first (the agent reads one frame
// per read). Exit status: 0 when every test gave a final frame, 1 when one did not (or no boot frame came), 2
// for bad usage.
#include "probe_command.h"

#include "serial_port.h"
#include "station_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(FILE *to = stderr) {
    std::fprintf(
        to,
        "usage: station [probe] (--port PATH | --pty LINK) [options] [SUBCMD ...]\n"
        "  --port PATH         serial device (or pty slave) the agent's port is wired to\n"
        "  --pty LINK          make a pty and link its slave at LINK (an agent on this machine)\n"
        "  --boot-timeout MS   how long to wait for the boot frame (default 15000; 0: do not wait)\n"
        "  --no-answer         do not answer the boot frame (it keeps repeating every 5 s)\n"
        "  --no-enable         do not send the enable frame (test frames are then ignored)\n"
        "  --main HEX          main cmd of the test frames (default 0x46)\n"
        "  --timeout MS        how long one test may take to give its final frame (default 20000)\n"
        "  --raw HEX           send these bytes as they are (may repeat; in order with SUBCMDs)\n"
        "  --listen MS         after the last test, print whatever arrives for MS\n"
        "  --gap MS            how long a frame that gets no reply (answer, enable, raw) is left to the\n"
        "                      agent before the next frame (default %d); a test frame follows the\n"
        "                      previous test's final reply\n"
        "  SUBCMD              a test's sub cmd in hexadecimal (0x0D or 0d)\n",
        station::Link::kDefaultSendGapMs);
}

// What an option's value must be, for the message about a wrong one; null for options without a value and
// for words that are not options.
const char *value_of_option(const std::string &option) {
    // An option that takes a value in probe_main() has to be listed here as well, or a wrong value
    // for it would be reported as an unknown option. The range shown repeats the limit in
    // parse_ms().
    if (option == "--boot-timeout" || option == "--timeout" || option == "--listen" || option == "--gap")
        return "milliseconds (0 to 3600000)";
    if (option == "--main")
        return "a hexadecimal byte (00 to FF)";
    if (option == "--raw")
        return "hexadecimal bytes without separators (for example 7E00)";
    if (option == "--port" || option == "--pty")
        return "a path";
    return nullptr;
}

// strtoul takes base 16 digits with or without 0x, so "0x0D" and "0d" both give 13. Text without
// digits, trailing characters and values above FF are refused, and *out is then left alone.
bool parse_hex_byte(const char *text, uint8_t *out) {
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || v > 0xFF)
        return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

// Takes the digits two at a time: "7E00" gives 7E, 00. An odd count is refused, and so is a
// leading 0x, because the pair "0x" leaves its x unread. Bytes before a bad pair have already been
// appended when this returns false.
bool parse_hex_bytes(const char *text, station::Bytes *out) {
    size_t n = std::strlen(text);
    if (n == 0 || n % 2 != 0)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        uint8_t b;
        if (!parse_hex_byte(pair, &b))
            return false;
        out->push_back(b);
    }
    return true;
}

// A number too large for long comes back from strtol as LONG_MAX and fails the upper limit, so no
// overflow reaches the cast. On failure *out keeps its earlier value.
bool parse_ms(const char *text, int *out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 3600000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// One thing to send, kept in command-line order: bytes when raw is set, otherwise the test frame
// for sub.
struct Step {
    bool raw;
    uint8_t sub;
    station::Bytes bytes;
};

// The time is read here and not at the send, so a call belongs right next to the send it reports.
void print_sent(const station::Link &link, const char *what, const station::Bytes &bytes) {
    std::printf("%8.3fs  -> %s  %s\n", link.elapsed_s(), what, station::to_hex(bytes).c_str());
}

} // namespace

// Reads the whole command line before opening the port, so a bad word, even the last one, ends the
// probe with nothing sent. Then come the boot frame, the answer, the enable frame, the steps and
// the listening time, in that order.
int probe_main(int argc, char **argv) {
    std::string port, pty;
    int boot_timeout = 15000, timeout = 20000, listen_ms = 0, gap_ms = station::Link::kDefaultSendGapMs;
    bool answer = true, enable = true;
    uint8_t main_cmd = station::kMainTest;
    std::vector<Step> steps;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next word whatever it looks like and moves i onto it. With no word left i
        // stays put, which is how the error message below tells a missing value from a wrong one.
        auto value = [&](const char **out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        bool ok = true;
        // The comma expression stores the path and yields true; a repeated option overwrites the
        // earlier value.
        if (a == "--port")
            ok = value(&v) && (port = v, true);
        else if (a == "--pty")
            ok = value(&v) && (pty = v, true);
        else if (a == "--boot-timeout")
            ok = value(&v) && parse_ms(v, &boot_timeout);
        else if (a == "--timeout")
            ok = value(&v) && parse_ms(v, &timeout);
        else if (a == "--listen")
            ok = value(&v) && parse_ms(v, &listen_ms);
        else if (a == "--gap")
            ok = value(&v) && parse_ms(v, &gap_ms);
        else if (a == "--no-answer")
            answer = false;
        else if (a == "--no-enable")
            enable = false;
        else if (a == "--main")
            ok = value(&v) && parse_hex_byte(v, &main_cmd);
        else if (a == "--raw") {
            Step s{true, 0, {}};
            ok = value(&v) && parse_hex_bytes(v, &s.bytes);
            steps.push_back(s);
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            Step s{false, 0, {}};
            // Words starting with -- are kept from the hex parser and end as unknown options.
            ok = a.rfind("--", 0) != 0 && parse_hex_byte(argv[i], &s.sub);
            steps.push_back(s);
        }
        if (!ok) {
            const char *wanted = value_of_option(a);
            if (wanted != nullptr && argv[i] == a)
                std::fprintf(stderr, "station: %s needs %s\n", a.c_str(), wanted);
            else if (wanted != nullptr)
                std::fprintf(stderr, "station: %s takes %s, not '%s'\n", a.c_str(), wanted, argv[i]);
            else if (a.rfind("--", 0) == 0)
                std::fprintf(stderr, "station: unknown option '%s'\n", a.c_str());
            else
                std::fprintf(stderr, "station: '%s' is not a sub cmd (a hexadecimal byte, 00 to FF)\n",
                             a.c_str());
            usage();
            return 2;
        }
    }
    // Equal means both missing or both given; exactly one is wanted.
    if (port.empty() == pty.empty()) {
        std::fprintf(stderr, "station: give either --port PATH or --pty LINK\n");
        usage();
        return 2;
    }

    std::string error;
    station::Link::OpenFailure failure = station::Link::OpenFailure::kNone;
#ifdef _WIN32
    if (!pty.empty()) {
        std::fprintf(stderr, "station: --pty: there are no ptys on Windows; give --port COMn\n");
        return 2;
    }
    auto link = station::open_serial_port(port, station::PortOptions(), &error, &failure);
#else
    auto link = pty.empty() ? station::open_serial_port(port, station::PortOptions(), &error, &failure)
                            : station::Link::create_pty(pty, &error, &failure);
#endif
    if (!link) {
        std::fprintf(stderr, "station: %s %s\n", pty.empty() ? "--port:" : "--pty:", error.c_str());
        // A port that is refused outright counts as bad usage; other failures to open give 1.
        return failure == station::Link::OpenFailure::kRefused ? 2 : 1;
    }
    link->set_send_gap_ms(gap_ms);
    if (!pty.empty())
        std::printf("station: pty %s linked at %s\n", link->slave_path().c_str(), pty.c_str());
    // Into a pipe or file stdout is usually buffered, so without this a script might not see the
    // pty's path while the probe waits for the boot frame.
    std::fflush(stdout);

    int status = 0;
    // A time-out of 0 skips the wait, but the answer and enable frames still go out unless their
    // options turn them off.
    if (boot_timeout > 0) {
        auto boot = link->wait_for(station::kMainControl, station::kSubBoot, boot_timeout);
        if (!boot) {
            std::printf("station: no boot frame within %d ms\n", boot_timeout);
            return 1;
        }
        std::printf("%s\n", station::describe(*boot).c_str());
    }
    if (answer) {
        station::Bytes f = station::encode_frame(station::kMainControl, station::kSubAnswer);
        link->send(f);
        print_sent(*link, "answer", f);
    }
    if (enable) {
        station::Bytes f = station::encode_frame(station::kMainControl, station::kSubEnable);
        link->send(f);
        print_sent(*link, "enable", f);
    }
    std::fflush(stdout);

    for (const Step &s : steps) {
        // Raw bytes are sent without awaiting a final frame, so they have no say in the exit
        // status.
        if (s.raw) {
            link->send(s.bytes);
            print_sent(*link, "raw", s.bytes);
            continue;
        }
        char what[32];
        std::snprintf(what, sizeof(what), "test 0x%02X", s.sub);
        // run_test() comes back only with the test's outcome, so the sent line is printed ahead of
        // it, from a frame encoded just for this.
        print_sent(*link, what, station::encode_frame(main_cmd, s.sub));
        station::TestRun run = link->run_test(s.sub, timeout, main_cmd);
        for (const auto &f : run.frames)
            std::printf("%s\n", station::describe(f).c_str());
        if (!run.finished) {
            std::printf("%8.3fs  !! test 0x%02X gave no final frame within %d ms\n", link->elapsed_s(), s.sub,
                        timeout);
            // Remembered rather than returned: the steps after this one still run.
            status = 1;
        }
        std::fflush(stdout);
    }
    if (listen_ms > 0) {
        double until = link->elapsed_s() + listen_ms / 1000.0;
        while (link->elapsed_s() < until) {
            // Waits for what is left of the listening time, plus 1 ms because the cast drops the
            // fraction: with 0.0004 s to go the wait is 1 ms instead of 0.
            auto f = link->next_frame(static_cast<int>((until - link->elapsed_s()) * 1000) + 1);
            if (f)
                std::printf("%s\n", station::describe(*f).c_str());
            std::fflush(stdout);
        }
    }
    return status;
}
