#include "getprop_listing.h"

#include "handset/properties.h"

namespace hs {

void parse_getprop_listing(const std::string &listing,
                           void (*each)(const char *name, const char *value, void *cookie), void *cookie) {
    static const std::string kBetween = "]: [";
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t between = line.find(kBetween);
        if (line.size() < 2 || line.front() != '[' || line.back() != ']' || between == std::string::npos ||
            between < 2)
            continue;
        std::string name = line.substr(1, between - 1);
        size_t value_at = between + kBetween.size();
        std::string value = line.substr(value_at, line.size() - 1 - value_at);
        if (value.size() > PROPERTY_VALUE_MAX - 1)
            value.resize(PROPERTY_VALUE_MAX - 1);
        each(name.c_str(), value.c_str(), cookie);
    }
}

} // namespace hs
