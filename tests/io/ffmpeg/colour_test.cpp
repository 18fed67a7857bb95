// Colour conversion and chroma lookup of the colour video reader.
#include <gtest/gtest.h>

#include <array>

#include "io/ffmpeg/video_source.hpp"

namespace {

using ffmpeg::chroma_index;
using ffmpeg::ycbcr_to_rgb;
using Rgb = std::array<std::uint8_t, 3>;

TEST(YCbCrToRgb, Table) {
    struct Case {
        std::uint8_t y, u, v;
        bool bt709, full;
        Rgb expected;
    };
    const Case cases[] = {
        {16, 128, 128, false, false, {0, 0, 0}},
        {235, 128, 128, false, false, {255, 255, 255}},
        {16, 128, 128, true, false, {0, 0, 0}},
        {235, 128, 128, true, false, {255, 255, 255}},
        {128, 128, 128, true, true, {128, 128, 128}},
        {0, 128, 128, true, true, {0, 0, 0}},
        {255, 128, 128, false, true, {255, 255, 255}},
        {81, 90, 240, false, false, {254, 0, 0}},  // R is 254.44 before rounding
        {0, 0, 0, false, false, {0, 136, 0}},    // G is 135.58     // far out of range: clamped
        {255, 255, 255, true, false, {255, 184, 255}},  // G is 183.53
        // Limited-range 601 with a small chroma push: R = 142.88,
        // G = 119.18, B = 124.90.
        {125, 127, 138, false, false, {143, 119, 125}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ycbcr_to_rgb(c.y, c.u, c.v, c.bt709, c.full), c.expected)
            << int(c.y) << "," << int(c.u) << "," << int(c.v) << " 709=" << c.bt709
            << " full=" << c.full;
    }
}

TEST(ChromaIndex, Table) {
    struct Case {
        std::uint32_t px, py, W, H, cw, ch;
        std::size_t expected;
    };
    const Case cases[] = {
        {1919, 1079, 1920, 1080, 960, 540, std::size_t{539} * 960 + 959},  // 4:2:0
        {0, 0, 1920, 1080, 960, 540, 0},
        {3, 5, 1920, 1080, 960, 540, 2 * 960 + 1},
        {3, 5, 16, 8, 8, 8, 5 * 8 + 1},          // 4:2:2: steps 2 and 1
        {3, 5, 16, 8, 16, 8, 5 * 16 + 3},        // 4:4:4
        {64, 48, 65, 49, 33, 25, 24 * 33 + 32},  // odd 4:2:0 size
        {5, 5, 8, 8, 0, 0, 0},                   // no chroma size yet: one sample
        {7, 7, 8, 8, 3, 3, 2 * 3 + 2},           // steps 3: index clamped to the plane
    };
    for (const auto& c : cases)
        EXPECT_EQ(chroma_index(c.px, c.py, c.W, c.H, c.cw, c.ch), c.expected)
            << c.px << "," << c.py << " in " << c.W << "x" << c.H << " chroma " << c.cw << "x"
            << c.ch;
}

}  // namespace
