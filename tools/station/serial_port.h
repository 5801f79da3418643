// Opening a handset's port by name on either system: a terminal device on Linux ("/dev/ttyUSB0"), a COM port
// through the Win32 comm API on Windows ("COM7").
#pragma once

#include "station_link.h"

#include <memory>
#include <vector>
#include <string>

namespace station {

struct PortOptions {
    int read_poll_ms = 0; // Windows: 0 ordinary read time-outs; else reads return at once, polled this often
};

std::unique_ptr<Link> open_serial_port(const std::string &name, const PortOptions &options,
                                       std::string *error, Link::OpenFailure *failure = nullptr);

// "/dev/ttyUSB[0-3]" or "COM[3-6]": the names of the range; the name itself when it holds no range;
// nothing when the range is malformed (a bracket without "FIRST-LAST", LAST before FIRST, more than 64).
bool expand_port_range(const std::string &name, std::vector<std::string> *names);

} // namespace station
