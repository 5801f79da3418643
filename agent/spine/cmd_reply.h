// How a command answers the station: the reply frame, its result code, a self-judged verdict and the run
// counter of operator-judged tests.
#pragma once

#include "cmd_interface.h"

#include <cstdint>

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
