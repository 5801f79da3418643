// The background audio activities, switched by the sub cmd of every parsed frame before any dispatch
// decision.
#pragma once

#include <cstdint>

void ring_cmd_on_sub_cmd(uint8_t sub_cmd);
void receive_cmd_on_sub_cmd(uint8_t sub_cmd);
void phone_loopback_on_sub_cmd(uint8_t sub_cmd);
void headset_loopback_on_sub_cmd(uint8_t sub_cmd);
// The four switches in their order (ring, receiver, phone loopback, headset loopback): the audio group's
// observer of every parsed frame, before the dispatch.
void audio_switches_on_sub_cmd(uint8_t sub_cmd);
