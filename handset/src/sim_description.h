// The simulated handset's description: what plain files under TESTAGENT_ROOT cannot say about the handset
// (input event devices and their event streams, device requests, nodes whose text changes, memory cards, the
// modem's engineering-mode replies, the wall clock). Read from DIR/handset.sim; a new simulated node is a few
// lines there.
//
// Format: one statement per line, words separated by blanks, "quoted text" with \n \r \t \\ \" escapes,
// numbers in decimal or 0x-hexadecimal, '#' starts a comment. A block statement (node, socket, engapi) is
// followed by the lines that describe it, up to the next block statement.
//
//   node PATH                        a device node at PATH (it need not exist under the root)
//     name TEXT                      an input event device answering EVIOCGNAME with TEXT
//     event MS TYPE CODE VALUE       an input event MS milliseconds after the device is opened
//     repeat MS                      the events play again every MS milliseconds, for as long as it is open
//     ioctl REQUEST RESULT [fails N] a device request: 0 succeeds, anything else fails (EIO); the first N
//                                    requests fail (ENODEV) before that
//     text TEXT                      a sysfs attribute: reads give TEXT, each write replaces it
//     after-write WRITTEN TEXT       reads give TEXT once WRITTEN was the last write (measurement nodes)
//     at MS TEXT                     reads give TEXT from MS milliseconds after the open on (operator
//     actions)
//   socket DOMAIN TYPE PROTOCOL      sockets of this kind can be made; their requests follow as ioctl lines
//   card SOURCE FSTYPE BLOCKS BSIZE  a memory card: SOURCE mounts as FSTYPE and reports BLOCKS of BSIZE bytes
//   engapi CHANNEL                   an engineering-mode channel that opens
//     reply COMMAND TEXT             what the modem answers to COMMAND; several replies play in turn, the
//     last
//                                    one repeats
//   clock RATE                       the wall clock runs RATE times as fast as real time (a broken clock)
//   pauses counted                   sleeps of the agent's main thread (the record's settling pauses, a
//                                    command's own waits) return at once, each logged to DIR/device.log as
//                                    "pause N ms counted" (to time the agent's own work per frame)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hs::sim {

struct Ioctl {
    unsigned long request = 0;
    int result = 0;
    int fails_first = 0;
};

struct Event {
    int64_t at_ms = 0;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
};

struct Node {
    std::string path;
    bool input = false;
    std::string name;
    std::vector<Event> events;
    int64_t repeat_ms = 0;
    std::vector<Ioctl> ioctls;
    bool has_text = false;
    std::string text;
    std::vector<std::pair<std::string, std::string>> after_write;
    std::vector<std::pair<int64_t, std::string>> at; // in time order
};

struct Socket {
    int domain = 0, type = 0, protocol = 0;
    std::vector<Ioctl> ioctls;
};

struct Card {
    std::string source;
    std::string fstype;
    uint64_t blocks = 0;
    uint64_t block_size = 512;
};

struct Channel {
    int channel = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> replies; // command -> replies in turn
};

struct Description {
    std::map<std::string, Node, std::less<>> nodes; // looked up by the agent's own path text, no copy
    std::vector<Socket> sockets;
    std::vector<Card> cards;
    std::map<int, Channel> channels;
    double clock_rate = 1.0;
    bool pauses_counted = false;
    bool present = false; // a description file was read
};

// Parses the text of a description; errors name the line ("line 3: unknown statement 'nod'").
bool parse(const std::string &text, Description *out, std::string *error);
// Reads DIR/handset.sim; a missing file gives an empty description (present = false).
bool load(const std::string &root, Description *out, std::string *error);

} // namespace hs::sim
