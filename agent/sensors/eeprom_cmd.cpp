// Touch panel EEPROM: its self-test leaves a proc node behind when it passed.
#include "sensor_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

namespace {

constexpr const char *kEepromResult = "/proc/eeprom_autotest";

int eeprom_cmd_execute(CmdInterface *thiz, Parcel *) {
    struct stat st;
    bool passed = hs::stat(kEepromResult, &st) == 0;
    LOGE("epprom_cmd");
    if (passed)
        LOGE("tp at24_autotest pass!");
    else
        LOGE("tp at24_autotest failed");
    cmd_reply_verdict(thiz, passed);
    return 0;
}

} // namespace

CmdInterface *eeprom_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, eeprom_cmd_execute, 0);
}
