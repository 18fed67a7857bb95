/*
 * Tests the build's colour helpers: the ramp's fixed colours and how it treats values outside
 * 0..1, the table that must match the ramp exactly, the mapping from depth pixels to camera
 * pixels, the refusal text for a rotated video, and match_cursor, which pairs depth times with
 * camera frame times. Timeline keeps the cursor's state between calls and hands match_cursor a
 * queue of frame times through its fetch callback.
 */
#include "pipeline/colour.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

namespace {

// The cases include values outside 0..1: -3 and NaN give the t = 0 colour, and 7 gives the t = 1
// colour.
TEST(Ramp, GoldenValues) {
    struct Case {
        double t;
        build::Colour c;
    };
    const std::vector<Case> cases = {
        {0.0, {0, 40, 255}},   {0.25, {0, 127, 127}}, {0.5, {0, 255, 0}},  {0.75, {127, 127, 0}},
        {1.0, {255, 40, 0}},   {0.05, {0, 40, 229}},  {0.1, {0, 51, 204}}, {0.95, {229, 40, 0}},
        {-3.0, {0, 40, 255}},  {7.0, {255, 40, 0}},   {std::nan(""), {0, 40, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(build::ramp(c.t), c.c);
    }
}

TEST(CameraCoord, DepthPixelCentresOnTheCamera) {
    // Each expected value is the depth pixel's centre, scaled and rounded down: (0 + 0.5) ×
    // 1920/256 = 3.75 gives 3, and (255 + 0.5) × 7.5 = 1916.25 gives 1916; equal sizes map a pixel
    // to itself.
    EXPECT_EQ(build::camera_coord(0, 1920, 256), 3u);
    EXPECT_EQ(build::camera_coord(0, 1440, 192), 3u);
    EXPECT_EQ(build::camera_coord(255, 1920, 256), 1916u);
    EXPECT_EQ(build::camera_coord(191, 1440, 192), 1436u);
    EXPECT_EQ(build::camera_coord(10, 256, 256), 10u);
    // A degenerate depth size saturates instead of overflowing.
    EXPECT_EQ(build::camera_coord(0, 1920, 0), 4294967295u);
}

TEST(RotationRefusal, NamesTheVideo) {
    EXPECT_EQ(build::rotation_refusal("camera video", 90).rfind("camera video carries a 90° display rotation, which "
                                                                "swaps the image axes.",
                                                                0),
              0u);
}

// Runs the matching rule over a list of camera frame times.
struct Timeline {
    // The cursor state that match_cursor reads and updates by reference: the camera frame it
    // stands on, whether the video has ended, the match counts, and the largest gap accepted so
    // far.
    std::deque<double> frames;
    std::optional<double> current;
    bool at_end = false;
    double interval;
    std::uint64_t matched = 0, unmatched = 0;
    double worst = 0;
    explicit Timeline(std::vector<double> f, double iv) : frames(f.begin(), f.end()), interval(iv) {}
    bool match(double target) {
        // Each fetch pops the next frame time; an empty optional tells match_cursor the video has
        // ended. value() relies on this fetch never failing.
        auto r = build::match_cursor(current, at_end, interval, matched, unmatched, worst, target,
                                     [this]() -> error::Result<std::optional<double>> {
                                         if (frames.empty()) return std::optional<double>{};
                                         const double t = frames.front();
                                         frames.pop_front();
                                         return std::optional<double>{t};
                                     });
        return r.value();
    }
};

TEST(RgbCursor, HalfIntervalAtThirtyFps) {
    Timeline near({0.1}, 1 / 30.0);
    // Half of the 1/30 s interval is about 0.0167 s, so a gap of 0.010 s matches.
    EXPECT_TRUE(near.match(0.09));  // 0.010 s before the camera frame
    EXPECT_EQ(near.matched, 1u);
    EXPECT_NEAR(near.worst, 0.010, 1e-12);
    Timeline far({0.1}, 1 / 30.0);
    // A miss leaves the cursor on frame 0.1 and leaves worst unchanged.
    EXPECT_FALSE(far.match(0.08));  // 0.020 s: beyond 1/60
    EXPECT_EQ(far.unmatched, 1u);
    EXPECT_EQ(*far.current, 0.1);
    EXPECT_EQ(far.worst, 0.0);
}

TEST(RgbCursor, SixtyFpsDepthSharesCameraFrames) {
    Timeline t({0.0, 1 / 30.0, 2 / 30.0}, 1 / 30.0);
    const std::vector<double> depth{0.0, 1 / 60.0, 2 / 60.0, 3 / 60.0, 4 / 60.0};
    std::vector<bool> got;
    for (double d : depth) got.push_back(t.match(d));
    // 1/60 is exactly half an interval from both frame 0 and frame 1: the
    // cursor stays on frame 0 (not behind the low edge) and matches it.
    EXPECT_EQ(got, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_EQ(t.matched, 5u);
    EXPECT_NEAR(t.worst, 1 / 60.0, 1e-12);
}

TEST(RgbCursor, CameraAheadWaitsAndEndMakesTheRestUnmatched) {
    // With a 0.04 s interval, 0.0 and 0.5 lie more than 0.02 s before frame 1.0, so the cursor
    // waits on that frame. 1.01 matches 1.0 and 1.05 matches 1.04. Then 2.0 runs past the last
    // frame and sets at_end, and 2.04 is unmatched too: 2 matched, 4 unmatched.
    Timeline t({1.0, 1.04}, 0.04);
    EXPECT_FALSE(t.match(0.0));  // camera frame lies ahead: wait, unmatched
    EXPECT_EQ(*t.current, 1.0);
    EXPECT_FALSE(t.match(0.5));
    EXPECT_TRUE(t.match(1.01));
    EXPECT_TRUE(t.match(1.05));
    EXPECT_FALSE(t.match(2.0));  // the video ends
    EXPECT_TRUE(t.at_end);
    EXPECT_FALSE(t.match(2.04));
    EXPECT_EQ(t.matched, 2u);
    EXPECT_EQ(t.unmatched, 4u);
}

TEST(RgbCursor, ErrorsComeBackAtOnce) {
    std::optional<double> cur;
    bool at_end = false;
    std::uint64_t m = 0, u = 0;
    double w = 0;
    // The first fetch fails, so the error comes straight back and neither count moves.
    auto r = build::match_cursor(cur, at_end, 0.04, m, u, w, 0.0, []() -> error::Result<std::optional<double>> {
        return std::unexpected(error::Error::invalid("v.mp4", "decode failed: boom (-1)"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "v.mp4: decode failed: boom (-1)");
    EXPECT_EQ(m + u, 0u);
}

}  // namespace

namespace {

// The table must give ramp()'s colour for every t: check it at and around
// every place the colour can step and on a dense grid.
TEST(RampTable, SameColoursAsTheRamp) {
    const build::RampTable& table = build::ramp_table();
    auto check = [&](double t) {
        const build::Colour want = build::ramp(t);
        const build::Colour got = table(t);
        ASSERT_EQ(got, want) << std::hexfloat << "t = " << t;
    };
    for (int i = 0; i <= 1000000; ++i) check(i / 1000000.0);
    for (int k = 0; k <= 1024; ++k) {
        for (const int denom : {510, 1020, 1024}) {
            double t = static_cast<double>(k) / denom;
            // Step back four representable doubles from k/denom, then check nine in a row, so that
            // each grid point and its close neighbours on both sides are compared.
            for (int u = 0; u < 4; ++u) t = std::nextafter(t, -1.0);
            for (int u = 0; u < 9; ++u) {
                check(t);
                t = std::nextafter(t, 2.0);
            }
        }
    }
    // Signed zero, values out of range, NaN, both infinities, the double just below 0.5 and the
    // smallest subnormal.
    for (const double t : {-1.0, -0.0, 0.0, 1.0, 1.5, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 0.5, std::nextafter(0.5, 0.0),
                           std::numeric_limits<double>::denorm_min()})
        check(t);
}

}  // namespace
