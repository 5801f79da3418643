// Key test: every key of the handset's key map and the power key must be pressed within 6 seconds.
//
// A timer thread bounds the wait: it ends the wait by clearing the wait flag and writing "wake" into the
// command's wake pipe. The execute waits for the timer thread before it replies, so no thread outlives a run.
// Marks of pressed keys are never cleared: once every key was pressed, later runs pass at their first event.
#include "input_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "input_device.h"
#include "node_text.h"
#include "reverse_hex.h"
#include "run_bits.h"

#include "handset/input_event.h"
#include "handset/platform.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {

constexpr const char *kHwinfo = "/proc/hwinfo";
constexpr const char *kKeypadName = "nrvn-keypad";
constexpr int kMaxKeys = 64;
constexpr int kPressedMark = 0xFFFF;
constexpr int kPowerKey = 116;
constexpr unsigned kTimerStepMs = 200;
constexpr int kTimerSteps = 30; // 6 seconds
constexpr const char *kWakeMsg = "wake";

struct KeypressPriv {
    int keys[kMaxKeys];
    int key_count;
    std::atomic<int> wait_flag; // 1 while the execute waits for keys; shared with the timer thread
    int wake_pipe[2];
};

KeypressPriv *priv_of(CmdInterface *thiz) {
    return static_cast<KeypressPriv *>(thiz->priv);
}

void add_key(KeypressPriv *priv, int code) {
    if (priv->key_count < kMaxKeys)
        priv->keys[priv->key_count++] = code;
}

// "LABEL,CODE,LABEL,CODE..." after the first '='; each code is read from its first '0' on.
void parse_key_map(KeypressPriv *priv, const char *map) {
    const char *eq = std::strchr(map, '=');
    if (eq == nullptr)
        return;
    const char *piece = eq + 1;
    for (int index = 0;; ++index) {
        const char *end = std::strchr(piece, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - piece) : std::strlen(piece);
        if (index % 2 == 1 && priv->key_count < kMaxKeys - 1) { // one slot stays for the power key
            const char *zero = static_cast<const char *>(std::memchr(piece, '0', len));
            int code = 0;
            if (zero != nullptr) {
                size_t n = len - static_cast<size_t>(zero - piece);
                while (n > 0 && std::isspace(static_cast<unsigned char>(zero[n - 1])))
                    --n;
                code = static_cast<int>(reverse_hex_value_n(zero, n));
            }
            add_key(priv, code);
        }
        if (end == nullptr)
            break;
        piece = end + 1;
    }
}

void keypress_cmd_init_keys(KeypressPriv *priv) {
    priv->key_count = 0;
    priv->wait_flag = 0;
    priv->wake_pipe[0] = priv->wake_pipe[1] = -1;
    int fd = hs::open(kHwinfo, O_RDONLY);
    if (fd < 0) {
        LOGE("%s: can not open %s", __func__, kHwinfo);
        hs::pipe(priv->wake_pipe);
        return;
    }
    TextLines lines;
    text_lines_init(&lines, fd);
    char line[1024];
    const char *map = nullptr;
    while (map == nullptr && text_lines_next(&lines, line, sizeof(line))) {
        if (const char *at = std::strstr(line, "key_map_auto")) {
            LOGE("%s: get keymap_at: %s", __func__, at);
            map = at;
            break;
        }
        LOGE("NO AT KEY_MAP");
        if (const char *plain = std::strstr(line, "key_map")) {
            LOGE("NO AT KEY_MAP used key_map default");
            LOGE("%s: get keymay: %s", __func__, plain);
            map = plain;
        }
    }
    if (map != nullptr) {
        parse_key_map(priv, map);
        add_key(priv, kPowerKey);
    }
    hs::close(fd);
    hs::pipe(priv->wake_pipe);
}

void *keypress_cmd_timer_thread(void *arg) {
    KeypressPriv *priv = static_cast<KeypressPriv *>(arg);
    int i = 0;
    while (i < kTimerSteps && priv->wait_flag.load() == 1) {
        hs::sleep_ms(kTimerStepMs);
        ++i;
    }
    priv->wait_flag = 0;
    LOGE("%s: i = %d send WAKE_MSG %s", __func__, i, kWakeMsg);
    if (hs::write(priv->wake_pipe[1], kWakeMsg, std::strlen(kWakeMsg)) < 0)
        LOGE("%s: write wake pipe fail", __func__);
    return nullptr;
}

bool all_pressed(const KeypressPriv *priv) {
    for (int i = 0; i < priv->key_count; ++i) {
        if (priv->keys[i] != kPressedMark)
            return false;
    }
    return true;
}

