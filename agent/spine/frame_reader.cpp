#include "frame_reader.h"

#include "parcel.h"

#include <cstring>

namespace {

constexpr size_t kLengthFieldEnd = 7; // the start marker, four reserved bytes and the two length bytes

// What the held bytes are, judged the way the codec reads a frame: from the first start marker, by its length
// field alone.
FrameReaderState judge(const uint8_t *bytes, size_t count, size_t *start) {
    const void *marker = std::memchr(bytes, kFrameMarker, count);
    if (marker == nullptr)
        return count == 0 ? FRAME_READER_EMPTY : FRAME_READER_HOPELESS;
    *start = static_cast<size_t>(static_cast<const uint8_t *>(marker) - bytes);
    size_t have = count - *start;
    if (have < kLengthFieldEnd)
        return FRAME_READER_PARTIAL;
    size_t length = static_cast<size_t>(bytes[*start + 5]) | (static_cast<size_t>(bytes[*start + 6]) << 8);
    if (length < kEmptyFrameLength || length + 2 > kFrameReaderBound)
        return FRAME_READER_HOPELESS;
    return have < length + 2 ? FRAME_READER_PARTIAL : FRAME_READER_COMPLETE;
}

} // namespace

void frame_reader_reset(FrameReader *r) {
    r->held = 0;
    r->last_piece_ms = 0;
}

uint8_t *frame_reader_space(FrameReader *r) {
    return r->bytes + r->held;
}

size_t frame_reader_room(const FrameReader *r) {
    return kFrameReaderBound - r->held;
}

FrameReaderState frame_reader_add(FrameReader *r, size_t count, int64_t now_ms) {
    if (count > frame_reader_room(r))
        count = frame_reader_room(r);
    r->held += count;
    r->last_piece_ms = now_ms;
    size_t start = 0;
    FrameReaderState state = judge(r->bytes, r->held, &start);
    if (state == FRAME_READER_PARTIAL && start > 0) {
        std::memmove(r->bytes, r->bytes + start, r->held - start);
        r->held -= start;
    }
    return state;
}

int frame_reader_gap_left_ms(const FrameReader *r, int64_t now_ms) {
    if (r->held == 0)
        return -1;
    int64_t left = r->last_piece_ms + kFrameGapMs - now_ms;
    return left <= 0 ? 0 : static_cast<int>(left);
}
