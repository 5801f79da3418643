// Gathers one frame from the port's reads. A UART at 115200 baud or a USB gadget tty hands a frame over in
// pieces whenever the reader wakes between them, so the bytes of an unfinished frame are kept and completed
// by the next reads, within a bound: a frame is at most kFrameReaderBound bytes as received, and its pieces
// arrive within kFrameGapMs of each other. Bytes that cannot become a frame within that are given up (the
// listener hands them to the codec, which logs why they are not a frame).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kFrameReaderBound = 512;
// Far above the pause between two pieces of one frame on a serial link (a byte takes 87 us at 115200 baud, a
// USB transfer a millisecond) and below the time a station leaves between two frames that get no reply, so an
// abandoned piece is given up before the next frame comes.
constexpr int64_t kFrameGapMs = 250;

enum FrameReaderState {
    FRAME_READER_EMPTY,    // nothing held
    FRAME_READER_PARTIAL,  // the start of a frame: wait for more
    FRAME_READER_COMPLETE, // a whole frame (after any noise): parse it
    FRAME_READER_HOPELESS, // cannot become a frame within the bound: give it up
};

struct FrameReader {
    uint8_t bytes[kFrameReaderBound];
    size_t held;           // bytes held, from the start of `bytes`
    int64_t last_piece_ms; // when the last piece arrived
};

void frame_reader_reset(FrameReader *r);
// Where the next read puts its bytes, and how many it may put there (never 0 while a partial frame is held).
uint8_t *frame_reader_space(FrameReader *r);
size_t frame_reader_room(const FrameReader *r);
// Takes `count` bytes just read into frame_reader_space at `now_ms` and says what is held now. Noise before
// the start marker of a partial frame is dropped, so the bound counts the frame's own bytes.
FrameReaderState frame_reader_add(FrameReader *r, size_t count, int64_t now_ms);
// Milliseconds until a held partial frame is to be given up (0: now), or -1 when none is held.
int frame_reader_gap_left_ms(const FrameReader *r, int64_t now_ms);
