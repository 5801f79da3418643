// Peripheral tests the agent judges itself: headset jack, clock, memory card, FM radio, cameras, charger.
#pragma once

#include "cmd_interface.h"

CmdInterface *headset_cmd_create(CmdListener *listener);    // 0x0A
CmdInterface *rtc_cmd_create(CmdListener *listener);        // 0x0B
CmdInterface *memorycard_cmd_create(CmdListener *listener); // 0x0C
CmdInterface *fm_cmd_create(CmdListener *listener);         // 0x0F
CmdInterface *camera0_cmd_create(CmdListener *listener);    // 0x10
CmdInterface *camera1_cmd_create(CmdListener *listener);    // 0x11
CmdInterface *charge_cmd_create(CmdListener *listener);     // 0x18

// The charger verdict: voltage in millivolts, temperature in tenths of a degree Celsius.
bool charge_in_range(int voltage_mv, int temp_tenths);
