// Input and display tests: display and keyboard backlight, display pattern, vibrator and keys.
#pragma once

#include "cmd_interface.h"

CmdInterface *backlight_cmd_create(CmdListener *listener); // 0x01
CmdInterface *keybl_cmd_create(CmdListener *listener);     // 0x1B
CmdInterface *lcd_cmd_create(CmdListener *listener);       // 0x08
CmdInterface *vibrator_cmd_create(CmdListener *listener);  // 0x06
CmdInterface *keypress_cmd_create(CmdListener *listener);  // 0x05

// Operator-judged tests keep their pass bit for this many runs.
constexpr int kOperatorRunLimit = 4;
