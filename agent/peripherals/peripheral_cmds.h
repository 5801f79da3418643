// Peripheral tests the agent judges itself: headset jack, clock, memory card, FM radio, cameras, charger.
#pragma once

#include "cmd_interface.h"

CmdInterface *headset_cmd_create(CmdListener *listener, int id);
CmdInterface *rtc_cmd_create(CmdListener *listener, int id);
CmdInterface *memorycard_cmd_create(CmdListener *listener, int id);
CmdInterface *fm_cmd_create(CmdListener *listener, int id);
CmdInterface *camera0_cmd_create(CmdListener *listener, int id);
CmdInterface *camera1_cmd_create(CmdListener *listener, int id);
CmdInterface *charge_cmd_create(CmdListener *listener, int id);

// The charger verdict: voltage in millivolts, temperature in tenths of a degree Celsius.
bool charge_in_range(int voltage_mv, int temp_tenths);
