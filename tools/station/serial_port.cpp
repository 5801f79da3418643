/*
 * Opens a named port as a Link and expands a bracketed port name into single names. On Windows the
 * port is wrapped in a channel that the link then owns; elsewhere the link opens the device
 * itself.
 */
#include "serial_port.h"

#ifdef _WIN32
#include "win32_comm_channel.h"
#endif

#include <cstdlib>
#include <vector>

namespace station {

std::unique_ptr<Link> open_serial_port(const std::string &name, const PortOptions &options,
                                       std::string *error, Link::OpenFailure *failure) {
#ifdef _WIN32
    // Set before the attempt so the early return below already carries a reason; callers may pass
    // null when they don't want one.
    if (failure != nullptr)
        *failure = Link::OpenFailure::kFailed;
    auto channel = Win32CommChannel::open(name, options.read_poll_ms, error);
    if (!channel)
        return nullptr;
    if (failure != nullptr)
        *failure = Link::OpenFailure::kNone;
    return Link::open_channel(std::move(channel));
#else
    (void)options;
    return Link::open_port(name, error, failure);
#endif
}

bool expand_port_range(const std::string &name, std::vector<std::string> *names) {
    size_t open = name.find('[');
    if (open == std::string::npos) {
        names->push_back(name);
        return true;
    }
    size_t close = name.find(']', open);
    size_t dash = name.find('-', open);
    // The bracket must close the name, so "COM[3-6]x" is refused, as is a dash that comes only
    // after the bracket.
    if (close == std::string::npos || dash == std::string::npos || dash > close || close + 1 != name.size())
        return false;
    std::string first_text = name.substr(open + 1, dash - open - 1);
    std::string last_text = name.substr(dash + 1, close - dash - 1);
    auto number = [](const std::string &text, long *out) {
        // Four digits at most keep strtol far from overflow; a sign or a space is refused too.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::strtol(text.c_str(), nullptr, 10);
        return true;
    };
    long first = 0, last = 0;
    // [0-63] gives 64 names and passes, [0-64] is refused. Nothing has been appended by this
    // point, so a malformed range leaves the list as it was.
    if (!number(first_text, &first) || !number(last_text, &last) || last < first || last - first >= 64)
        return false;
    for (long n = first; n <= last; ++n)
        names->push_back(name.substr(0, open) + std::to_string(n));
    return true;
}

} // namespace station
