// Sensor control switch: the sensor device's control goes 0, 1, 0 while the operator watches.
#include "sensor_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

#include <fcntl.h>

namespace {

constexpr const char *kSensorDevice = "/dev/nrvn_sensor";
// Write direction, type 'R', number 13, one int.
constexpr unsigned long kSensorControl = 0x4004520D;
constexpr int kSwitchRunLimit = 2;

struct SensorSwitchPriv {
    int run_counter;
    int fd;
};

void sensor_control(int fd, int value) {
    if (hs::ioctl(fd, kSensorControl, &value) < 0)
        LOGE("%s: ioctl %d fail", "sensor_switch_cmd_execute", value);
}

int sensor_switch_cmd_execute(CmdInterface *thiz, Parcel *) {
    SensorSwitchPriv *priv = static_cast<SensorSwitchPriv *>(thiz->priv);
    cmd_run_counter_step(&priv->run_counter, thiz->id, kSwitchRunLimit);
    Parcel *reply = cmd_reply_create(thiz);
    priv->fd = hs::open(kSensorDevice, O_RDWR);
    sensor_control(priv->fd, 0);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
    hs::sleep_ms(100);
    sensor_control(priv->fd, 1);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP2);
    hs::sleep_ms(100);
    sensor_control(priv->fd, 0);
    cmd_reply_code(thiz, reply, AUTOTEST_RET_DONE);
    if (priv->fd >= 0)
        hs::close(priv->fd);
    priv->fd = -1;
    parcel_destroy(reply);
    return 0;
}

} // namespace

CmdInterface *sensor_switch_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, sensor_switch_cmd_execute, sizeof(SensorSwitchPriv));
    if (thiz != nullptr)
        static_cast<SensorSwitchPriv *>(thiz->priv)->fd = -1;
    return thiz;
}
