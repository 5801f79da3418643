// The agent's whole command vocabulary, in registration order.
#pragma once

#include "cmd_interface.h"

#include <cstddef>

// The create operations in registration order; an entry is null while its command is not built into this agent.
const CmdCreateFn *command_table(size_t *count);

// The placeholder answering 0 for the reserved ids.
CmdInterface *reserved_cmd_create(CmdListener *listener, int id);
CmdInterface *reserved_cmd_0d_create(CmdListener *listener);
CmdInterface *reserved_cmd_12_create(CmdListener *listener);
CmdInterface *reserved_cmd_13_create(CmdListener *listener);
