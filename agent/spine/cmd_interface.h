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

// The reply parcel every command builds: main cmd 0x46, sub cmd = the command's id.
Parcel *cmd_reply_create(CmdInterface *thiz);
// Sets the 4-byte little-endian result code as the payload and sends the frame.
void cmd_reply_code(CmdInterface *thiz, Parcel *reply, uint32_t code);
// The whole exchange of a one-frame answer: create, set the code, send, destroy.
void cmd_reply_once(CmdInterface *thiz, uint32_t code);

// The answer of a test that judges itself: its pass bit, then one frame with code 0 (passed) or 1 (failed).
void cmd_reply_verdict(CmdInterface *thiz, bool passed);

void put_le32(uint8_t *out, uint32_t value);

// Run counter of operator-judged tests: every execution counts, and the pass bit holds while the count is at
// most `limit`. Returns whether the pass bit was set.
bool cmd_run_counter_step(int *counter, int id, int limit);
