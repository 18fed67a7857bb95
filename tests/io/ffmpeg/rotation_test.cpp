// The display rotation: from a display matrix's angle, and the turning of a
// plane into display orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "io/ffmpeg/wrapper.h"
#include "io/ffmpeg/wrapper_detail.hpp"

namespace {

using ffmpeg::detail::rotate_plane;
using ffmpeg::detail::rotation_from_angle;

// The input is a display matrix angle, counter-clockwise, and the expected value is a clockwise
// turn, so -90 gives 90. The table expects rounding to the nearest quarter, with ±45 going away
// from zero (45 gives 270 and 44.9 gives 0), and wrapping by 360 (720 gives 0, -270 gives 270).
TEST(RotationFromAngle, QuarterTurnsClockwise) {
    struct Case {
        double angle;
        int expected;
    };
    const Case cases[] = {
        {0.0, 0},     {-90.0, 90},  {90.0, 270}, {180.0, 180}, {-180.0, 180},
        {45.0, 270},  {-45.0, 90},  {44.9, 0},   {-44.9, 0},   {270.0, 90},
        {-270.0, 270}, {360.0, 0},  {-360.0, 0}, {720.0, 0},   {135.0, 180},
    };
    for (const auto& c : cases) EXPECT_EQ(rotation_from_angle(c.angle), c.expected) << c.angle;
}

TEST(RotationFromAngle, HugeAnglesStayOneOfTheFour) {
    // 9.3e18 * 90 is just over 2^63 quarter turns, beyond any 64-bit count, yet the result must
    // still be one of the four values.
    for (double angle : {1e300, -1e300, 9.3e18 * 90.0, -9.3e18 * 90.0}) {
        const int r = rotation_from_angle(angle);
        EXPECT_TRUE(r == 0 || r == 90 || r == 180 || r == 270) << angle << " gave " << r;
    }
}

TEST(RotationFromAngle, NotFiniteIsUnrotated) {
    // NaN and both infinities give 0, meaning no rotation.
    EXPECT_EQ(rotation_from_angle(std::nan("")), 0);
    EXPECT_EQ(rotation_from_angle(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(rotation_from_angle(-std::numeric_limits<double>::infinity()), 0);
}

// A 3 x 2 source plane with padding in its rows:
//   a b c
//   d e f
struct Plane {
    static constexpr int w = 3;
    static constexpr int h = 2;
    // A stride of 5 leaves two '#' padding bytes after each 3-byte row; they must never reach the
    // output.
    static constexpr int stride = 5;
    std::vector<std::uint8_t> bytes{'a', 'b', 'c', '#', '#', 'd', 'e', 'f', '#', '#'};
};

// Takes cols bytes from the start of each of rows rows, skipping the stride gap, as strings for
// readable comparison.
std::vector<std::string> rows_of(const std::vector<std::uint8_t>& dst, int stride, int cols,
                                 int rows) {
    std::vector<std::string> out;
    for (int r = 0; r < rows; ++r)
        out.emplace_back(reinterpret_cast<const char*>(dst.data()) + r * stride, cols);
    return out;
}

// For 90, the 3 x 2 source becomes 2 x 3: the column a, d read bottom-up gives "da". The check
// after the rows shows that the byte past each display row stays '.'.
TEST(RotatePlane, MapsEveryRotation) {
    struct Case {
        int rotation;
        int cols;
        int rows;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, 3, 2, {"abc", "def"}},
        {90, 2, 3, {"da", "eb", "fc"}},   // clockwise: left column becomes the top row
        {180, 3, 2, {"fed", "cba"}},
        {270, 2, 3, {"cf", "be", "ad"}},  // counter-clockwise
    };
    const Plane p;
    for (const auto& c : cases) {
        const int stride = c.cols + 1;  // a gap after every row stays untouched
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(stride * c.rows), '.');
        ASSERT_EQ(rotate_plane(p.bytes.data(), Plane::stride, Plane::w, Plane::h, dst.data(),
                               stride, c.rotation),
                  TWK_OK);
        EXPECT_EQ(rows_of(dst, stride, c.cols, c.rows), c.expected) << c.rotation;
        for (int r = 0; r < c.rows; ++r) EXPECT_EQ(dst[r * stride + c.cols], '.') << c.rotation;
    }
}

// The stride must be at least the display width: 3 for 0 and 180, and 2 for the quarter turns.
// Rotations other than 0, 90, 180 and 270 are refused even with a stride of 16.
TEST(RotatePlane, RefusesNarrowStrideAndOddRotations) {
    const Plane p;
    std::vector<std::uint8_t> dst(64, '.');
    // Display width - 1 is too narrow for every rotation.
    EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 3, 2, dst.data(), 2, 0), TWK_ERR_INVALID);
    EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 3, 2, dst.data(), 2, 180), TWK_ERR_INVALID);
    EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 3, 2, dst.data(), 1, 90), TWK_ERR_INVALID);
    EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 3, 2, dst.data(), 1, 270), TWK_ERR_INVALID);
    for (int rotation : {45, -90, 360, 1})
        EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 3, 2, dst.data(), 16, rotation),
                  TWK_ERR_INVALID)
            << rotation;
    // No refused call writes anything, so every byte is still '.'.
    for (auto b : dst) EXPECT_EQ(b, '.');
}

