// Sensor tests: touch panel EEPROM, sensor control switch, proximity and light sensors, accelerometer.
#pragma once

#include "cmd_interface.h"

CmdInterface *eeprom_cmd_create(CmdListener *listener, int id);
CmdInterface *sensor_switch_cmd_create(CmdListener *listener, int id);
CmdInterface *psensor_cmd_create(CmdListener *listener, int id);
CmdInterface *gsensor_cmd_create(CmdListener *listener, int id);

// The proximity verdict from the readings with the LED low (data0) and high (data1).
bool psensor_readings_pass(int data0, int data1);
// Whether one accelerometer reading (m/s^2) lies in the band of a handset lying flat, face up or face down;
// `half_scale` selects the band of the alternative sensor whose readings are half scale.
bool gsensor_reading_in_band(float x, float y, float z, bool half_scale);
