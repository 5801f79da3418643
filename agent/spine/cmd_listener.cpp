#include "cmd_listener.h"

#include "agent_log.h"
#include "log_run.h"
#include "command_table.h"
#include "run_bits.h"

#include <cstdlib>
#include <new>
#include <cstring>
#include <fcntl.h>

namespace {

const uint8_t kBootFrame[] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, kMainCmdControl, kSubCmdBoot, 0x7E};

// Poll results that say the port is gone: the far end hung up, or the descriptor is no longer usable.
constexpr short kPortGone = POLLHUP | POLLERR | POLLNVAL;

void *cmd_listener_timer_thread(void *arg) {
    CmdListener *thiz = static_cast<CmdListener *>(arg);
    for (;;) {
        hs::sleep_ms(kBootRepeatMs);
        // The agent never ends its loop; a tool or test that does (cmd_listener_stop) ends the timer too,
        // even when it stopped the loop before the loop had cleared the flag.
        if (thiz->autotest_on.load() != 0 || thiz->running.load() != 1)
            break;
        char tick = 't';
        if (hs::write(thiz->ctrl_pipe[1], &tick, 1) != 1)
            LOGE("%s: pipe write fail", __func__);
        LOGE("autotest_on=%d\n", thiz->autotest_on.load());
    }
    return NULL;
}

void write_boot_frame(CmdListener *thiz, int attempts) {
    if (thiz->fd < 0)
        return; // the port is away; it announces the agent again when it opens
    for (int i = 0; i < attempts; ++i) {
        if (hs::write(thiz->fd, kBootFrame, sizeof(kBootFrame)) > 0)
            return;
        if (i + 1 < attempts)
            hs::sleep_ms(300);
    }
}

bool configure_port(CmdListener *thiz) {
    if (hs::tcgetattr(thiz->fd, &thiz->tio) != 0)
        return false;
    hs::tcflush(thiz->fd, TCIFLUSH);
    thiz->tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | CSTOPB | PARENB);
    thiz->tio.c_cflag |= B115200 | CS8;
    thiz->tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    thiz->tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    thiz->tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    thiz->tio.c_cc[VMIN] = 0;
    thiz->tio.c_cc[VTIME] = 0;
    return hs::tcsetattr(thiz->fd, TCSANOW, &thiz->tio) == 0;
}

CmdInterface *cmd_listener_find_cmd(CmdListener *thiz, uint8_t sub_cmd) {
    CmdInterface *cmd = thiz->cmds.find(sub_cmd);
    if (cmd != NULL)
        LOGE("%s: get CmdInterface for cmd 0x%x", __func__, sub_cmd);
    return cmd;
}

void notify_frame_observers(CmdListener *thiz, FrameObserverStage stage, uint8_t sub_cmd) {
    for (int i = 0; i < thiz->frame_observer_count[stage]; ++i)
        thiz->frame_observers[stage][i](sub_cmd);
}

// One frame's work: bookkeeping of the run, the groups' observers, then the dispatch.
void cmd_listener_on_frame(CmdListener *thiz) {
    uint8_t main_cmd = 0, sub_cmd = 0;
    parcel_get_main_cmd(thiz->rx_parcel, &main_cmd);
    parcel_get_sub_cmd(thiz->rx_parcel, &sub_cmd);
    LOGE("cmd_listener_on_data_available: get parcel's main cmd: 0x%x, sub cmd: 0x%x", main_cmd, sub_cmd);
    run_bits_note_received(sub_cmd);

    notify_frame_observers(thiz, FRAME_OBSERVER_BEFORE_DISPATCH, sub_cmd);

    if (sub_cmd == kSubCmdAnswer)
        thiz->autotest_on.store(1);

    if (main_cmd == kMainCmdControl) {
        if (sub_cmd == kSubCmdEnable)
            thiz->cmd_enabled = 1;
    } else if (main_cmd == kMainCmdTest && thiz->cmd_enabled == 1) {
        cmd_interface_execute(cmd_listener_find_cmd(thiz, sub_cmd), thiz->rx_parcel);
    }

    notify_frame_observers(thiz, FRAME_OBSERVER_AFTER_DISPATCH, sub_cmd);
}

// Hands the held bytes to the codec and forgets them: a whole frame is parsed and run; anything else is
// refused by the codec, which logs why.
void parse_held_bytes(CmdListener *thiz) {
    int status = parcel_set_buf(thiz->rx_parcel, thiz->rx.bytes, thiz->rx.held);
    frame_reader_reset(&thiz->rx);
    if (status == PARCEL_OK)
        cmd_listener_on_frame(thiz);
}

