// Display backlight (off, full, off) and keyboard backlight (full, off): the operator watches and judges.
#include "input_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "node_text.h"

#include "handset/platform.h"

#include <cstdio>
#include <fcntl.h>

namespace {

constexpr const char *kBacklightMax = "/sys/class/backlight/nrvn_backlight/max_brightness";
constexpr const char *kBacklightNode = "/sys/class/backlight/nrvn_backlight/brightness";
constexpr const char *kKeyblMax = "/sys/class/leds/keyboard-backlight/max_brightness";
constexpr const char *kKeyblNode = "/sys/class/leds/keyboard-backlight/brightness";

struct BacklightPriv {
    int run_counter;
    int max_brightness;
};

BacklightPriv *priv_of(CmdInterface *thiz) {
    return static_cast<BacklightPriv *>(thiz->priv);
}

int read_max_brightness(const char *op, const char *path) {
    int fd = hs::open(path, O_RDONLY);
    if (fd < 0) {
        LOGE("%s: open %s fail", op, path);
        return 0;
    }
    char text[9] = {};
    ssize_t n = hs::read(fd, text, 8);
    hs::close(fd);
    return n > 0 ? node_decimal(text) : 0;
}

void write_text(int fd, const char *text, size_t len) {
    if (hs::write(fd, text, len) < 0)
        LOGE("%s: write %s fail", "backlight", text);
}

// One execution of either test: its reply, the node open for writing and the brightness maximum as text.
struct BacklightRun {
    Parcel *reply;
    int fd;
    char max_text[16];
    size_t max_len;
};

// The start both tests share: the run counter's step, the maximum as text and the node opened. A node that
// does not open is answered with code 1 and logged under the test's name; false then.
bool start_run(CmdInterface *thiz, const char *node, const char *op, BacklightRun *run) {
    BacklightPriv *priv = priv_of(thiz);
    cmd_run_counter_step(&priv->run_counter, thiz->id, kOperatorRunLimit);
    run->max_len =
        static_cast<size_t>(std::snprintf(run->max_text, sizeof(run->max_text), "%d", priv->max_brightness));
    run->reply = cmd_reply_create(thiz);
    run->fd = hs::open(node, O_RDWR);
    if (run->fd < 0) {
        cmd_reply_code(thiz, run->reply, AUTOTEST_RET_FAIL);
        LOGE("%s: open %s fail", op, node);
        return false;
    }
    return true;
}

void end_run(BacklightRun *run) {
    if (run->fd >= 0)
        hs::close(run->fd);
    parcel_destroy(run->reply);
}

int backlight_cmd_execute(CmdInterface *thiz, Parcel *) {
    BacklightRun run;
    if (!start_run(thiz, kBacklightNode, __func__, &run)) {
        end_run(&run);
        return -1;
    }
    write_text(run.fd, "0", 1);
    hs::sleep_ms(100);
    cmd_reply_code(thiz, run.reply, AUTOTEST_RET_STEP1);

    hs::sleep_ms(2500);
    write_text(run.fd, run.max_text, run.max_len);
    LOGE("%s: write max_bright is %s", __func__, run.max_text);
    hs::sleep_ms(100);
    cmd_reply_code(thiz, run.reply, AUTOTEST_RET_STEP2);

    hs::sleep_ms(250);
    write_text(run.fd, "0", 1);
    cmd_reply_code(thiz, run.reply, AUTOTEST_RET_DONE);
    end_run(&run);
    return 0;
}

int keybl_cmd_execute(CmdInterface *thiz, Parcel *) {
    BacklightRun run;
    if (start_run(thiz, kKeyblNode, __func__, &run)) {
        write_text(run.fd, run.max_text, run.max_len);
        cmd_reply_code(thiz, run.reply, AUTOTEST_RET_STEP1);
        hs::sleep_ms(200);
        write_text(run.fd, "0", 1);
        cmd_reply_code(thiz, run.reply, AUTOTEST_RET_DONE);
    }
    end_run(&run);
    return 0;
}

} // namespace

CmdInterface *backlight_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, backlight_cmd_execute, sizeof(BacklightPriv));
    if (thiz != nullptr)
        priv_of(thiz)->max_brightness = read_max_brightness(__func__, kBacklightMax);
    return thiz;
}

CmdInterface *keybl_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, keybl_cmd_execute, sizeof(BacklightPriv));
    if (thiz != nullptr)
        priv_of(thiz)->max_brightness = read_max_brightness(__func__, kKeyblMax);
    return thiz;
}