void log_keys(const KeypressPriv *priv, const char *op) {
    for (int i = 0; i < priv->key_count; ++i)
        LOGE("%s: keys[%d] = 0x%x", op, i, priv->keys[i]);
}

// Waits for the keys; true when every key was pressed before the wake. An event device that reports an error
// or hang-up (or reads end of file) will bring no more keys: it is left out of the poll and the wait goes on
// for the timer alone, instead of spinning on a poll that returns at once.
bool wait_for_keys(KeypressPriv *priv, struct pollfd *fds) {
    while (priv->wait_flag.load() == 1) {
        if (hs::poll(fds, 2, -1) < 0)
            return false;
        if ((fds[0].revents & POLLIN) != 0) {
            LOGE("%s: receive input event", "keypress_cmd_execute");
            input_event32 ev;
            ssize_t n = hs::read(fds[0].fd, &ev, sizeof(ev));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                LOGE("%s: input device gone, waiting for the timer", "keypress_cmd_execute");
                fds[0].fd = -1;
            } else if (n == static_cast<ssize_t>(sizeof(ev))) {
                if (ev.type == kEvSyn)
                    continue;
                LOGE("%s: get keyevent 0x%x, value: %d", "keypress_cmd_execute", ev.code, ev.value);
                if (ev.type == kEvKey && ev.value > 0) {
                    for (int i = 0; i < priv->key_count; ++i) {
                        if (priv->keys[i] == ev.code)
                            priv->keys[i] = kPressedMark;
                    }
                }
            }
        } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            LOGE("%s: input device gone, waiting for the timer", "keypress_cmd_execute");
            fds[0].fd = -1;
        }
        if (fds[1].revents == POLLIN) {
            LOGE("%s: receive wake event", "keypress_cmd_execute");
            char msg[129] = {};
            ssize_t n = hs::read(fds[1].fd, msg, 128);
            if (n < 0)
                msg[0] = '\0';
            LOGE("%s: get pipe msg: %s", "keypress_cmd_execute", msg);
        }
        if (priv->key_count == 0 || all_pressed(priv)) {
            LOGE("%s: pass the test break", "keypress_cmd_execute");
            return true;
        }
    }
    return false;
}

int keypress_cmd_execute(CmdInterface *thiz, Parcel *) {
    KeypressPriv *priv = priv_of(thiz);
    struct pollfd *fds = static_cast<struct pollfd *>(std::calloc(2, sizeof(struct pollfd)));
    if (fds == nullptr)
        return -1;
    log_keys(priv, __func__);
    Parcel *reply = cmd_reply_create(thiz);

    bool passed = false;
    int fd = open_input_by_name(kKeypadName, O_RDONLY);
    if (fd >= 0) {
        priv->wait_flag = 1;
        fds[0].fd = fd;
        fds[0].events = POLLIN;
        fds[1].fd = priv->wake_pipe[0];
        fds[1].events = POLLIN;
        hs::thread_t timer;
        if (hs::thread_create(&timer, keypress_cmd_timer_thread, priv) == 0) {
            cmd_reply_code(thiz, reply, AUTOTEST_RET_STEP1);
            passed = wait_for_keys(priv, fds);
            priv->wait_flag = 0;
            hs::thread_join(timer);
        } else {
            // Without the timer nothing would bound the wait: the test cannot run.
            LOGE("%s: create timer thread fail", __func__);
            priv->wait_flag = 0;
        }
    }

    run_bits_set_pass(thiz->id, passed);
    log_keys(priv, __func__);
    cmd_reply_code(thiz, reply, passed ? AUTOTEST_RET_OK : AUTOTEST_RET_FAIL);
    parcel_destroy(reply);
    if (fd >= 0)
        hs::close(fd);
    std::free(fds);
    return 0;
}

void keypress_cmd_destroy(CmdInterface *thiz) {
    KeypressPriv *priv = priv_of(thiz);
    if (priv->wake_pipe[0] >= 0)
        hs::close(priv->wake_pipe[0]);
    if (priv->wake_pipe[1] >= 0)
        hs::close(priv->wake_pipe[1]);
    priv->~KeypressPriv();
    cmd_interface_default_destroy(thiz);
}

} // namespace

CmdInterface *keypress_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, keypress_cmd_execute, sizeof(KeypressPriv));
    if (thiz == nullptr)
        return nullptr;
    thiz->destroy = keypress_cmd_destroy;
    keypress_cmd_init_keys(new (thiz->priv) KeypressPriv());
    return thiz;
}
