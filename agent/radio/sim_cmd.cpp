// SIM slots: both must hold a card; the modem is asked up to three times, a second apart.
#include "radio_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/engclient.h"
#include "handset/platform.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kRounds = 3;

int sim_cmd_execute(CmdInterface *thiz, Parcel *) {
    for (int round = 1; round <= kRounds; ++round) {
        int sim1 = simtest_checksim(0);
        int sim2 = simtest_checksim(1);
        if (sim1 != 0 || sim2 != 0) {
            LOGE("%s: sim1 status %d", __func__, sim1);
            LOGE("%s: sim2 status %d", __func__, sim2);
            bool passed = sim1 != 0 && sim2 != 0;
            cmd_reply_verdict(thiz, passed);
            return 0;
        }
        hs::sleep(1);
        if (round == kRounds) {
            LOGE("%s: sim1 status %d", __func__, sim1);
            LOGE("%s: sim2 status %d", __func__, sim2);
        }
    }
    cmd_reply_verdict(thiz, false);
    return 0;
}

} // namespace

int simtest_checksim(int channel) {
    int handle = engapi_open(channel);
    if (handle < 0) {
        LOGE("%s: engapi_open fail", __func__);
        return 0;
    }
    char cmd[16];
    std::snprintf(cmd, sizeof(cmd), "%d,%d", 36, 0);
    engapi_write(handle, cmd, static_cast<int>(std::strlen(cmd)));
    char buf[33] = {};
    engapi_read(handle, buf, 32);
    int present = 0;
    if (buf[0] == '2') {
        LOGE("%s: simstatus is %c", __func__, buf[0]);
    } else if (buf[0] == '0' || buf[0] == '1') {
        LOGE("%s: simstatus is %c", __func__, buf[0]);
        present = 1;
    }
    engapi_close(handle);
    return present;
}

CmdInterface *sim_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, sim_cmd_execute, 0);
}
