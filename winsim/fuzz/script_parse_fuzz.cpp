// Any bytes as a script: the parser either accepts a line or names what is wrong with it, and
// every accepted step prints as one line of JSON.
#include "json_line.h"
#include "script.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    winsim::Script script =
        winsim::parse_script(std::string_view(reinterpret_cast<const char *>(data), size));
    for (const winsim::ParseError &error : script.errors) {
        if (error.line <= 0 || error.reason.empty()) {
            std::abort();
        }
    }
    for (const winsim::Step &step : script.steps) {
        winsim::JsonObject line;
        line.add("op", winsim::op_name(step))
            .add("source", step.source)
            .add("data", winsim::JsonValue::hex(step.bytes));
        std::string text = line.text();
        for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
                std::abort(); // a printed line must stay one line of printable text
            }
        }
    }
    return 0;
}