// One read, into what is held of the frame being received. Bytes after a completed frame in the same read are
// not kept, as they never were: the station sends a frame only after the previous one's work.
void cmd_listener_on_data_available(CmdListener *thiz) {
    LOGE("%s: uart have POLLIN", __func__);
    ssize_t n = hs::read(thiz->fd, frame_reader_space(&thiz->rx), frame_reader_room(&thiz->rx));
    if (n < 0) {
        LOGE("%s: read error\n", __func__);
        return;
    }
    if (n == 0)
        return;
    switch (frame_reader_add(&thiz->rx, static_cast<size_t>(n), hs::monotonic_ms())) {
    case FRAME_READER_EMPTY:
    case FRAME_READER_PARTIAL:
        return;
    case FRAME_READER_COMPLETE:
    case FRAME_READER_HOPELESS:
        parse_held_bytes(thiz);
        return;
    }
}

// A partial frame whose next piece did not come within the gap is given up like any malformed input.
void give_up_stale_frame(CmdListener *thiz) {
    if (frame_reader_gap_left_ms(&thiz->rx, hs::monotonic_ms()) == 0)
        parse_held_bytes(thiz);
}

bool open_port(CmdListener *thiz) {
    thiz->fd = hs::open(kStationPort, O_RDWR | O_NOCTTY);
    if (thiz->fd < 0)
        return false;
    if (!configure_port(thiz)) {
        hs::close(thiz->fd);
        thiz->fd = -1;
        return false;
    }
    thiz->fds[1].fd = thiz->fd;
    return true;
}

// The port hung up or failed: close it (what was held of a frame goes with it) and open it again later.
void close_gone_port(CmdListener *thiz, short revents) {
    LOGE("%s: %s hung up (poll events 0x%x); closing it to open it again", __func__, kStationPort, revents);
    hs::close(thiz->fd);
    thiz->fd = -1;
    thiz->fds[1].fd = -1;
    frame_reader_reset(&thiz->rx);
    thiz->reopen_failures = 0;
    thiz->reopen_at_ms = hs::monotonic_ms() + kPortReopenIntervalMs;
}

void try_reopen_port(CmdListener *thiz) {
    int64_t now = hs::monotonic_ms();
    if (now < thiz->reopen_at_ms)
        return;
    if (!open_port(thiz)) {
        if (thiz->reopen_failures++ == 0)
            LOGE("%s: %s cannot be opened yet; trying every %d ms", __func__, kStationPort,
                 kPortReopenIntervalMs);
        thiz->reopen_at_ms = now + kPortReopenIntervalMs;
        return;
    }
    LOGE("%s: %s open again after %d failed attempts", __func__, kStationPort, thiz->reopen_failures);
    write_boot_frame(thiz, 1); // a station on the new link learns that the agent is there
}

// How long the next poll may wait: for ever, unless a partial frame's gap or a reopen attempt is due.
int poll_timeout_ms(CmdListener *thiz) {
    int64_t now = hs::monotonic_ms();
    if (thiz->fd < 0)
        return thiz->reopen_at_ms <= now ? 0 : static_cast<int>(thiz->reopen_at_ms - now);
    return frame_reader_gap_left_ms(&thiz->rx, now);
}

} // namespace

CmdListener *cmd_listener_create() {
    CmdListener *thiz = new (std::nothrow) CmdListener();
    if (thiz == NULL)
        return NULL;
    thiz->running = 0;
    thiz->cmd_enabled = 0;
    for (int &count : thiz->frame_observer_count)
        count = 0;
    thiz->ctrl_pipe[0] = thiz->ctrl_pipe[1] = -1;

    frame_reader_reset(&thiz->rx);
    thiz->reopen_at_ms = 0;
    thiz->reopen_failures = 0;

    thiz->fd = hs::open(kStationPort, O_RDWR | O_NOCTTY);
    if (thiz->fd < 0) {
        LOGE("%s: fail to open %s", __func__, kStationPort);
        delete thiz;
        return NULL;
    }
    if (!configure_port(thiz)) {
        LOGE("%s: uart init fail", __func__);
        hs::close(thiz->fd);
        delete thiz;
        return NULL;
    }

    if (hs::pipe(thiz->ctrl_pipe) != 0) {
        LOGE("%s: pipe fail", __func__);
        hs::close(thiz->fd);
        delete thiz;
        return NULL;
    }
    thiz->fds[0].fd = thiz->ctrl_pipe[0];
    thiz->fds[0].events = POLLIN;
    thiz->fds[1].fd = thiz->fd;
    thiz->fds[1].events = POLLIN;

    thiz->rx_parcel = parcel_create();
    thiz->trace_parcel = parcel_create();
    parcel_set_main_cmd(thiz->trace_parcel, kMainCmdTest);
    parcel_set_sub_cmd(thiz->trace_parcel, kSubCmdTrace);

    // The first step of slots; should it find no memory, the first registration tries again.
    thiz->cmds.grow();

    size_t count = 0;
    const CommandEntry *table = command_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].create != NULL)
            cmd_listener_register_cmd(thiz, table[i].create(thiz, table[i].id));
    }
    return thiz;
}

