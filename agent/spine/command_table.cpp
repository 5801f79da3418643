#include "command_table.h"

#include "audio/audio_cmds.h"
#include "input/input_cmds.h"
#include "peripherals/peripheral_cmds.h"
#include "radio/radio_cmds.h"
#include "record/saved_flag_cmd.h"
#include "version/getoption.h"
#include "version/version_info.h"
#include "sensors/sensor_cmds.h"

// Commands of the other groups declare their create operations in their own headers; each entry below names the
// sub cmd it answers to.
namespace {

const CmdCreateFn kCommandTable[] = {
    version_info_create,    // 0x00 version_info
    getoption_cmd_init,     // 0xFF getoption
    backlight_cmd_create,   // 0x01 backlight_cmd
    phone_loopback_cmd_create, // 0x02 phone_loopback_cmd
    headset_loopback_cmd_create, // 0x03 headset_loopback_cmd
    keypress_cmd_create,    // 0x05 keypress_cmd
    eeprom_cmd_create,      // 0x04 eeprom_cmd
    vibrator_cmd_create,    // 0x06 vibrator_cmd
    receive_cmd_create,     // 0x07 receive_cmd
    lcd_cmd_create,         // 0x08 lcd_cmd
    ring_cmd_create,        // 0x09 ring_cmd
    headset_cmd_create,     // 0x0A headset_cmd
    cft_cmd_create,         // 0x14 cft_cmd
    sensor_switch_cmd_create, // 0x16 sensor_switch_cmd
    reserved_cmd_0d_create, // 0x0D reserved_cmd
    psensor_cmd_create,     // 0x17 psensor_cmd
    charge_cmd_create,      // 0x18 charge_cmd
    fm_cmd_create,          // 0x0F fm_cmd
    memorycard_cmd_create,  // 0x0C memorycard_cmd
    rtc_cmd_create,         // 0x0B rtc_cmd
    camera0_cmd_create,     // 0x10 camera_cmd (camera 0)
    camera1_cmd_create,     // 0x11 camera_cmd (camera 1)
    gsensor_cmd_create,     // 0x15 gsensor_cmd
    sim_cmd_create,         // 0x1A sim_cmd
    bluetooth_cmd_create,   // 0x0E bluetooth_cmd
    wifi_cmd_create,        // 0x19 wifi_cmd
    saved_flag_cmd_create,  // 0x1C saved_flag_cmd
    reserved_cmd_12_create, // 0x12 reserved_cmd
    keybl_cmd_create,       // 0x1B keybl_cmd
    reserved_cmd_13_create, // 0x13 reserved_cmd
};

} // namespace

const CmdCreateFn *command_table(size_t *count) {
    *count = sizeof(kCommandTable) / sizeof(kCommandTable[0]);
    return kCommandTable;
}
