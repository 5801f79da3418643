// JSON text read into a document that remembers the line of every field, so that a check of the
// document's meaning can name the line a person has to mend.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace station {

struct LocatedJson {
    nlohmann::json document;
    // Line (from 1) of each field's key and each array element's value, by JSON pointer ("/tests/2/retries").
    std::map<std::string, size_t> lines;
    size_t line_of(const std::string &pointer) const;
};

// False with "LINE: what is wrong" in *error when the text is not JSON or an object repeats a field.
bool read_located_json(const std::string &text, LocatedJson *out, std::string *error);

} // namespace station
