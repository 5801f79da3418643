// Sub cmd 0xFF: the hardware option flags the kernel publishes in /proc/hwinfo. Its sub cmd also answers the
// boot frame.
#pragma once

#include "cmd_interface.h"

#include <cstdint>

constexpr const char *kHwInfoPath = "/proc/hwinfo";

struct GetOptionPriv {
    uint16_t value[2]; // the option words, read once at creation
};

// Reads /proc/hwinfo once and makes the command.
CmdInterface *getoption_cmd_init(CmdListener *listener, int id);
