#include "version_info.h"

#include "serial_prefix.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "cmd_listener.h"

#include "handset/platform.h"
#include "handset/properties.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr int kRunCounterLimit = 4;
constexpr size_t kSerialRecordSize = 24; // prefix and serial characters
constexpr size_t kSerialChars = 20;
// " S/N:" and the 20 serial characters, with room for the terminator.
constexpr size_t kSerialTextSize = 5 + kSerialChars + 1;

struct VersionInfoPriv {
    int run_count;
};

// The serial number text (" S/N:" and the serial characters), or false when the partition holds no serial
// record of this product.
bool read_serial_text(char *text) {
    text[0] = '\0';
    int fd = hs::open(kSerialPartition, O_RDONLY);
    if (fd < 0) {
        LOGE("get SN num fail when open file\n");
        return false;
    }
    char record[kSerialRecordSize];
    std::memset(record, 0, sizeof(record));
    ssize_t n = hs::read(fd, record, sizeof(record));
    int prefix_cmp = std::memcmp(record, kSerialPrefix, kSerialPrefixSize);
    bool valid = n == static_cast<ssize_t>(sizeof(record)) && prefix_cmp == 0;
    if (!valid) {
        LOGE("%s: SN read %d bytes, prefix compare %d\n", __func__, static_cast<int>(n), prefix_cmp);
    } else {
        std::snprintf(text, kSerialTextSize, " S/N:%.*s", static_cast<int>(kSerialChars),
                      record + kSerialPrefixSize);
        LOGE("%s: SN is%s\n", __func__, text);
    }
    hs::close(fd);
    return valid;
}

int version_info_execute(CmdInterface *thiz, Parcel *) {
    LOGE("%s: run version info cmd", __func__);
    VersionInfoPriv *priv = static_cast<VersionInfoPriv *>(thiz->priv);
    cmd_run_counter_step(&priv->run_count, thiz->id, kRunCounterLimit);
    Parcel *reply = cmd_reply_create(thiz);

    // Room for the longest property value and the serial text appended after a cut.
    char version[PROPERTY_VALUE_MAX + kSerialTextSize];
    std::memset(version, 0, sizeof(version));
    property_get(kVersionProperty, version, "");

    char serial[kSerialTextSize];
    bool serial_valid = read_serial_text(serial);

    int cut = version_cut_point(version);
    if (cut >= 0) {
        version[cut] = '\0';
        LOGE("%s: version cut to %s", __func__, version);
        if (serial_valid) {
            size_t used = std::strlen(version);
            size_t add = strnlen(serial, kSerialTextSize - 1);
            std::memcpy(version + used, serial, add);
            version[used + add] = '\0';
        }
        LOGE("%s: version sent %s", __func__, version);
    }

    size_t text_len = std::strlen(version);
    uint8_t payload[4 + sizeof(version)];
    put_le32(payload, AUTOTEST_RET_OK);
    std::memcpy(payload + 4, version, text_len);
    parcel_set_content(reply, payload, 4 + text_len);
    cmd_listener_reply(thiz->listener, reply);
    parcel_destroy(reply);
    return 0;
}

} // namespace

int version_cut_point(const char *version) {
    int dots = 0;
    for (int i = 0; version[i] != '\0'; ++i) {
        if (version[i] == '.') {
            if (++dots == 3)
                return -1;
        } else if (version[i] == '_' && dots == 2 && i > 0) {
            return i;
        }
    }
    return -1;
}

CmdInterface *version_info_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, version_info_execute, sizeof(VersionInfoPriv));
}
