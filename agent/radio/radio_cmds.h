// Radio tests: RF calibration records and SIM slots through the modem's engineering mode, Bluetooth through
// HCI sockets, and Wi-Fi through a scan that runs in the background from start-up.
#pragma once

#include "cmd_interface.h"

CmdInterface *cft_cmd_create(CmdListener *listener, int id);
CmdInterface *sim_cmd_create(CmdListener *listener, int id);
CmdInterface *bluetooth_cmd_create(CmdListener *listener, int id);
CmdInterface *wifi_cmd_create(CmdListener *listener, int id);

// 1 when the SIM slot served by the engineering-mode channel reports a card.
int simtest_checksim(int channel);

// The scan runs once per process; a test that starts a new "process" resets what the first scan set up.
void wifi_test_reset_first_scan();

// How often the calibration query is repeated while the modem answers that it is busy.
constexpr int kCftMaxQueries = 20;
