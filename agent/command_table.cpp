#include "command_table.h"

#include "audio/audio_cmds.h"
#include "input/input_cmds.h"
#include "peripherals/peripheral_cmds.h"
#include "radio/radio_cmds.h"
#include "record/saved_flag_cmd.h"
#include "version/getoption.h"
#include "version/version_info.h"
#include "sensors/sensor_cmds.h"

// Each command's sub cmd is given here and nowhere else: the create operation hands it to the command. The
// audio group keeps its ids as constants of its own, since its background switches compare every frame's sub
// cmd with them.
namespace {

const CommandEntry kCommandTable[] = {
    {0x00, "version_info", version_info_create},
    {0xFF, "getoption", getoption_cmd_init},
    {0x01, "backlight_cmd", backlight_cmd_create},
    {kPhoneLoopbackCmdId, "phone_loopback_cmd", phone_loopback_cmd_create},
    {kHeadsetLoopbackCmdId, "headset_loopback_cmd", headset_loopback_cmd_create},
    {0x05, "keypress_cmd", keypress_cmd_create},
    {0x04, "eeprom_cmd", eeprom_cmd_create},
    {0x06, "vibrator_cmd", vibrator_cmd_create},
    {kReceiveCmdId, "receive_cmd", receive_cmd_create},
    {0x08, "lcd_cmd", lcd_cmd_create},
    {kRingCmdId, "ring_cmd", ring_cmd_create},
    {0x0A, "headset_cmd", headset_cmd_create},
    {0x14, "cft_cmd", cft_cmd_create},
    {0x16, "sensor_switch_cmd", sensor_switch_cmd_create},
    {0x0D, "reserved_cmd", reserved_cmd_create},
    {0x17, "psensor_cmd", psensor_cmd_create},
    {0x18, "charge_cmd", charge_cmd_create},
    {0x0F, "fm_cmd", fm_cmd_create},
    {0x0C, "memorycard_cmd", memorycard_cmd_create},
    {0x0B, "rtc_cmd", rtc_cmd_create},
    {0x10, "camera_cmd (camera 0)", camera0_cmd_create},
    {0x11, "camera_cmd (camera 1)", camera1_cmd_create},
    {0x15, "gsensor_cmd", gsensor_cmd_create},
    {0x1A, "sim_cmd", sim_cmd_create},
    {0x0E, "bluetooth_cmd", bluetooth_cmd_create},
    {0x19, "wifi_cmd", wifi_cmd_create},
    {0x1C, "saved_flag_cmd", saved_flag_cmd_create},
    {0x12, "reserved_cmd", reserved_cmd_create},
    {0x1B, "keybl_cmd", keybl_cmd_create},
    {0x13, "reserved_cmd", reserved_cmd_create},
};

} // namespace

const CommandEntry *command_table(size_t *count) {
    *count = sizeof(kCommandTable) / sizeof(kCommandTable[0]);
    return kCommandTable;
}

CmdInterface *command_table_create(CmdListener *listener, CmdCreateFn create) {
    for (const CommandEntry &entry : kCommandTable) {
        if (entry.create == create && create != NULL)
            return create(listener, entry.id);
    }
    return NULL;
}
