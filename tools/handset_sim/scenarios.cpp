#include "scenarios.h"

namespace handset_sim {

namespace {

std::vector<Scenario> build() {
    std::vector<Scenario> all;
    auto add = [&](const char *name, const char *summary, auto change) {
        Scenario s;
        s.name = name;
        s.summary = summary;
        change(s);
        all.push_back(s);
    };
    add("all-pass", "every part present and working", [](Scenario &s) { s.every_test_passes = true; });
    add("cable-pulled", "all pass, but the USB cable is pulled during the backlight test (needs --driver)",
        [](Scenario &s) { s.link_fault = "cable-pulled"; });
    add("bulk-in-stall",
        "all pass; the handset stalls its bulk IN pipe once, at the first test (needs --driver)",
        [](Scenario &s) {
            s.every_test_passes = true;
            s.link_fault = "bulk-in-stall";
        });
    add("slow-handset", "all pass; every USB transfer completes 300 ms late (needs --driver)",
        [](Scenario &s) {
            s.every_test_passes = true;
            s.link_fault = "slow-handset";
        });
    add("all-fail", "every part the agent judges itself missing or broken", [](Scenario &s) {
        s.display_nodes = false;
        s.keypad = false;
        s.eeprom_passed = false;
        s.sensor_device = false;
        s.proximity = false;
        s.light_sensor = false;
        s.accelerometer = false;
        s.headset_jack = false;
        s.memory_card = false;
        s.fm_chip = false;
        s.clock_rate = 2.0;
        s.camera0_ok = s.camera1_ok = false;
        s.charger_voltage = "3400";
        s.modem = false;
        s.bluetooth = false;
        s.access_points = 0;
    });
    add("headset-never-unplugged", "the operator plugs the headset in and leaves it",
        [](Scenario &s) { s.headset_unplug_ms = -1; });
    add("headset-never-plugged", "no headset within the 2 seconds",
        [](Scenario &s) { s.headset_plug_ms = -1; });
    add("missing-key", "the operator forgets the volume-down key",
        [](Scenario &s) { s.keys_pressed = false; });
    add("one-sim", "only the first SIM slot holds a card", [](Scenario &s) { s.sim2 = "2"; });
    add("no-sim", "neither slot holds a card: three rounds", [](Scenario &s) { s.sim1 = s.sim2 = "2"; });
    add("six-calibration-passes", "the modem reports only six calibration items passed",
        [](Scenario &s) { s.calibration_passes = 6; });
    add("busy-modem", "the modem answers \"desterr\" twice before the calibration list",
        [](Scenario &s) { s.modem_busy_replies = 2; });
    add("face-down", "the handset lies face down", [](Scenario &s) {
        s.accel_x = -10;
        s.accel_z = -995;
    });
    add("tilted", "the handset lies tilted: the x axis reads 0.2 g", [](Scenario &s) { s.accel_x = 200; });
    add("half-scale-accelerometer", "the alternative accelerometer with half-scale readings",
        [](Scenario &s) {
            s.half_scale_accelerometer = true;
            s.accel_z = 500;
        });
    add("saturated-proximity", "the proximity reading saturates with the LED high (240, then 255)",
        [](Scenario &s) {
            s.proximity_low = "f0";
            s.proximity_high = "ff";
        });
    add("weak-proximity", "the proximity reading rises too little (20, then 50)", [](Scenario &s) {
        s.proximity_low = "14";
        s.proximity_high = "32";
    });
    add("no-memory-card", "the card slot is empty", [](Scenario &s) { s.memory_card = false; });
    add("cold-battery", "the battery reads -5.0 degrees", [](Scenario &s) { s.battery_temp = "-50"; });
    add("broken-rtc", "the wall clock runs twice as fast", [](Scenario &s) { s.clock_rate = 2.0; });
    add("no-bluetooth", "the Bluetooth controller never comes up",
        [](Scenario &s) { s.hci_up_failures = 1000; });
    add("one-access-point", "the Wi-Fi scan finds a single access point",
        [](Scenario &s) { s.access_points = 1; });
    add("camera1-broken", "the second camera fails its test", [](Scenario &s) { s.camera1_ok = false; });
    return all;
}

} // namespace

const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> all = build();
    return all;
}

const Scenario *find_scenario(const std::string &name) {
    for (const Scenario &s : scenarios()) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

} // namespace handset_sim
