// RF calibration: the modem lists its calibration items; more than six must report "Pass".
#include "radio_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/engclient.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kCalibrationChannel = 0;
constexpr int kRequiredPasses = 6; // more than this many

struct CftPriv {
    int passed;
};

// Counts the reply's lines that report a passed item (lines are cut to 127 characters).
int count_passed_lines(const char *reply) {
    int count = 0;
    const char *p = reply;
    while (*p != '\0') {
        while (*p == '\n' || *p == '\r')
            ++p;
        if (*p == '\0')
            break;
        size_t len = std::strcspn(p, "\r\n");
        char line[128];
        size_t keep = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
        std::memcpy(line, p, keep);
        line[keep] = '\0';
        LOGE("%s: %s", "cft_cmd_test", line);
        if (std::strstr(line, "Pass") != nullptr && std::strstr(line, "Not Test") == nullptr)
            ++count;
        p += len;
    }
    return count;
}

int cft_cmd_test(CmdInterface *thiz, Parcel *) {
    CftPriv *priv = static_cast<CftPriv *>(thiz->priv);
    priv->passed = 0;
    int handle = engapi_open(kCalibrationChannel);
    if (handle >= 0) {
        // One byte more than the library is given, so the reply text always ends inside the buffer.
        char buf[1025];
        int queries = 0;
        do {
            std::memset(buf, 0, sizeof(buf));
            std::snprintf(buf, sizeof(buf), "%d,%d,%d,%d,%d", 70, 3, 0, 0, 3);
            LOGE("cft engapi_write stop before cmd=%s", buf);
            engapi_write(handle, buf, static_cast<int>(std::strlen(buf)));
            LOGE("cft engapi_write stop after cmd=%s", buf);
            std::memset(buf, 0, sizeof(buf));
            engapi_read(handle, buf, sizeof(buf) - 1);
            LOGE("cft engapi_read  after stop cmd=%s", buf);
        } while (std::strstr(buf, "desterr") != nullptr && ++queries < kCftMaxQueries);
        if (std::strstr(buf, "desterr") != nullptr)
            LOGE("%s: modem still busy after %d queries", __func__, kCftMaxQueries);
        if (count_passed_lines(buf) > kRequiredPasses)
            priv->passed = 1;
        engapi_close(handle);
    }
    bool passed = priv->passed == 1;
    cmd_reply_verdict(thiz, passed);
    return 0;
}

} // namespace

CmdInterface *cft_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, cft_cmd_test, sizeof(CftPriv));
}
