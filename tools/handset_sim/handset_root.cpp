#include "handset_root.h"

#include "version/serial_prefix.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace handset_sim {

namespace {

constexpr long long kPartitionSize = 10 * 1024 * 1024;

bool make_dirs(const std::string &path, std::string *error) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "mkdir " + part + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

bool write_file(const std::string &root, const std::string &path, const std::string &content,
                std::string *error, mode_t mode = 0644) {
    std::string full = root + path;
    if (!make_dirs(full.substr(0, full.rfind('/')), error))
        return false;
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        *error = "cannot write " + full;
        return false;
    }
    return ::chmod(full.c_str(), mode) == 0;
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

std::string calibration_list(int passes) {
    static const char *items[] = {"GSM850", "GSM900", "DCS1800", "PCS1900", "WCDMA1", "WCDMA2",
                                  "WCDMA5", "WCDMA8", "AFC",     "ADC",     "BATT",   "TEMP"};
    std::string list;
    for (int i = 0; i < passes && i < 12; ++i)
        list += std::string(items[i]) + " Pass\r\n";
    list += "LTE1 Not Test\r\nLTE3 Fail\r\n";
    return list;
}

// Only what the agent reads back is played: the camera program's marker and the Wi-Fi scan results. The
// handset's backend has recorded every command in shell.log already; nothing is given to a shell.
const char *kShellHandler = R"(#!/bin/sh
# The simulated handset's tools. The command comes as one argument and is only compared, never run.
R="$TESTAGENT_ROOT"
case "$1" in
"/system/bin/camera_test_auto 0")
    [ -e "$R/sim/camera0.ok" ] && : > "$R/data/cam_auto_ok.tmp" ;;
"/system/bin/camera_test_auto 1")
    [ -e "$R/sim/camera1.ok" ] && : > "$R/data/cam_auto_ok.tmp" ;;
"rm  /data/cam_auto_ok.tmp")
    rm -f "$R/data/cam_auto_ok.tmp" ;;
"wpa_cli scan_results > /data/wifi_test.txt")
    cp "$R/sim/scan_results" "$R/data/wifi_test.txt" ;;
"rm -f /data/wifi_test.txt")
    rm -f "$R/data/wifi_test.txt" ;;
esac
exit 0
)";

} // namespace

std::string handset_description(const Scenario &s) {
    std::ostringstream d;
    d << "# Simulated handset, scenario " << s.name << ": " << s.summary << "\n";
    if (s.display_nodes) {
        d << "node /sys/class/backlight/nrvn_backlight/brightness\n  text \"0\"\n";
        d << "node /sys/class/leds/keyboard-backlight/brightness\n  text \"0\"\n";
        d << "node /sys/devices/virtual/lcd_test/lcd/device\n  text \"\"\n";
        d << "node /sys/class/timed_output/vibrator/enable\n  text \"0\"\n";
    }
    d << "node /dev/input/event0\n  name sim-touchscreen\n";
    if (s.keypad) {
        d << "node /dev/input/event1\n  name nrvn-keypad\n";
        d << "  event 400 1 0x73 1\n  event 400 0 0 0\n  event 500 1 0x73 0\n  event 500 0 0 0\n";
        if (s.keys_pressed)
            d << "  event 700 1 0x72 1\n  event 700 0 0 0\n";
        d << "  event 900 1 116 1\n  event 900 0 0 0\n";
    }
    if (s.accelerometer) {
        d << "node /dev/input/event2\n  name kxtj9_accel\n";
        d << "  event 0 3 0 " << s.accel_x << "\n  event 0 3 1 " << s.accel_y << "\n  event 0 3 2 "
          << s.accel_z << "\n  event 0 0 0 0\n  repeat 20\n";
        d << "node /sys/class/g_sensor/g_sensor_class/device\n  text \"\"\n";
    }
    if (s.sensor_device)
        d << "node /dev/nrvn_sensor\n  ioctl 0x4004520D 0\n";
    if (s.proximity) {
        d << "node /sys/class/p_sensor/p_sensor_class/prox_on\n  text \"0\"\n";
        d << "node /sys/class/p_sensor/p_sensor_class/eng_test\n  after-write \"0\" "
          << quoted(s.proximity_low) << "\n  after-write \"1\" " << quoted(s.proximity_high) << "\n";
    }
    if (s.light_sensor)
        d << "node /sys/class/l_sensor/l_sensor_class/als_on\n  text \"0\"\n";
    if (s.headset_jack) {
        d << "node /sys/class/switch/h2w/state\n  at 0 \"0\\n\"\n";
        if (s.headset_plug_ms >= 0) {
            d << "  at " << s.headset_plug_ms << " \"1\\n\"\n";
            if (s.headset_unplug_ms >= 0)
                d << "  at " << s.headset_unplug_ms << " \"0\\n\"\n";
        }
    }
    if (s.fm_chip)
        d << "node /dev/rda5802_fm\n  ioctl 0x40045200 0\n";
    if (s.memory_card)
        d << "card /dev/block/mmcblk1p1 vfat 7744512 512\n";
    if (s.clock_rate != 1.0)
        d << "clock " << s.clock_rate << "\n";
    if (s.modem) {
        d << "engapi 0\n";
        for (int i = 0; i < s.modem_busy_replies; ++i)
            d << "  reply \"70,3,0,0,3\" \"+desterr\"\n";
        d << "  reply \"70,3,0,0,3\" " << quoted(calibration_list(s.calibration_passes)) << "\n";
        d << "  reply \"36,0\" " << quoted(s.sim1) << "\n";
        d << "engapi 1\n  reply \"36,0\" " << quoted(s.sim2) << "\n";
    }
    d << "node /sys/class/rfkill/rfkill0/state\n  text \"0\"\n";
    if (s.bluetooth) {
        d << "socket 31 3 1\n  ioctl 0x400448CA 0\n";
        d << "  ioctl 0x400448C9 0 fails " << s.hci_up_failures << "\n";
    }
    return d.str();
}

