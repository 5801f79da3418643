/*
 * Turns the text of a simulated handset's description into a Description, line by line. The loader
 * reads the file under the root and hands its text to the parser, which splits each line into
 * words and picks a branch by the first word. Some statements open a block (a node, a socket or a
 * channel), and the lines after it add to that block until another statement opens or ends one.
 * The first bad line stops the parse with its line number and the reason.
 */
#include "sim_description.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hs::sim {

namespace {

// Splits one line into words; quoted words keep their blanks and have their escapes undone.
bool split(const std::string &line, std::vector<std::string> *words, std::string *error) {
    // A # starts a comment only where a word could begin, so a#b stays one word. Carriage return
    // counts as a blank, which lets files with CRLF line ends parse the same.
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#')
            break;
        std::string word;
        // An empty pair of quotes still yields a word, so an empty text counts as an argument. The
        // closing quote ends the word even without a blank after it: "a"b gives two words.
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    // Besides n, r and t, an escaped character stands for itself, which is how a
                    // quote or a backslash gets into a text.
                    d = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                }
                word += d;
            }
            if (!closed) {
                *error = "unterminated text";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        words->push_back(word);
    }
    return true;
}

// Accepts a word only if all of it is a number that fits a long long; *out is left alone
// otherwise. Base 0 lets the prefix choose: 0x10 is 16, 010 is 8, 10 is 10.
bool number(const std::string &word, long long *out) {
    if (word.empty())
        return false;
    char *end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    *out = v;
    return true;
}

} // namespace

