#include "run_bits.h"

uint32_t recv_bits = 0;
uint32_t pass_bits = 0;

void run_bits_note_received(uint8_t sub_cmd) {
    if (sub_cmd < 32)
        recv_bits |= (1u << sub_cmd);
}

void run_bits_set_pass(int id, bool passed) {
    if (id < 0 || id >= 32)
        return;
    if (passed)
        pass_bits |= (1u << id);
    else
        pass_bits &= ~(1u << id);
}
