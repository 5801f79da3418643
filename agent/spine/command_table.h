// The agent's whole command vocabulary, in registration order: each command's sub cmd, name and create
// operation.
#pragma once

#include "cmd_interface.h"

#include <cstddef>

struct CommandEntry {
    int id;           // the sub cmd the command answers to, handed to its create operation
    const char *name; // the command's name, for whoever reads the table or a test's report
    CmdCreateFn create;
};

// The entries in registration order; an entry's create is null while its command is not built into this
// agent.
const CommandEntry *command_table(size_t *count);
// The command the table lists with this create operation, made with the entry's id (the first entry where
// several share one); null when the table has no such entry.
CmdInterface *command_table_create(CmdListener *listener, CmdCreateFn create);

// The placeholder answering 0 for the reserved ids.
CmdInterface *reserved_cmd_create(CmdListener *listener, int id);
