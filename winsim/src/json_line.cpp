#include "json_line.h"

#include "status_names.h"

#include <cstdio>

namespace winsim {

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Bytes outside printable ASCII stand for themselves as code points 0-255, so a
                // line never carries broken UTF-8 from driver text.
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

JsonValue JsonValue::string(std::string_view text) {
    return JsonValue(json_quote(text));
}

JsonValue JsonValue::number(int64_t value) {
    return JsonValue(std::to_string(value));
}

JsonValue JsonValue::boolean(bool value) {
    return JsonValue(value ? "true" : "false");
}

JsonValue JsonValue::null() {
    return JsonValue("null");
}

JsonValue JsonValue::hex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < count; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    out += '"';
    return JsonValue(std::move(out));
}

JsonValue JsonValue::strings(const std::vector<std::string> &items) {
    std::vector<JsonValue> values;
    values.reserve(items.size());
    for (const std::string &item : items) {
        values.push_back(string(item));
    }
    return array(values);
}

JsonValue JsonValue::array(const std::vector<JsonValue> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i != 0) {
            out += ", ";
        }
        out += items[i].text();
    }
    out += ']';
    return JsonValue(std::move(out));
}

JsonValue JsonValue::raw(std::string text) {
    return JsonValue(std::move(text));
}

JsonObject &JsonObject::add(std::string_view name, const JsonValue &value) {
    fields_.emplace_back(std::string(name), value.text());
    return *this;
}

JsonObject &JsonObject::add_status(std::string_view name, std::string_view code_name, int32_t status) {
    add(name, status_name(status));
    add(code_name, status_code_text(status));
    return *this;
}

std::string JsonObject::text() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); i++) {
        if (i != 0) {
            out += ", ";
        }
        out += json_quote(fields_[i].first);
        out += ": ";
        out += fields_[i].second;
    }
    out += '}';
    return out;
}

} // namespace winsim
