// Sub cmd 0x1C: tells the station whether results were saved before, remembered by a marker file.
#pragma once

#include "cmd_interface.h"

constexpr const char *kSavedMarkerPath = "/data/autotest.tmp";

CmdInterface *saved_flag_cmd_create(CmdListener *listener, int id);
