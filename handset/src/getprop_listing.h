// The listing the handset's getprop prints when given no name: one "[name]: [value]" line per property.
#pragma once

#include <string>

namespace hs {

// Calls `each` for every well-formed line of `listing`, in order. The value runs to the last ']' of its line
// (values may hold brackets) and is cut to PROPERTY_VALUE_MAX - 1 bytes, as property_get would return it.
// Lines of another form are skipped.
void parse_getprop_listing(const std::string &listing,
                           void (*each)(const char *name, const char *value, void *cookie), void *cookie);

} // namespace hs
