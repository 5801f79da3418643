// Bit sets of the current run: bit n stands for test (or sub cmd) n. Cleared at start-up, before the listener
// exists; written by the listener and the tests on the listener's thread only.
#pragma once

#include <cstdint>

extern uint32_t recv_bits; // a frame with sub cmd n (n < 32) arrived
extern uint32_t pass_bits; // test n passed (set) or failed (cleared)

void run_bits_note_received(uint8_t sub_cmd);
void run_bits_set_pass(int id, bool passed);