bool write_handset_root(const std::string &root, const Scenario &s, std::string *error) {
    auto file = [&](const std::string &path, const std::string &content, mode_t mode = 0644) {
        return write_file(root, path, content, error, mode);
    };
    if (!make_dirs(root + "/dev", error) || !make_dirs(root + "/data/misc/wifi", error) ||
        !make_dirs(root + "/sdcard", error) || !make_dirs(root + "/sim", error))
        return false;
    bool ok =
        file("/proc/cmdline", "console=ttyS1 androidboot.hardware=sim autotest_mode\n") &&
        file("/proc/hwinfo", "board=sim\noptionflags=0x1fff,0xffff\nkey_map=VOLUP,0x73,VOLDOWN,0x72\n") &&
        file(kPropertiesFile, "ro.build.qvr.ver=K1.02.17_user_20131101\n") &&
        file("/dev/block/mmcblk0p8", std::string(kSerialPrefix) + kSimulatedSerialNumber) &&
        file(kRecordPartition, "") &&
        file("/system/etc/wifi/wpa_supplicant.conf", "ctrl_interface=wlan0\n") &&
        file("/system/lib/modules/8189es.ko", "") && file("/handset.sim", handset_description(s)) &&
        file("/shell-handler", kShellHandler, 0755);
    if (!ok)
        return false;
    if (::truncate((root + kRecordPartition).c_str(), kPartitionSize) != 0) {
        *error = "cannot size the record partition";
        return false;
    }
    // Optional parts are written when the scenario has them and removed otherwise, so a root can be reused.
    auto optional = [&](bool wanted, const std::string &path, const std::string &content) {
        if (wanted)
            return file(path, content);
        ::unlink((root + path).c_str());
        return true;
    };
    ok = optional(s.display_nodes, "/sys/class/backlight/nrvn_backlight/max_brightness", "255\n") &&
         optional(s.display_nodes, "/sys/class/leds/keyboard-backlight/max_brightness", "31\n") &&
         optional(s.eeprom_passed, "/proc/eeprom_autotest", "pass\n") &&
         optional(s.half_scale_accelerometer, "/system/sps/mxc6225xc_addr/ko", "") &&
         optional(s.memory_card, "/dev/block/mmcblk1", "") &&
         optional(s.memory_card, "/dev/block/mmcblk1p1", "") &&
         optional(s.camera0_ok, "/sim/camera0.ok", "") && optional(s.camera1_ok, "/sim/camera1.ok", "") &&
         file("/sys/class/power_supply/battery/charger_voltage", s.charger_voltage + "\n") &&
         file("/sys/class/power_supply/battery/temp", s.battery_temp + "\n");
    ::unlink((root + "/data/cam_auto_ok.tmp").c_str());
    if (ok) {
        std::string results = "bssid / frequency / signal level / flags / ssid\n";
        for (int i = 0; i < s.access_points; ++i)
            results += "00:11:22:33:44:5" + std::to_string(i) + "\t2412\t-4" + std::to_string(i) +
                       "\t[WPA2-PSK-CCMP][ESS]\tline-" + std::to_string(i) + "\n";
        ok = file("/sim/scan_results", results);
    }
    return ok;
}

} // namespace handset_sim
