// The built-in tone: a WAV image (16-bit stereo at 16000 frames per second, a sine of about 300 Hz) from
// which the ring and receiver tone files are cut. The header carries fixed bytes where a WAV file would carry
// sizes and rates; the player takes channels, rate and sample size from it and plays to the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kToneImageSize = 400000;
constexpr size_t kToneHeaderSize = 44;
constexpr double kToneFramesPerPeriod = 53.4;
constexpr int kToneLeftPeak = 14200;
constexpr int kToneRightPeak = 17000;

// The first `count` bytes of the image (count at most kToneImageSize).
void tone_image_fill(uint8_t *out, size_t count);
