// SHA-256 of a byte string as 64 lowercase hexadecimal digits (what sha256sum prints), to name the exact
// plan a run used.
#pragma once

#include <string>

namespace station {

std::string sha256_hex(const std::string &bytes);

} // namespace station
