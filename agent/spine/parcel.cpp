#include "parcel.h"

#include "agent_log.h"

#include <cstdlib>
#include <cstring>

namespace {

void put_length(uint8_t *frame, uint16_t len) {
    frame[5] = static_cast<uint8_t>(len & 0xFF);
    frame[6] = static_cast<uint8_t>(len >> 8);
}

uint16_t get_length(const uint8_t *frame) { return static_cast<uint16_t>(frame[5] | (frame[6] << 8)); }

// Writes the 10-byte frame without payload into a buffer of at least 10 bytes.
void write_empty_frame(uint8_t *frame, uint8_t main_cmd, uint8_t sub_cmd) {
    std::memset(frame, 0, kMinFrameSize);
    frame[0] = kFrameMarker;
    put_length(frame, kEmptyFrameLength);
    frame[7] = main_cmd;
    frame[8] = sub_cmd;
    frame[9] = kFrameMarker;
}

} // namespace

Parcel *parcel_create() {
    Parcel *thiz = static_cast<Parcel *>(std::calloc(1, sizeof(Parcel)));
    if (thiz == NULL)
        return NULL;
    thiz->buf = static_cast<uint8_t *>(std::malloc(kMinFrameSize));
    if (thiz->buf == NULL) {
        std::free(thiz);
        return NULL;
    }
    write_empty_frame(thiz->buf, 0, 0);
    thiz->len = kEmptyFrameLength;
    return thiz;
}

void parcel_destroy(Parcel *thiz) {
    return_if_fail(thiz != NULL);
    std::free(thiz->content);
    std::free(thiz->buf);
    std::free(thiz);
}

int parcel_set_main_cmd(Parcel *thiz, uint8_t main_cmd) {
    return_val_if_fail(thiz != NULL, PARCEL_MISSING_ARGUMENT);
    thiz->main_cmd = main_cmd;
    thiz->buf[7] = main_cmd;
    return PARCEL_OK;
}

int parcel_set_sub_cmd(Parcel *thiz, uint8_t sub_cmd) {
    return_val_if_fail(thiz != NULL, PARCEL_MISSING_ARGUMENT);
    thiz->sub_cmd = sub_cmd;
    thiz->buf[8] = sub_cmd;
    return PARCEL_OK;
}

int parcel_get_main_cmd(Parcel *thiz, uint8_t *main_cmd) {
    return_val_if_fail(thiz != NULL, PARCEL_MISSING_ARGUMENT);
    if (main_cmd != NULL)
        *main_cmd = thiz->main_cmd;
    return PARCEL_OK;
}

int parcel_get_sub_cmd(Parcel *thiz, uint8_t *sub_cmd) {
    return_val_if_fail(thiz != NULL, PARCEL_MISSING_ARGUMENT);
    if (sub_cmd != NULL)
        *sub_cmd = thiz->sub_cmd;
    return PARCEL_OK;
}

int parcel_get_buf(Parcel *thiz, uint8_t **buf) {
    return_val_if_fail(thiz != NULL, PARCEL_MISSING_ARGUMENT);
    if (buf != NULL)
        *buf = thiz->buf;
    return thiz->len + 2;
}

int parcel_set_content(Parcel *thiz, const uint8_t *content, size_t n) {
    return_val_if_fail(thiz != NULL, PARCEL_MISSING_ARGUMENT);
    return_val_if_fail(content != NULL || n == 0, PARCEL_MISSING_ARGUMENT);
    // A payload the 16-bit length cannot count would produce a frame whose length lies; refuse it whole.
    if (n > kMaxPayload) {
        LOGE("%s: content too long %zu\n", __func__, n);
        return PARCEL_BAD_FRAME;
    }
    uint8_t *copy = NULL;
    uint8_t *frame = NULL;
    if (n > 0) {
        copy = static_cast<uint8_t *>(std::malloc(n));
        frame = static_cast<uint8_t *>(std::malloc(n + kMinFrameSize));
        if (copy == NULL || frame == NULL) {
            std::free(copy);
            std::free(frame);
            return PARCEL_MISSING_ARGUMENT;
        }
        std::memcpy(copy, content, n);
        std::memcpy(frame, thiz->buf, kFrameHeaderSize); // keeps the reserved bytes and both cmds
        std::memcpy(frame + kFrameHeaderSize, content, n);
        thiz->len = static_cast<uint16_t>(n + kEmptyFrameLength);
        frame[thiz->len + 1] = kFrameMarker;
        put_length(frame, thiz->len);
    } else {
        frame = static_cast<uint8_t *>(std::malloc(kMinFrameSize));
        if (frame == NULL)
            return PARCEL_MISSING_ARGUMENT;
        write_empty_frame(frame, thiz->main_cmd, thiz->sub_cmd);
        thiz->len = kEmptyFrameLength;
    }
    std::free(thiz->content);
    std::free(thiz->buf);
    thiz->content = copy;
    thiz->buf = frame;
    return PARCEL_OK;
}

int parcel_set_buf(Parcel *thiz, const uint8_t *buf, size_t len) {
    return_val_if_fail(thiz != NULL && buf != NULL && len >= 10, PARCEL_MISSING_ARGUMENT);

    const uint8_t *start = static_cast<const uint8_t *>(std::memchr(buf, kFrameMarker, len));
    if (start == NULL) {
        LOGE("%s: buf error\n", __func__);
        return PARCEL_BAD_FRAME;
    }
    size_t s = static_cast<size_t>(start - buf);
    // The header itself must be there before its length can be read.
    if (s + kFrameHeaderSize > len) {
        LOGE("%s: buf length error\n", __func__);
        return PARCEL_BAD_FRAME;
    }
    uint16_t frame_len = get_length(start);
    if (frame_len < kEmptyFrameLength || s + 2 + static_cast<size_t>(frame_len) > len) {
        LOGE("%s: buf length error\n", __func__);
        return PARCEL_BAD_FRAME;
    }
    uint8_t end = start[frame_len + 1];
    if (end != kFrameMarker) {
        LOGE("package end is 0x%x\n", end);
        return PARCEL_BAD_FRAME;
    }

    size_t payload = frame_len - kEmptyFrameLength;
    uint8_t *content = NULL;
    if (payload > 0) {
        content = static_cast<uint8_t *>(std::malloc(payload));
        if (content == NULL)
            return PARCEL_MISSING_ARGUMENT;
        std::memcpy(content, start + kFrameHeaderSize, payload);
    }
    uint8_t *frame = static_cast<uint8_t *>(std::malloc(frame_len + 2u));
    if (frame == NULL) {
        std::free(content);
        return PARCEL_MISSING_ARGUMENT;
    }
    std::memcpy(frame, start, frame_len + 2u);

    thiz->len = frame_len;
    thiz->main_cmd = start[7];
    thiz->sub_cmd = start[8];
    std::free(thiz->content);
    thiz->content = content;
    std::free(thiz->buf);
    thiz->buf = frame;
    return PARCEL_OK;
}
