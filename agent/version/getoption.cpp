#include "getoption.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "cmd_listener.h"
#include "reverse_hex.h"

#include "handset/platform.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr size_t kLineSize = 1024;
constexpr const char *kOptionKey = "optionflags";
// What a handset without option flags reports, and the bits the station may see.
constexpr uint16_t kDefaultValue0 = 0x1FFF;
constexpr uint16_t kDefaultValue1 = 0xFFFF;
constexpr uint16_t kMaskValue0 = 0x1FF3;
constexpr uint16_t kMaskValue1 = 0xDFFF;

// Lines of a descriptor as a line-at-a-time reader gives them: each at most kLineSize - 1 characters, the
// newline kept; a longer line comes in several pieces.
struct LineReader {
    int fd;
    char buf[512];
    size_t pos;
    size_t len;
};

bool next_line(LineReader *r, char *line, size_t size) {
    size_t n = 0;
    while (n + 1 < size) {
        if (r->pos == r->len) {
            ssize_t got = hs::read(r->fd, r->buf, sizeof(r->buf));
            if (got <= 0)
                break;
            r->pos = 0;
            r->len = static_cast<size_t>(got);
        }
        char c = r->buf[r->pos++];
        line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n > 0;
}

// One piece of the option list: from its first '0' on, without trailing white space.
uint16_t parse_piece(const char *start, const char *end) {
    const char *zero = start;
    while (zero < end && *zero != '0')
        ++zero;
    const char *last = end;
    while (last > zero && std::isspace(static_cast<unsigned char>(last[-1])))
        --last;
    char text[kLineSize];
    size_t len = static_cast<size_t>(last - zero);
    std::memcpy(text, zero, len);
    text[len] = '\0';
    LOGE("%s: str: %s\n", "getoption_cmd_init", text);
    return static_cast<uint16_t>(reverse_hex_value_n(text, len) & 0xFFFF);
}

void parse_option_line(GetOptionPriv *priv, const char *flags) {
    const char *eq = std::strchr(flags, '=');
    if (eq == NULL)
        return; // not a valid option line: no values
    const char *start = eq + 1;
    for (int k = 0;; ++k) {
        const char *comma = std::strchr(start, ',');
        const char *end = comma != NULL ? comma : start + std::strlen(start);
        uint16_t value = parse_piece(start, end);
        if (k < 2)
            priv->value[k] = value;
        LOGE("%s: 0x%x\n", "getoption_cmd_init", value);
        if (comma == NULL)
            break;
        start = comma + 1;
    }
}

void read_hwinfo(GetOptionPriv *priv) {
    int fd = hs::open(kHwInfoPath, O_RDONLY);
    if (fd < 0) {
        LOGE("%s: can not open %s", "getoption_cmd_init", kHwInfoPath);
        return;
    }
    LineReader reader = {fd, {}, 0, 0};
    char line[kLineSize];
    while (next_line(&reader, line, sizeof(line))) {
        const char *flags = std::strstr(line, kOptionKey);
        if (flags == NULL)
            continue;
        LOGE("%s: get keymay: %s", "getoption_cmd_init", flags);
        parse_option_line(priv, flags);
        break;
    }
    hs::close(fd);
}

void put_le16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

int getoption_cmd_execute(CmdInterface *thiz, Parcel *) {
    GetOptionPriv *priv = static_cast<GetOptionPriv *>(thiz->priv);
    Parcel *reply = cmd_reply_create(thiz);
    if (priv->value[0] == 0 && priv->value[1] == 0) {
        LOGE("%s,priv->value[1]= 0x0000,priv->value[0] = 0x0000\n", __func__);
        priv->value[0] = kDefaultValue0;
        priv->value[1] = kDefaultValue1;
    }
    // The masked words are what is kept: words that mask to zero get the defaults on the next query.
    priv->value[0] &= kMaskValue0;
    priv->value[1] &= kMaskValue1;
    LOGE("%s,priv->value[1]=0x%04x,priv->value[0] = 0x%04x\n", __func__, priv->value[1], priv->value[0]);

    uint8_t payload[8];
    put_le32(payload, AUTOTEST_RET_OK);
    put_le16(payload + 4, priv->value[1]);
    put_le16(payload + 6, priv->value[0]);
    parcel_set_content(reply, payload, sizeof(payload));
    cmd_listener_reply(thiz->listener, reply);
    parcel_destroy(reply);
    return 0;
}

} // namespace

CmdInterface *getoption_cmd_init(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, getoption_cmd_execute, sizeof(GetOptionPriv));
    if (thiz == NULL)
        return NULL;
    read_hwinfo(static_cast<GetOptionPriv *>(thiz->priv));
    return thiz;
}
