#include "audio_switches.h"

// No background audio activity is built into this agent yet: every switch leaves the handset as it is.
void ring_cmd_on_sub_cmd(uint8_t) {}
void receive_cmd_on_sub_cmd(uint8_t) {}
void phone_loopback_on_sub_cmd(uint8_t) {}
void headset_loopback_on_sub_cmd(uint8_t) {}
