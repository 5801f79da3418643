// One JSON object printed on one line, with its fields in the order they were added.
//
// The tool prints every operation as such a line; scenario files compare them as text, so the
// layout is fixed: `{"op": "read", "status": "STATUS_SUCCESS", "code": "0x00000000"}` with ", "
// between fields and ": " after each name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// A JSON value already rendered as text.
class JsonValue {
  public:
    static JsonValue string(std::string_view text);
    static JsonValue number(int64_t value);
    static JsonValue boolean(bool value);
    static JsonValue null();
    // Bytes as upper-case hexadecimal digits without separators, in a string.
    static JsonValue hex(const uint8_t *bytes, size_t count);
    static JsonValue hex(const std::vector<uint8_t> &bytes) { return hex(bytes.data(), bytes.size()); }
    static JsonValue strings(const std::vector<std::string> &items);
    static JsonValue array(const std::vector<JsonValue> &items);
    static JsonValue raw(std::string text); // already valid JSON

    const std::string &text() const { return text_; }

  private:
    explicit JsonValue(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class JsonObject {
  public:
    JsonObject &add(std::string_view name, const JsonValue &value);
    JsonObject &add(std::string_view name, std::string_view text) {
        return add(name, JsonValue::string(text));
    }
    JsonObject &add(std::string_view name, const char *text) { return add(name, JsonValue::string(text)); }
    JsonObject &add(std::string_view name, int64_t value) { return add(name, JsonValue::number(value)); }
    JsonObject &add(std::string_view name, bool value) { return add(name, JsonValue::boolean(value)); }
    // A status as two fields: `name` with the platform's name and `<code_name>` with the value,
    // e.g. "status"/"code" or "start"/"start_code".
    JsonObject &add_status(std::string_view name, std::string_view code_name, int32_t status);

    bool empty() const { return fields_.empty(); }
    std::string text() const;
    JsonValue value() const { return JsonValue::raw(text()); }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The JSON string literal for text (quotes included); control and non-ASCII bytes are escaped so
// that every line stays printable.
std::string json_quote(std::string_view text);

} // namespace winsim
