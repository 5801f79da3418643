// The station's end of the serial link to a handset agent: opens a serial device (or makes a pty for an agent
// running on this machine), sends frames and collects the agent's reply frames with their arrival times.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMainTest = 0x46;
constexpr uint8_t kMainControl = 0xFE;
constexpr uint8_t kSubBoot = 0x01;
constexpr uint8_t kSubEnable = 0x0B;
constexpr uint8_t kSubAnswer = 0xFF;
constexpr uint8_t kSubTrace = 0x1E;

struct Frame {
    uint8_t main_cmd = 0;
    uint8_t sub_cmd = 0;
    Bytes payload;
    Bytes raw;
    double time_s = 0; // seconds since the link was opened
};

Bytes encode_frame(uint8_t main_cmd, uint8_t sub_cmd, const Bytes &payload = {});
// The result code at the start of a reply payload, if it has one.
std::optional<uint32_t> result_code(const Frame &frame);
const char *result_code_name(uint32_t code); // "AUTOTEST_RET_OK", ... or "unknown"
bool is_final_code(uint32_t code);           // every code except the two intermediate steps
std::string to_hex(const Bytes &bytes, const char *separator = " ");
// One line for people: time, main/sub, code name, payload as text and hex.
std::string describe(const Frame &frame);

// What one test command produced.
struct TestRun {
    uint8_t sub_cmd = 0;
    std::vector<Frame> frames; // replies with the test's sub cmd, and trace frames, in arrival order
    bool finished = false;     // a frame with a final code arrived
    std::optional<uint32_t> final_code;
};

// A port that is not a file descriptor of this process (a COM port of a driver running on the kernel
// stand-in): the link writes whole blocks to it and reads what has arrived.
class Channel {
  public:
    virtual ~Channel() = default;
    // False when the port refused the bytes (the device is gone, the write timed out).
    virtual bool write(const uint8_t *data, size_t length) = 0;
    // Bytes that arrived within timeout_ms (0 when none did), or -1 when the port no longer works.
    virtual long read(uint8_t *buffer, size_t length, int timeout_ms) = 0;
};

class Link {
  public:
    ~Link();
    // A port reached through a Channel, which the link then owns.
    static std::unique_ptr<Link> open_channel(std::unique_ptr<Channel> channel);
    // The port failed (a read or write the port itself refused): nothing more will arrive.
    bool broken() const { return broken_; }
    // Why opening a link failed: the argument names something the tool will not use (refused: a usage
    // error), or the system call failed.
    enum class OpenFailure { kNone, kRefused, kFailed };
    // A serial device (or a pty slave someone else made), set raw, 115200 8N1; anything that is not a
    // terminal is refused at once.
#ifndef _WIN32
    static std::unique_ptr<Link> open_port(const std::string &path, std::string *error,
                                           OpenFailure *failure = nullptr);
    // A new pty whose slave is made reachable at `link_path` by a symlink. The link is made only where
    // nothing is, or where a symlink to a pty is (one an earlier run left); anything else there is the
    // user's and is refused. The link is removed again with the station, if it is still the one made.
    static std::unique_ptr<Link> create_pty(const std::string &link_path, std::string *error,
                                            OpenFailure *failure = nullptr);
#endif

    // The agent reads one frame per read and reads nothing while it works on a frame, so a frame sent while
    // an earlier one still waits in the line would share its read and be lost. A test frame is sent once the
    // previous test has answered (run_test waits for its final reply; the agent has read it then, and the
    // next frame waits alone). A frame that got no reply (the boot answer, the enable frame, a frame the
    // agent drops) holds the next send back by this gap, longer than the agent's work for one frame.
    static constexpr int kDefaultSendGapMs = 600;
    void set_send_gap_ms(int gap_ms) {
        send_gap_ms_ = gap_ms;
    }
    int send_gap_ms() const {
        return send_gap_ms_;
    }
    bool send(const Bytes &bytes);
    bool send_frame(uint8_t main_cmd, uint8_t sub_cmd, const Bytes &payload = {});
    // The next complete frame from the agent, or nothing after `timeout_ms`.
    std::optional<Frame> next_frame(int timeout_ms);
    // Waits for a frame matching main/sub; frames before it are dropped.
    std::optional<Frame> wait_for(uint8_t main_cmd, uint8_t sub_cmd, int timeout_ms);
    // Sends one test frame and collects its replies until a final code or `timeout_ms` without one.
    TestRun run_test(uint8_t sub_cmd, int timeout_ms, uint8_t main_cmd = kMainTest);
    double elapsed_s() const;
    const std::string &slave_path() const {
        return slave_path_;
    }

  private:
    Link() = default;
    bool fill(int timeout_ms);
    std::optional<Frame> extract();

    int fd_ = -1;
    std::unique_ptr<Channel> channel_;
    bool broken_ = false;
    int slave_fd_ = -1;
    std::string slave_path_;
    std::string link_path_;
    Bytes pending_;
    int64_t start_ms_ = 0;
    int64_t last_send_ms_ = 0;
    bool last_send_answered_ = true; // the agent has replied to the last frame sent
    int send_gap_ms_ = kDefaultSendGapMs;
};

} // namespace station