TEST(RotatePlane, EmptyPlaneCopiesNothing) {
    const Plane p;
    std::vector<std::uint8_t> dst(8, '.');
    // A width or height of 0 returns TWK_OK without writing, even for a 90 turn.
    EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 0, 2, dst.data(), 4, 90), TWK_OK);
    EXPECT_EQ(rotate_plane(p.bytes.data(), Plane::stride, 3, 0, dst.data(), 4, 0), TWK_OK);
    for (auto b : dst) EXPECT_EQ(b, '.');
}

TEST(ChromaExtent, RoundsUp) {
    using ffmpeg::detail::chroma_extent;
    // chroma_extent(n, shift) rounds n / 2^shift up: 1921 with shift 1 gives 961, 65 with shift 2
    // gives (65 + 3) / 4 = 17, and shift 0 returns n.
    EXPECT_EQ(chroma_extent(1921, 1), 961);
    EXPECT_EQ(chroma_extent(1081, 1), 541);
    EXPECT_EQ(chroma_extent(1920, 1), 960);
    EXPECT_EQ(chroma_extent(1920, 0), 1920);
    EXPECT_EQ(chroma_extent(65, 2), 17);
    EXPECT_EQ(chroma_extent(0, 1), 0);
}

TEST(Strerror, FixedTexts) {
    // The wrapper's own codes 0 and -1000 to -1006 have fixed texts, while an FFmpeg code such as
    // -1094995529 gets FFmpeg's text.
    EXPECT_STREQ(twk_strerror(0), "ok");
    EXPECT_STREQ(twk_strerror(-1000), "could not open input");
    EXPECT_STREQ(twk_strerror(-1001), "no video stream in file");
    EXPECT_STREQ(twk_strerror(-1002), "no decoder for this stream");
    EXPECT_STREQ(twk_strerror(-1003), "out of memory");
    EXPECT_STREQ(twk_strerror(-1004), "decoder stalled");
    EXPECT_STREQ(twk_strerror(-1005), "invalid argument");
    EXPECT_STREQ(twk_strerror(-1006), "unsupported pixel format (8-bit planar YUV only)");
    EXPECT_STREQ(twk_strerror(-1094995529), "Invalid data found when processing input");
}

TEST(WrapperArguments, AbsentHandleAndPath) {
    // Every entry point accepts null: open reports TWK_ERR_INVALID when given somewhere to write
    // it, close and info return without failing, and the rest return TWK_ERR_INVALID.
    std::int32_t err = 0;
    EXPECT_EQ(twk_video_open(nullptr, &err), nullptr);
    EXPECT_EQ(err, TWK_ERR_INVALID);
    EXPECT_EQ(twk_video_open(nullptr, nullptr), nullptr);
    twk_video_close(nullptr);
    twk_video_info_t info;
    twk_video_info(nullptr, &info);
    EXPECT_EQ(twk_video_next(nullptr, nullptr), TWK_ERR_INVALID);
    std::uint8_t buf[4];
    EXPECT_EQ(twk_video_copy_luma(nullptr, buf, 4), TWK_ERR_INVALID);
    EXPECT_EQ(twk_video_chroma_size(nullptr, nullptr, nullptr), TWK_ERR_INVALID);
    EXPECT_EQ(twk_video_copy_yuv(nullptr, buf, 4, nullptr, 0, nullptr, 0), TWK_ERR_INVALID);
}

}  // namespace
