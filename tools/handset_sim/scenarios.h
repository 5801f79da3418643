// Named situations of a simulated handset: "all-pass" is a handset on which every test passes; every other
// scenario changes a few of its parts.
#pragma once

#include <string>
#include <vector>

namespace handset_sim {

struct Scenario {
    std::string name;
    std::string summary;
    // Every test of the table passes on this handset (the session fails when one does not).
    bool every_test_passes = false;
    // What happens to the USB link of a session through a port driver: "" nothing, "cable-pulled" the
    // cable is pulled during the backlight test, "bulk-in-stall" the bulk IN pipe stalls once at the first
    // test, "slow-handset" every transfer completes late (but inside the station's time-outs).
    std::string link_fault;

    // Display, keys and vibrator.
    bool display_nodes = true; // backlight, keyboard backlight, display test and vibrator nodes
    bool keypad = true;        // the "nrvn-keypad" event device
    bool keys_pressed = true;  // the operator presses every key of the key map
    // Sensors.
    bool eeprom_passed = true;
    bool sensor_device = true;
    bool proximity = true;
    std::string proximity_low = "14"; // text read back with the LED low / high (reverse hexadecimal)
    std::string proximity_high = "50";
    bool light_sensor = true;
    bool accelerometer = true;
    int accel_x = 20, accel_y = -30, accel_z = 989; // milli-g
    bool half_scale_accelerometer = false;
    // Peripherals.
    bool headset_jack = true;
    int headset_plug_ms = 0;      // plugged from this time after the node is opened (-1: never)
    int headset_unplug_ms = 1000; // pulled out at this time (-1: never)
    bool memory_card = true;
    bool fm_chip = true;
    double clock_rate = 1.0;
    bool camera0_ok = true, camera1_ok = true;
    std::string charger_voltage = "4200";
    std::string battery_temp = "250";
    // Radios.
    bool modem = true;
    int calibration_passes = 9;
    int modem_busy_replies = 0; // "desterr" answers before the calibration list
    std::string sim1 = "1", sim2 = "1";
    bool bluetooth = true;
    int hci_up_failures = 3; // the controller needs a few attempts before it comes up
    int access_points = 2;
};

const std::vector<Scenario> &scenarios();
// Null when there is no scenario of that name.
const Scenario *find_scenario(const std::string &name);

} // namespace handset_sim
