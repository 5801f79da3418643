// Accelerometer: sampled for 3 seconds by a thread of its own while the handset lies flat; at most two
// readings may fall outside the band of 1 g on the vertical axis.
//
// The sampling thread lives for one run: the execute ends sampling after its verdict and joins the thread.
// The thread waits for events with a bounded poll, so a sensor that has gone quiet cannot keep it (and with
// it the listener) waiting.
#include "sensor_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "input/input_device.h"

#include "handset/input_event.h"
#include "handset/platform.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>

namespace {

constexpr const char *kAccelName = "kxtj9_accel";
constexpr const char *kAccelControl = "/sys/class/g_sensor/g_sensor_class/device";
constexpr const char *kHalfScaleMarker = "/system/sps/mxc6225xc_addr/ko";
constexpr unsigned kSampleMs = 3000;
constexpr int kAllowedFailures = 2;
constexpr int kUnusable = 5; // no sensor: more failures than allowed
constexpr int kPollSliceMs = 200;
constexpr float kMilliGToMs2 = 0.00981f;

// Shared by the execute (listener's thread) and the sampling thread.
std::atomic<int> fail_num{0};
std::atomic<int> gsensor_running{0};

struct GsensorPriv {
    int control_fd; // -1 while closed
};

bool gsensor_test_open(GsensorPriv *priv) {
    priv->control_fd = hs::open(kAccelControl, O_RDWR);
    if (priv->control_fd < 0) {
        LOGE("%s: open %s fail", __func__, kAccelControl);
        return false;
    }
    hs::write(priv->control_fd, "start 400", 9);
    hs::write(priv->control_fd, "on", 2);
    return true;
}

void gsensor_test_close(GsensorPriv *priv) {
    if (priv->control_fd < 0) {
        LOGE("%s: cannot get a invalid handle", __func__);
        return;
    }
    hs::write(priv->control_fd, "stop", 4);
    hs::write(priv->control_fd, "off", 3);
    hs::close(priv->control_fd);
    priv->control_fd = -1;
}

void sample(int fd, bool half_scale) {
    float axis[3] = {0, 0, 0};
    unsigned updated = 0;
    struct pollfd p = {fd, POLLIN, 0};
    while (gsensor_running.load() != 0) {
        p.revents = 0;
        int ready = hs::poll(&p, 1, kPollSliceMs);
        if (ready <= 0)
            continue;
        // An error or hang-up (or end of file) means no more readings will come: polling on would return at
        // once, over and over, until the execute ends sampling.
        if ((p.revents & POLLIN) == 0) {
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                LOGE("%s: event device gone", __func__);
                return;
            }
            continue;
        }
        input_event32 ev;
        ssize_t n = hs::read(fd, &ev, sizeof(ev));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            LOGE("%s: event device gone", __func__);
            return;
        }
        if (n < static_cast<ssize_t>(sizeof(ev)))
            continue;
        if (ev.type == kEvAbs && ev.code <= 2) {
            axis[ev.code] = static_cast<float>(ev.value) * kMilliGToMs2;
            updated |= 1u << ev.code;
        } else if (ev.type == kEvSyn && updated != 0) {
            float x = axis[0], y = axis[1], z = axis[2];
            float gval = std::sqrt(x * x + y * y + z * z);
            if (!gsensor_reading_in_band(x, y, z, half_scale))
                ++fail_num;
            LOGE("*** x=%f y=%f z=%f gval =%f fail_num=%d ***", x, y, z, gval, fail_num.load());
            updated = 0;
        }
    }
}

void *gsensor_sampling_thread(void *arg) {
    GsensorPriv *priv = static_cast<GsensorPriv *>(arg);
    int fd = open_input_by_name(kAccelName, O_RDONLY);
    if (fd < 0) {
        fail_num = kUnusable;
        return nullptr;
    }
    struct stat st;
    bool half_scale = hs::stat(kHalfScaleMarker, &st) == 0;
    if (gsensor_test_open(priv)) {
        sample(fd, half_scale);
        gsensor_test_close(priv);
    } else {
        fail_num = kUnusable;
    }
    hs::close(fd);
    return nullptr;
}

int gsensor_cmd_execute(CmdInterface *thiz, Parcel *) {
    GsensorPriv *priv = static_cast<GsensorPriv *>(thiz->priv);
    fail_num = 0;
    gsensor_running = 1;
    hs::thread_t sampler;
    bool started = hs::thread_create(&sampler, gsensor_sampling_thread, priv) == 0;
    if (!started) {
        LOGE("%s: create sampling thread fail", __func__);
        fail_num = kUnusable;
    }
    hs::sleep_ms(kSampleMs);
    bool passed = fail_num.load() <= kAllowedFailures;
    cmd_reply_verdict(thiz, passed);
    gsensor_running = 0;
    if (started)
        hs::thread_join(sampler);
    return 0;
}

} // namespace

bool gsensor_reading_in_band(float x, float y, float z, bool half_scale) {
    const float low = half_scale ? 4.0f : 9.0f;
    const float high = half_scale ? 6.0f : 11.0f;
    if (!(-1.3f < x && x < 1.3f && -1.3f < y && y < 1.3f))
        return false;
    return z > 0 ? (low < z && z < high) : (-high < z && z < -low);
}

CmdInterface *gsensor_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, gsensor_cmd_execute, sizeof(GsensorPriv));
    if (thiz != nullptr)
        static_cast<GsensorPriv *>(thiz->priv)->control_fd = -1;
    return thiz;
}
