// One command or reply frame in memory.
//
// Wire layout: 7E, 4 reserved bytes, 16-bit little-endian length L (= 8 + payload size), main cmd, sub cmd,
// payload (L - 8 bytes), 7E. No checksum and no byte stuffing: the end is found from L alone.
#pragma once

#include <cstddef>
#include <cstdint>

enum ParcelStatus {
    PARCEL_OK = 0,
    PARCEL_MISSING_ARGUMENT = 3,
    PARCEL_BAD_FRAME = 4,
};

constexpr uint8_t kFrameMarker = 0x7E;
constexpr size_t kFrameHeaderSize = 9; // start marker, reserved, length, main cmd, sub cmd
constexpr size_t kMinFrameSize = 10;
constexpr uint16_t kEmptyFrameLength = 8;
constexpr size_t kMaxPayload = 65535 - kEmptyFrameLength;

struct Parcel {
    uint8_t *buf;     // the whole frame, len + 2 bytes
    uint16_t len;     // the frame's length field
    uint8_t main_cmd;
    uint8_t sub_cmd;
    uint8_t *content; // copy of the payload (len - 8 bytes), or null when empty
};

Parcel *parcel_create();
void parcel_destroy(Parcel *thiz);
int parcel_set_main_cmd(Parcel *thiz, uint8_t main_cmd);
int parcel_set_sub_cmd(Parcel *thiz, uint8_t sub_cmd);
int parcel_get_main_cmd(Parcel *thiz, uint8_t *main_cmd);
int parcel_get_sub_cmd(Parcel *thiz, uint8_t *sub_cmd);
// The frame length (len + 2) with *buf pointing at the frame (borrowed); 3 for a missing parcel.
int parcel_get_buf(Parcel *thiz, uint8_t **buf);
int parcel_set_content(Parcel *thiz, const uint8_t *content, size_t n);
// Parses received bytes: the first frame that starts in them. A failed parse leaves the parcel as it was.
int parcel_set_buf(Parcel *thiz, const uint8_t *buf, size_t len);
