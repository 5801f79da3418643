// Charger: the charger voltage and the battery temperature must lie in range.
#include "peripheral_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "input/node_text.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kChargerVoltage = "/sys/class/power_supply/battery/charger_voltage";
constexpr const char *kBatteryTemp = "/sys/class/power_supply/battery/temp";
// The name the log has always carried for the voltage reading.
constexpr const char *kVoltageLogName = "/sys/class/power_supply/usb/online";
constexpr int kNoTemperature = -1000;

int eng_chrtest_temp() {
    int fd = hs::open(kBatteryTemp, O_RDONLY);
    if (fd < 0)
        return kNoTemperature;
    char text[17] = {};
    ssize_t n = hs::read(fd, text, 16);
    hs::close(fd);
    if (n <= 0)
        return kNoTemperature;
    int value = node_decimal(text);
    LOGE("%s: temp text %s value %d", __func__, text, value);
    return value;
}

int charge_cmd_execute(CmdInterface *thiz, Parcel *) {
    int fd = hs::open(kChargerVoltage, O_RDONLY);
    LOGE("%s: AUTOTEST_CHARGE test", __func__);
    char text[9] = {};
    if (fd >= 0) {
        if (hs::read(fd, text, 8) < 0)
            text[0] = '\0';
        hs::close(fd);
    }
    LOGE("%s: read %s is %s", __func__, kVoltageLogName, text);
    int voltage = node_decimal(text);
    int temp = eng_chrtest_temp();
    bool passed = charge_in_range(voltage, temp);
    if (passed)
        LOGE("%s: pass AUTOTEST_CHARGE", __func__);
    else
        LOGE("%s: fail AUTOTEST_CHARGE", __func__);
    cmd_reply_verdict(thiz, passed);
    return 0;
}

} // namespace

bool charge_in_range(int voltage_mv, int temp_tenths) {
    return voltage_mv > 3500 && temp_tenths >= -49 && temp_tenths <= 599;
}

CmdInterface *charge_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, charge_cmd_execute, 0);
}
