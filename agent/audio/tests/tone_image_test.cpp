#include "tone_image.h"

#include "audio_cmds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02X ", p[i]);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

int16_t sample_at(const std::vector<uint8_t> &image, size_t frame, int channel) {
    size_t at = kToneHeaderSize + frame * 4 + static_cast<size_t>(channel) * 2;
    return static_cast<int16_t>(image[at] | (image[at + 1] << 8));
}

TEST(ToneImage, HeaderCarriesItsFixedBytes) {
    std::vector<uint8_t> image(kToneImageSize);
    tone_image_fill(image.data(), image.size());
    EXPECT_EQ(hex(image.data(), kToneHeaderSize),
              "52 49 46 46 00 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 "
              "01 00 02 00 80 3E 00 00 00 00 BE 0A 00 2C 10 00 64 61 74 61 "
              "A2 E7 64 DD");
    // A shorter cut is the start of the same image.
    std::vector<uint8_t> ring(kRingWavSize);
    tone_image_fill(ring.data(), ring.size());
    EXPECT_TRUE(std::equal(ring.begin(), ring.end(), image.begin()));
    EXPECT_EQ((kRingWavSize - kToneHeaderSize) / 4, 74989u);
    EXPECT_EQ((kReceiverWavSize - kToneHeaderSize) / 4, 99989u);
}

TEST(ToneImage, SamplesAreAStereoSineOfAbout300Hz) {
    std::vector<uint8_t> image(kToneImageSize);
    tone_image_fill(image.data(), image.size());
    const size_t frames = (kToneImageSize - kToneHeaderSize) / 4;
    int peak[2] = {0, 0};
    size_t rising[2] = {0, 0};
    for (size_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            int v = sample_at(image, f, ch);
            peak[ch] = std::max(peak[ch], std::abs(v));
            if (f > 0 && sample_at(image, f - 1, ch) < 0 && v >= 0)
                ++rising[ch];
        }
        // Both channels are in phase: same sign at every frame.
        ASSERT_GE(int64_t(sample_at(image, f, 0)) * sample_at(image, f, 1), 0) << "frame " << f;
    }
    EXPECT_GE(peak[0], 14100);
    EXPECT_LE(peak[0], 14200);
    EXPECT_GE(peak[1], 16900);
    EXPECT_LE(peak[1], 17000);
    for (int ch = 0; ch < 2; ++ch) {
        double hz = static_cast<double>(rising[ch]) * 16000.0 / static_cast<double>(frames);
        EXPECT_NEAR(hz, 299.6, 1.0) << "channel " << ch;
    }
    EXPECT_EQ(sample_at(image, 0, 0), 0);
    EXPECT_EQ(sample_at(image, 0, 1), 0);
}

} // namespace
