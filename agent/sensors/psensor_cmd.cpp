// Proximity sensor measured with its infrared LED low and high, and the light sensor's presence.
#include "sensor_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "cmd_listener.h"
#include "reverse_hex.h"

#include "handset/platform.h"

#include <cstdint>
#include <fcntl.h>

namespace {

constexpr const char *kLightEnable = "/sys/class/l_sensor/l_sensor_class/als_on";
constexpr const char *kProxEnable = "/sys/class/p_sensor/p_sensor_class/prox_on";
constexpr const char *kProxLed = "/sys/class/p_sensor/p_sensor_class/eng_test";

struct PsensorPriv {
    int l_passed;
    int p_passed;
};

// Reads the measured value back from the LED node; false when the read fails.
bool read_proximity(int fd, char *text, ssize_t *count) {
    hs::lseek(fd, 0, SEEK_SET);
    *count = hs::read(fd, text, 8);
    return *count >= 0;
}

void p_test(PsensorPriv *priv) {
    int prox_fd = hs::open(kProxEnable, O_RDWR);
    int led_fd = hs::open(kProxLed, O_RDWR);
    hs::sleep_ms(100);
    priv->p_passed = 0;
    if (prox_fd < 0) {
        LOGE("psensor open wrong");
        if (led_fd >= 0)
            hs::close(led_fd);
        return;
    }
    if (led_fd < 0) {
        LOGE("p_led_fd open wrong");
        hs::close(prox_fd);
        return;
    }
    hs::write(prox_fd, "1", 1);
    hs::sleep_ms(200);
    hs::write(led_fd, "0", 1); // LED low
    hs::sleep_ms(200);

    char low[9] = {};
    char high[9] = {};
    ssize_t n = 0;
    if (!read_proximity(led_fd, low, &n)) {
        LOGE("%s: read %s fail", "p_test", kProxLed);
    } else {
        int data0 = static_cast<int>(reverse_hex_value(low));
        LOGE("led low p_sensor ret = %d  data[0]=%d buff= %s", static_cast<int>(n), data0, low);
        hs::write(led_fd, "1", 1); // LED high
        hs::sleep_ms(300);
        if (!read_proximity(led_fd, high, &n)) {
            LOGE("%s:hight  read %s fail", "p_test", kProxLed);
        } else {
            int data1 = static_cast<int>(reverse_hex_value(high));
            LOGE("led hight p_sensor ret =%d data[1]=%d buff2= %s", static_cast<int>(n), data1, high);
            priv->p_passed = psensor_readings_pass(data0, data1) ? 1 : 0;
            LOGE("priv->p_passed = %d", priv->p_passed);
        }
    }
    // The sensor stays enabled and the LED high, as the measurement left them.
    hs::close(prox_fd);
    hs::close(led_fd);
}

int psensor_cmd_execute(CmdInterface *thiz, Parcel *) {
    PsensorPriv *priv = static_cast<PsensorPriv *>(thiz->priv);
    priv->l_passed = 0;
    priv->p_passed = 0;
    int light_fd = hs::open(kLightEnable, O_RDWR);
    if (light_fd >= 0)
        priv->l_passed = 1;
    p_test(priv);
    cmd_listener_send_trace(thiz->listener, "P_L_sensore test...");
    bool passed = priv->l_passed == 1 && priv->p_passed == 1;
    cmd_reply_verdict(thiz, passed);
    if (light_fd >= 0)
        hs::close(light_fd);
    return 0;
}

} // namespace

bool psensor_readings_pass(int data0, int data1) {
    // Node values of eight hexadecimal digits take the whole range of an int: the difference needs more.
    const int64_t d = static_cast<int64_t>(data1) - data0;
    return (d > 32 && data1 > 64) || (d <= 32 && data1 == 255 && data0 > 32);
}

CmdInterface *psensor_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, psensor_cmd_execute, sizeof(PsensorPriv));
}
