// One test command: what the station can run with a frame of main cmd 0x46 and the command's sub cmd.
#pragma once

#include "parcel.h"

#include <cstddef>
#include <cstdint>

struct CmdListener;

struct CmdInterface {
    int (*execute)(CmdInterface *thiz, Parcel *parcel); // result ignored by the listener
    void (*destroy)(CmdInterface *thiz);
    int id; // the sub cmd this command answers to
    CmdListener *listener;
    void *priv; // the command's own data, owned by the command record
};

// Makes a command answering to sub cmd `id` (the command table gives it).
using CmdCreateFn = CmdInterface *(*)(CmdListener *listener, int id);

enum AutotestResult : uint32_t {
    AUTOTEST_RET_OK = 0,
    AUTOTEST_RET_FAIL = 1,
    AUTOTEST_RET_DONE = 2,
    AUTOTEST_RET_STEP1 = 6,
    AUTOTEST_RET_STEP2 = 7,
};

constexpr uint8_t kMainCmdTest = 0x46;
constexpr uint8_t kMainCmdControl = 0xFE;

// A command record with `priv_size` zeroed bytes of private data after it; destroy releases both at once.
CmdInterface *cmd_interface_new(CmdListener *listener, int id, int (*execute)(CmdInterface *, Parcel *),
                                size_t priv_size);
void cmd_interface_default_destroy(CmdInterface *thiz);

int cmd_interface_get_cmd(CmdInterface *thiz);
int cmd_interface_execute(CmdInterface *thiz, Parcel *parcel);