// Clears *out first, so nothing from an earlier parse survives. On failure *out keeps what was
// read before the bad line; callers must go by the result.
bool parse(const std::string &text, Description *out, std::string *error) {
    *out = Description();
    out->present = true;
    std::istringstream in(text);
    std::string line;
    int line_no = 0;
    enum { none, node, socket, engapi } block = none;
    Node *current_node = nullptr;
    Socket *current_socket = nullptr;
    Channel *current_channel = nullptr;
    auto fail = [&](const std::string &why) {
        *error = "line " + std::to_string(line_no) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++line_no;
        std::vector<std::string> w;
        std::string why;
        if (!split(line, &w, &why))
            return fail(why);
        if (w.empty())
            continue;
        const std::string &kw = w[0];
        long long a = 0, b = 0, c = 0, d = 0;
        // The keyword itself is w[0], hence the one extra word.
        auto args = [&](size_t n) { return w.size() == n + 1; };
        if (kw == "node") {
            if (!args(1) || w[1].empty() || w[1][0] != '/')
                return fail("node needs an absolute path");
            // Naming the same path again reopens the same node, and its further lines add to the
            // earlier ones.
            current_node = &out->nodes[w[1]];
            current_node->path = w[1];
            block = node;
        } else if (kw == "socket") {
            if (!args(3) || !number(w[1], &a) || !number(w[2], &b) || !number(w[3], &c))
                return fail("socket needs DOMAIN TYPE PROTOCOL");
            out->sockets.push_back(Socket{static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), {}});
            // Taken anew after each push_back, since growing the vector may move the sockets and
            // leave an older pointer dangling.
            current_socket = &out->sockets.back();
            block = socket;
        } else if (kw == "engapi") {
            if (!args(1) || !number(w[1], &a))
                return fail("engapi needs a channel number");
            current_channel = &out->channels[static_cast<int>(a)];
            current_channel->channel = static_cast<int>(a);
            block = engapi;
        } else if (kw == "card") {
            if (!args(4) || !number(w[3], &a) || !number(w[4], &b) || a < 0 || b <= 0)
                return fail("card needs SOURCE FSTYPE BLOCKS BSIZE");
            out->cards.push_back(Card{w[1], w[2], static_cast<uint64_t>(a), static_cast<uint64_t>(b)});
            // Ends the open block, so an ioctl line straight after a card is refused instead of
            // joining the previous node.
            block = none;
        } else if (kw == "clock") {
            char *end = nullptr;
            double rate = args(1) ? std::strtod(w[1].c_str(), &end) : 0;
            if (!args(1) || end == nullptr || *end != '\0' || rate <= 0)
                return fail("clock needs a positive rate");
            out->clock_rate = rate;
            block = none;
        } else if (kw == "pauses") {
            if (!args(1) || w[1] != "counted")
                return fail("pauses needs the word counted");
            out->pauses_counted = true;
            block = none;
        } else if (kw == "ioctl") {
            // The longer form has five words: "ioctl 0x10 0 fails 3" stores request 16, result 0
            // and count 3. Without the tail the count is 0.
            bool fails = w.size() == 5 && w[3] == "fails" && number(w[4], &c) && c >= 0;
            if (!(args(2) || fails) || !number(w[1], &a) || !number(w[2], &b))
                return fail("ioctl needs REQUEST RESULT [fails N]");
            Ioctl io{static_cast<unsigned long>(a), static_cast<int>(b), fails ? static_cast<int>(c) : 0};
            if (block == node)
                current_node->ioctls.push_back(io);
            else if (block == socket)
                current_socket->ioctls.push_back(io);
            else
                return fail("ioctl belongs to a node or a socket");
        } else if (block == node && kw == "name") {
            if (!args(1))
                return fail("name needs the device's name");
            current_node->input = true;
            current_node->name = w[1];
        } else if (block == node && kw == "event") {
            if (!args(4) || !number(w[1], &a) || !number(w[2], &b) || !number(w[3], &c) ||
                !number(w[4], &d) || a < 0)
                return fail("event needs MS TYPE CODE VALUE");
            // Either a name or an event is enough to make the node an input device.
            current_node->input = true;
            current_node->events.push_back(
                Event{a, static_cast<uint16_t>(b), static_cast<uint16_t>(c), static_cast<int32_t>(d)});
        } else if (block == node && kw == "repeat") {
            if (!args(1) || !number(w[1], &a) || a <= 0)
                return fail("repeat needs a period in milliseconds");
            current_node->repeat_ms = a;
        } else if (block == node && kw == "text") {
            if (!args(1))
                return fail("text needs the attribute's text");
            // Kept apart from the text because the text itself may be empty.
            current_node->has_text = true;
            current_node->text = w[1];
        } else if (block == node && kw == "after-write") {
            if (!args(2))
                return fail("after-write needs WRITTEN TEXT");
            current_node->after_write.emplace_back(w[1], w[2]);
        } else if (block == node && kw == "at") {
            if (!args(2) || !number(w[1], &a) || a < 0)
                return fail("at needs MS TEXT");
            auto &at = current_node->at;
            // Equal times pass and keep file order; 50 after 100 is refused.
            if (!at.empty() && at.back().first > a)
                return fail("at lines go in time order");
            at.emplace_back(a, w[2]);
        } else if (block == engapi && kw == "reply") {
            if (!args(2))
                return fail("reply needs COMMAND TEXT");
            // Repeated commands gather their texts in file order under one entry: replies A 1, B
            // 2, A 3 become A with 1 and 3, B with 2.
            auto &replies = current_channel->replies;
            auto it = replies.begin();
            while (it != replies.end() && it->first != w[1])
                ++it;
            if (it == replies.end())
                it = replies.insert(replies.end(), {w[1], {}});
            it->second.push_back(w[2]);
        } else {
            return fail("unknown statement '" + kw + "'");
        }
    }
    return true;
}

// A file that can't be opened counts as no description and succeeds with an empty one. An empty
// file does go through parse, so present is set.
bool load(const std::string &root, Description *out, std::string *error) {
    std::ifstream in(root + "/handset.sim");
    if (!in) {
        *out = Description();
        return true;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), out, error);
}

} // namespace hs::sim