void cmd_listener_register_cmd(CmdListener *thiz, CmdInterface *cmd) {
    return_if_fail(thiz != NULL);
    return_if_fail(cmd != NULL);
    CmdSlotsResult result = thiz->cmds.add(cmd);
    if (result != CMD_SLOTS_STORED)
        LOGE("%s: realloc CmdInterface memory", __func__);
    if (result == CMD_SLOTS_NO_MEMORY)
        LOGE("%s: no memory for command 0x%x; it is not registered", __func__, cmd->id);
}

bool cmd_listener_observe_frames(CmdListener *thiz, FrameObserverStage stage, FrameObserver observer) {
    return_val_if_fail(thiz != NULL && observer != NULL, false);
    int &count = thiz->frame_observer_count[stage];
    for (int i = 0; i < count; ++i) {
        if (thiz->frame_observers[stage][i] == observer)
            return true;
    }
    if (count == kMaxFrameObservers) {
        LOGE("%s: no room for another observer at stage %d", __func__, static_cast<int>(stage));
        return false;
    }
    thiz->frame_observers[stage][count++] = observer;
    return true;
}

void cmd_listener_start(CmdListener *thiz) {
    return_if_fail(thiz != NULL);
    thiz->running = 1;
    write_boot_frame(thiz, 3);

    thiz->autotest_on = 0;
    thiz->timer_started = hs::thread_create(&thiz->timer_thread, cmd_listener_timer_thread, thiz) == 0;
    LOGE("%s: after write boot cmd", __func__);

    while (thiz->running == 1) {
        if (hs::poll(thiz->fds, 2, poll_timeout_ms(thiz)) < 0) {
            LOGE("%s: poll ret < 0", __func__);
            continue;
        }
        if (thiz->fds[0].revents == POLLIN) {
            LOGE("%s: pipe ctrl have POLLIN", __func__);
            if (thiz->autotest_on == 0)
                write_boot_frame(thiz, 1);
            char tick;
            if (hs::read(thiz->ctrl_pipe[0], &tick, 1) != 1)
                LOGE("%s: pipe read fail", __func__);
        }
        if (thiz->fd < 0) {
            try_reopen_port(thiz);
            continue;
        }
        short revents = thiz->fds[1].revents;
        if ((revents & POLLIN) != 0)
            cmd_listener_on_data_available(thiz);
        if ((revents & kPortGone) != 0)
            close_gone_port(thiz, revents);
        else
            give_up_stale_frame(thiz);
    }

    if (thiz->timer_started)
        hs::thread_join(thiz->timer_thread);
}

void cmd_listener_stop(CmdListener *thiz) {
    return_if_fail(thiz != NULL);
    thiz->autotest_on = 1; // lets the timer thread end at its next wake-up
    thiz->running = 0;
    char tick = 's';
    if (hs::write(thiz->ctrl_pipe[1], &tick, 1) != 1)
        LOGE("%s: pipe write fail", __func__);
}

void cmd_listener_release_commands(CmdListener *thiz) {
    return_if_fail(thiz != NULL);
    for (int i = 0; i < thiz->cmds.count(); ++i) {
        CmdInterface *cmd = thiz->cmds.at(i);
        if (cmd != NULL && cmd->destroy != NULL)
            cmd->destroy(cmd);
    }
    thiz->cmds.clear();
    if (thiz->fd >= 0)
        hs::close(thiz->fd);
    thiz->fd = -1;
}

void cmd_listener_destroy(CmdListener *thiz) {
    return_if_fail(thiz != NULL);
    hs::close(thiz->ctrl_pipe[0]);
    hs::close(thiz->ctrl_pipe[1]);
    parcel_destroy(thiz->rx_parcel);
    parcel_destroy(thiz->trace_parcel);
    // The port and the commands live until the process ends right after this (the slots go with the record).
    delete thiz;
}

void cmd_listener_reply(CmdListener *thiz, Parcel *parcel) {
    return_if_fail(thiz != NULL);
    uint8_t *buf = NULL;
    int len = parcel_get_buf(parcel, &buf);
    // The announcement and a line per byte go to the log as one run before the frame goes out: every line
    // whole, all of them in the log before the write.
    LogRun run;
    log_run_add(&run, "%s: send reply", __func__);
    if (len > 0 && buf != NULL) {
        for (int i = 0; i < len; ++i)
            log_run_add(&run, "%s: buf[%d] = 0x%x", __func__, i, buf[i]);
        log_run_flush(&run);
        ssize_t ret = hs::write(thiz->fd, buf, static_cast<size_t>(len));
        LOGE("%s: write ret is %d", __func__, static_cast<int>(ret));
    }
    log_run_flush(&run);
}

void cmd_listener_send_trace(CmdListener *thiz, const char *trace) {
    return_if_fail(thiz != NULL && trace != NULL);
    size_t text_len = std::strlen(trace);
    size_t size = text_len + 5;
    uint8_t *payload = static_cast<uint8_t *>(std::calloc(1, size));
    if (payload == NULL)
        return;
    std::memcpy(payload + 4, trace, text_len);
    parcel_set_content(thiz->trace_parcel, payload, size);
    cmd_listener_reply(thiz, thiz->trace_parcel);
    std::free(payload);
}
