// Input and display tests: display and keyboard backlight, display pattern, vibrator and keys.
#pragma once

#include "cmd_interface.h"

CmdInterface *backlight_cmd_create(CmdListener *listener, int id);
CmdInterface *keybl_cmd_create(CmdListener *listener, int id);
CmdInterface *lcd_cmd_create(CmdListener *listener, int id);
CmdInterface *vibrator_cmd_create(CmdListener *listener, int id);
CmdInterface *keypress_cmd_create(CmdListener *listener, int id);

// Operator-judged tests keep their pass bit for this many runs.
constexpr int kOperatorRunLimit = 4;
