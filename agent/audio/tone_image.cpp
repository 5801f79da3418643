#include "tone_image.h"

#include <cmath>
#include <cstring>

namespace {

const uint8_t kHeader[kToneHeaderSize] = {
    'R',  'I',  'F',  'F',  0x00, 0x00, 0x00, 0x00, // no chunk size
    'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  //
    0x10, 0x00, 0x00, 0x00,                         // format block of 16 bytes
    0x01, 0x00,                                     // PCM
    0x02, 0x00,                                     // 2 channels
    0x80, 0x3E, 0x00, 0x00,                         // 16000 frames per second
    0x00, 0x00, 0xBE, 0x0A,                         // (not the byte rate)
    0x00, 0x2C,                                     // (not the block size)
    0x10, 0x00,                                     // 16 bits per sample
    'd',  'a',  't',  'a',  0xA2, 0xE7, 0x64, 0xDD, // (not the data size)
};

int16_t sample(int peak, size_t frame) {
    const double pi = 3.14159265358979323846;
    return static_cast<int16_t>(
        std::lround(peak * std::sin(2.0 * pi * static_cast<double>(frame) / kToneFramesPerPeriod)));
}

void put_le16(uint8_t *out, int16_t value) {
    uint16_t v = static_cast<uint16_t>(value);
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

void tone_image_fill(uint8_t *out, size_t count) {
    if (count > kToneImageSize)
        count = kToneImageSize;
    size_t head = count < kToneHeaderSize ? count : kToneHeaderSize;
    std::memcpy(out, kHeader, head);
    // 10 periods span exactly 534 frames: the samples repeat with that period.
    constexpr size_t kCycleFrames = 534;
    uint8_t cycle[kCycleFrames * 4];
    for (size_t f = 0; f < kCycleFrames; ++f) {
        put_le16(cycle + f * 4, sample(kToneLeftPeak, f));
        put_le16(cycle + f * 4 + 2, sample(kToneRightPeak, f));
    }
    for (size_t at = kToneHeaderSize; at < count; ++at)
        out[at] = cycle[(at - kToneHeaderSize) % sizeof(cycle)];
}
