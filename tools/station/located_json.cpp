/*
 * Reads JSON text into a document and notes the line where its fields and array elements stand,
 * keyed by JSON pointer. CountingIterator feeds the characters to the nlohmann SAX parser and
 * keeps the line count in a Position. LocatingBuilder receives the parser's events, reads that
 * same Position for the line, and hangs each value in the container on top of its stack.
 * read_located_json joins the two for one parse, and line_of looks a pointer up afterwards.
 */
#include "located_json.h"

#include <iterator>
#include <vector>

namespace station {

namespace {

// Where the parser has got to: the line of the last character that was not white space (a number's end is
// found by reading one character past it, which may be the line's end).
struct Position {
    size_t line = 1;
    size_t token_line = 1;
};

// The count lives outside the iterator, so the copies the parser makes all advance the same
// Position. Each character must be passed once only, or lines would be counted twice.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    CountingIterator(const char *at, Position *position) : at_(at), position_(position) {}
    reference operator*() const { return *at_; }
    CountingIterator &operator++() {
        // Looks at the character being left behind. After "7" and a line end, line is 2 but
        // token_line is still 1, which is the number's line.
        char c = *at_;
        if (c == '\n')
            ++position_->line;
        else if (c != ' ' && c != '\t' && c != '\r')
            position_->token_line = position_->line;
        ++at_;
        return *this;
    }
    bool operator==(const CountingIterator &other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator &other) const { return at_ != other.at_; }

  private:
    const char *at_;
    Position *position_;
};

// Each character is replaced once, so the "~" of a new "~1" is not escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string escape_pointer_token(const std::string &key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

class LocatingBuilder {
  public:
    using json = nlohmann::json;
    LocatingBuilder(LocatedJson *out, Position *position) : out_(out), position_(position) {}

    bool null() { return add(json(nullptr)); }
    bool boolean(bool v) { return add(json(v)); }
    bool number_integer(json::number_integer_t v) { return add(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t &) { return add(json(v)); }
    bool string(json::string_t &v) { return add(json(v)); }
    bool binary(json::binary_t &v) { return add(json(v)); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t &k) {
        Level &top = stack_.back();
        // Works because place creates the slot of each key before the next key arrives. Returning
        // false stops the parse.
        if (top.value->contains(k)) {
            error_ = std::to_string(position_->token_line) + ": field \"" + k + "\" is given twice";
            return false;
        }
        top.key = k;
        // A field's line is that of its key, even when its value starts further down.
        out_->lines[top.pointer + "/" + escape_pointer_token(k)] = position_->token_line;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) {
        std::string what = ex.what();
        // The library's messages open with a bracketed exception name; the text after "] " is what
        // is kept.
        size_t cut = what.find("] ");
        if (cut != std::string::npos)
            what = what.substr(cut + 2);
        error_ = std::to_string(position_->line) + ": not JSON: " + what;
        return false;
    }
    const std::string &error() const { return error_; }

  private:
    // value points into the document itself. It stays valid while the level is open, because the
    // parent gets no new element until this level is closed, so its array cannot move.
    struct Level {
        json *value;
        std::string pointer;
        std::string key;
    };

    // Places a value in its parent and returns where it went, with its pointer.
    json *place(json value, std::string *pointer) {
        // The outermost value has the empty pointer and no entry in lines, so line_of gives 1 for
        // it.
        if (stack_.empty()) {
            out_->document = std::move(value);
            *pointer = "";
            return &out_->document;
        }
        Level &top = stack_.back();
        if (top.value->is_object()) {
            *pointer = top.pointer + "/" + escape_pointer_token(top.key);
            json &slot = (*top.value)[top.key];
            slot = std::move(value);
            return &slot;
        }
        *pointer = top.pointer + "/" + std::to_string(top.value->size());
        // The size before the push is the new element's index: the third element of "/tests" is
        // "/tests/2".
        out_->lines[*pointer] = position_->token_line;
        top.value->push_back(std::move(value));
        return &top.value->back();
    }
    bool add(json value) {
        std::string pointer;
        place(std::move(value), &pointer);
        return true;
    }
    bool open(json value) {
        std::string pointer;
        json *at = place(std::move(value), &pointer);
        stack_.push_back({at, pointer, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    LocatedJson *out_;
    Position *position_;
    std::vector<Level> stack_;
    std::string error_;
};

} // namespace

size_t LocatedJson::line_of(const std::string &pointer) const {
    auto it = lines.find(pointer);
    return it == lines.end() ? 1 : it->second;
}

bool read_located_json(const std::string &text, LocatedJson *out, std::string *error) {
    *out = LocatedJson();
    Position position;
    LocatingBuilder builder(out, &position);
    // Both iterators share the Position, but last only marks the end and is not advanced.
    CountingIterator first(text.data(), &position), last(text.data() + text.size(), &position);
    // On failure out keeps what was built up to that point, so callers should use it only after
    // true.
    if (!nlohmann::json::sax_parse(first, last, &builder)) {
        *error = builder.error().empty() ? "1: not JSON" : builder.error();
        return false;
    }
    return true;
}

} // namespace station
