// The per-frame visibility test on tiny hand-built frames, and an
// element-by-element comparison with a plain transcription of the rule on
// random scenes (the production loop is blocked and reordered for speed).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/filter.hpp"

namespace {

using filter::FilterParams;
using filter::FrameView;
using filter::VisibilityTable;
using Centre = std::array<double, 3>;

// An 8x6 depth image seen by a camera at the origin looking down +Z (identity
// rotation), fx = fy = 4, principal point (4, 3): the centre (0, 0, z)
// projects to pixel (4, 3) and x = -z spans the left image edge.
constexpr std::uint32_t kW = 8;
constexpr std::uint32_t kH = 6;

types::DepthFrame flat_frame(float d) {
    types::DepthFrame f;
    f.width = kW;
    f.height = kH;
    f.depth.assign(kW * kH, d);
    f.valid.assign(kW * kH, 1);
    return f;
}

types::Intrinsics intrinsics() {
    types::Intrinsics k;
    k.fx = 4;
    k.fy = 4;
    k.cx = 4;
    k.cy = 3;
    k.width = kW;
    k.height = kH;
    return k;
}

// Tolerances that are exact binary fractions, so boundary cases hit exactly.
FilterParams params() {
    FilterParams p;
    p.voxel = 0.0625;
    p.occlusion_tau = 0.125;
    p.observation_tau = 0.0625;
    p.k_min = 5;
    p.ratio_min = 0.5;
    return p;
}

// The same with a voxel whose half space diagonal is exactly 7/128 m: the
// see-through margin, the occlusion tolerance past the voxel's far side, is
// then 0.125 + 0.0546875 = 0.1796875 m, and boundary cases hit exactly.
FilterParams through_params() {
    FilterParams p = params();
    p.voxel = 0.06314768569261532;
    return p;
}

struct Tally {
    std::uint64_t behind, out_of_range, off_image, no_depth, occluded, oblique;
    std::uint32_t expected, observed;
};

Tally run_one(const Centre& c, const types::DepthFrame& f, const FilterParams& p = params(),
              double near = 0.25, double far = 4.0) {
    types::CameraSample s;
    const types::Intrinsics k = intrinsics();
    VisibilityTable t(1);
    t.accumulate({c}, FrameView{s, k, f, near, far}, p);
    EXPECT_EQ(t.frames, 1u);
    return {t.behind, t.out_of_range, t.off_image, t.no_depth, t.occluded, t.oblique,
            t.expected[0], t.observed[0]};
}

enum class Outcome { Behind, OutOfRange, OffImage, NoDepth, Occluded, Expected, Observed };

struct OutcomeCase {
    std::string name;
    Centre centre;
    Outcome outcome;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, EachProjectionEndsInExactlyOneOutcome) {
    const OutcomeCase& c = GetParam();
    types::DepthFrame f = flat_frame(2.0f);
    f.valid[1 * kW + 1] = 0;  // pixel (1, 1) has no depth
    const Tally t = run_one(c.centre, f);
    EXPECT_EQ(t.behind, c.outcome == Outcome::Behind);
    EXPECT_EQ(t.out_of_range, c.outcome == Outcome::OutOfRange);
    EXPECT_EQ(t.off_image, c.outcome == Outcome::OffImage);
    EXPECT_EQ(t.no_depth, c.outcome == Outcome::NoDepth);
    EXPECT_EQ(t.occluded, c.outcome == Outcome::Occluded);
    EXPECT_EQ(t.expected, c.outcome == Outcome::Expected || c.outcome == Outcome::Observed);
    EXPECT_EQ(t.observed, c.outcome == Outcome::Observed);
    EXPECT_EQ(t.oblique, 0u) << "a flat frame never widens the band";
}

INSTANTIATE_TEST_SUITE_P(
    HandBuiltFrame, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"on_surface", {0, 0, 2.0}, Outcome::Observed},
        OutcomeCase{"observation_band_edge_inside", {0, 0, 2.0625}, Outcome::Observed},
        OutcomeCase{"observation_band_edge_in_front", {0, 0, 1.9375}, Outcome::Observed},
        OutcomeCase{"just_past_observation_band", {0, 0, 2.09375}, Outcome::Expected},
        OutcomeCase{"in_front_of_surface", {0, 0, 1.5}, Outcome::Expected},
        OutcomeCase{"exactly_at_occlusion_limit", {0, 0, 2.125}, Outcome::Expected},
        OutcomeCase{"behind_surface", {0, 0, 2.25}, Outcome::Occluded},
        OutcomeCase{"behind_camera", {0, 0, -1.0}, Outcome::Behind},
        OutcomeCase{"at_camera_plane", {0, 0, 0.0}, Outcome::Behind},
        OutcomeCase{"at_near_limit", {0, 0, 0.25}, Outcome::Expected},
        OutcomeCase{"just_nearer_than_near", {0, 0, 0.1875}, Outcome::OutOfRange},
        OutcomeCase{"at_far_limit", {0, 0, 4.0}, Outcome::Occluded},
        OutcomeCase{"beyond_far", {0, 0, 4.125}, Outcome::OutOfRange},
        // u = x * 4 / 2 + 4: x = -2 gives column 0, x = -2.125 column -1.
        OutcomeCase{"column_0", {-2.0, 0, 2.0}, Outcome::Observed},
        OutcomeCase{"column_minus_1", {-2.125, 0, 2.0}, Outcome::OffImage},
        OutcomeCase{"column_w_minus_1", {1.875, 0, 2.0}, Outcome::Observed},
        OutcomeCase{"column_w", {2.0, 0, 2.0}, Outcome::OffImage},
        // v = y * 4 / 2 + 3: y = -1.5 gives row 0, y = 1.5 row H.
        OutcomeCase{"row_0", {0, -1.5, 2.0}, Outcome::Observed},
        OutcomeCase{"row_minus_1", {0, -1.625, 2.0}, Outcome::OffImage},
        OutcomeCase{"row_h_minus_1", {0, 1.25, 2.0}, Outcome::Observed},
        OutcomeCase{"row_h", {0, 1.5, 2.0}, Outcome::OffImage},
        // pixel (1, 1): u = v = 1.25 at x = -1.375, y = -0.875, z = 2.
        OutcomeCase{"no_valid_depth", {-1.375, -0.875, 2.0}, Outcome::NoDepth}),
    [](const auto& info) { return info.param.name; });

TEST(Visibility, PoseAndPositionAreApplied) {
    // Camera at (1, 2, 3) turned to look down world -X: the columns of the
    // camera-to-world rotation are its x axis (0, 0, 1), y axis (0, 1, 0) and
    // z axis (-1, 0, 0), a right-handed basis. A world point 2 m along -X is
    // straight ahead; one 2 m along +X is behind.
    types::CameraSample s;
    s.position = {1, 2, 3};
    s.rotation = {0, 0, -1,  //
                  0, 1, 0,   //
                  1, 0, 0};
    const types::Intrinsics k = intrinsics();
    const types::DepthFrame f = flat_frame(2.0f);
    VisibilityTable t(2);
    t.accumulate({Centre{-1, 2, 3}, Centre{3, 2, 3}}, FrameView{s, k, f, 0.25, 4.0}, params());
    EXPECT_EQ(t.expected[0], 1u);
    EXPECT_EQ(t.observed[0], 1u);
    EXPECT_EQ(t.behind, 1u);
}

TEST(Visibility, EmptyListStillCountsTheFrame) {
    types::CameraSample s;
    const types::Intrinsics k = intrinsics();
    const types::DepthFrame f = flat_frame(2.0f);
    VisibilityTable t(0);
    t.accumulate({}, FrameView{s, k, f, 0.25, 4.0}, params());
    t.accumulate({}, FrameView{s, k, f, 0.25, 4.0}, params());
    EXPECT_EQ(t.frames, 2u);
    EXPECT_EQ(t.behind + t.off_image + t.out_of_range + t.no_depth + t.occluded, 0u);
}

TEST(Visibility, CountsAccumulateOverFrames) {
    types::CameraSample s;
    const types::Intrinsics k = intrinsics();
    const types::DepthFrame near_frame = flat_frame(2.0f);
    const types::DepthFrame far_frame = flat_frame(3.0f);
    VisibilityTable t(1);
    const std::vector<Centre> c{{0, 0, 2.0}};
    t.accumulate(c, FrameView{s, k, near_frame, 0.25, 4.0}, params());
    t.accumulate(c, FrameView{s, k, far_frame, 0.25, 4.0}, params());
    t.accumulate(c, FrameView{s, k, near_frame, 0.25, 4.0}, params());
    EXPECT_EQ(t.expected[0], 3u);
    EXPECT_EQ(t.observed[0], 2u);
    EXPECT_EQ(t.frames, 3u);
}

// --- seen through since the last hit ------------------------------------------

// What one frame adds to the see-through count of a voxel on the optical axis
// (pixel (4, 3)) whose last hit was stamp `last`, before any count. At these
// focal lengths the rays around the centre fall in the centre's own pixel.
struct ThroughCase {
    std::string name;
    double z;               // the centre's depth
    std::uint32_t last;     // stamp of the last frame that hit the voxel
    std::uint32_t stamp;    // the frame's stamp
    float left = 2.0f;      // depth of pixel (3, 3)
    float right = 2.0f;     // depth of pixel (5, 3)
    std::uint8_t valid = 1;  // valid byte of pixel (4, 3)
    double occlusion_tau = 0.125;
    std::uint16_t want = 0;
};

void PrintTo(const ThroughCase& c, std::ostream* os) { *os << c.name; }

class ThroughTest : public ::testing::TestWithParam<ThroughCase> {};

TEST_P(ThroughTest, OneFrame) {
    const ThroughCase& c = GetParam();
    types::DepthFrame f = flat_frame(2.0f);
    f.depth[3 * kW + 3] = c.left;
    f.depth[3 * kW + 5] = c.right;
    f.valid[3 * kW + 4] = c.valid;
    FilterParams p = through_params();
    p.occlusion_tau = c.occlusion_tau;
    types::CameraSample s;
    const types::Intrinsics k = intrinsics();
    VisibilityTable t(std::vector<std::uint32_t>{c.last});
    t.accumulate({Centre{0, 0, c.z}}, FrameView{s, k, f, 0.25, 4.0, c.stamp}, p);
    EXPECT_EQ(t.through[0], c.want);
    EXPECT_EQ(t.last_hit[0], c.last);
}

// Depth 2 at the pixel; occlusion 0.125 and observation 0.0625 unless said;
// the margin is the larger tolerance past the voxel's far side (0.1796875).
INSTANTIATE_TEST_SUITE_P(
    HandBuiltFrame, ThroughTest,
    ::testing::Values(
        ThroughCase{"clearly_beyond_later_frame", 1.5, 1, 2, 2.0f, 2.0f, 1, 0.125, 1},
        ThroughCase{"the_frame_that_hit_it", 1.5, 2, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"an_earlier_frame", 1.5, 5, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"frame_place_unknown", 1.5, 0, 0, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"never_hit_later_frame", 1.5, 0, 1, 2.0f, 2.0f, 1, 0.125, 1},
        // beyond by exactly the margin is not beyond it
        ThroughCase{"at_the_margin", 1.8203125, 1, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"just_past_the_margin", 1.7890625, 1, 2, 2.0f, 2.0f, 1, 0.125, 1},
        // Past the centre by more than the tolerance, not past the far
        // side: a surface the voxel holds at its far side, read deep.
        ThroughCase{"past_the_tolerance_within_the_far_side", 1.84375, 1, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"past_the_observation_band_within_the_margin", 1.90625, 1, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"depth_agrees", 1.9375, 1, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"nearer_depth_hides_it", 2.25, 1, 2, 2.0f, 2.0f, 1, 0.125, 0},
        ThroughCase{"no_depth_there", 1.5, 1, 2, 2.0f, 2.0f, 0, 0.125, 0},
        // Depth running on by 0.5 a column both ways (a sloped or grazed
        // surface): s = sqrt(1 + (0.5 * 4 / 2)^2) = 1.414, margin 0.254.
        ThroughCase{"sloped_surface_within_its_margin", 1.75, 1, 2, 1.5f, 2.5f, 1, 0.125, 0},
        ThroughCase{"sloped_surface_past_its_margin", 1.6875, 1, 2, 1.5f, 2.5f, 1, 0.125, 1},
        // A depth edge on one side: the band is not widened (the smaller
        // step is 0) but the see-through takes the steeper step, 1.0:
        // s = sqrt(5) = 2.236, margin 0.4018.
        ThroughCase{"depth_edge_beside_it", 1.625, 1, 2, 2.0f, 3.0f, 1, 0.125, 0},
        ThroughCase{"depth_edge_beside_it_far_in_front", 1.5625, 1, 2, 2.0f, 3.0f, 1, 0.125, 1},
        // No occlusion tolerance: the observation tolerance past the far
        // side is the margin (0.1171875), also scaled by the steeper step
        // (x 2.236 = 0.262).
        ThroughCase{"occlusion_tolerance_0_flat", 1.875, 1, 2, 2.0f, 2.0f, 1, 0.0, 1},
        ThroughCase{"occlusion_tolerance_0_beside_an_edge", 1.875, 1, 2, 2.0f, 3.0f, 1, 0.0, 0}),
    [](const auto& info) { return info.param.name; });

// A pixel the decoder rejected for lying past the window (window 0.25-4,
// readings up to 4.75 here) still says the ray met nothing before it; one
// that carries no measurement (its depth outside that interval) says nothing.
TEST(Through, AReadingPastTheWindowSeesThroughAndNoMeasurementDoesNot) {
    struct Case {
        const char* name;
        float depth;
        std::uint8_t valid;
        double far_reading;
        std::uint16_t want;
    };
    const Case cases[] = {
        {"past the window", 4.5f, 0, 4.75, 1},
        {"at the last reading", 4.75f, 0, 4.75, 1},
        {"beyond the last reading: no measurement", 5.0f, 0, 4.75, 0},
        {"at the window's end: not past it", 4.0f, 0, 4.75, 0},
        {"no readings past the window", 4.5f, 0, 0.0, 0},
        {"nearer than the window", 0.125f, 0, 4.75, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        types::DepthFrame f = flat_frame(c.depth);
        f.valid.assign(kW * kH, c.valid);
        types::CameraSample s;
        const types::Intrinsics k = intrinsics();
        VisibilityTable t(std::vector<std::uint32_t>{1});
        t.accumulate({Centre{0, 0, 2.0}}, FrameView{s, k, f, 0.25, 4.0, 2, c.far_reading}, params());
        EXPECT_EQ(t.through[0], c.want);
        EXPECT_EQ(t.no_depth, 1u);  // still no depth to compare with
        EXPECT_EQ(t.expected[0], 0u);
    }
    // Readings past the window are neighbours for the slope: a valid 3.9 m
    // among 4.5 m readings is a step of 0.6 m on both axes (s = 1.327,
    // margin 0.2385), so a voxel 0.2 m in front is not seen through; with
    // no readings past the window the pixel stands alone (margin 0.1797).
    types::DepthFrame f = flat_frame(4.5f);
    f.valid.assign(kW * kH, 0);
    f.depth[3 * kW + 4] = 3.9f;
    f.valid[3 * kW + 4] = 1;
    types::CameraSample s;
    const types::Intrinsics k = intrinsics();
    VisibilityTable t(std::vector<std::uint32_t>{1});
    t.accumulate({Centre{0, 0, 3.7}}, FrameView{s, k, f, 0.25, 4.0, 2, 4.75}, through_params());
    EXPECT_EQ(t.through[0], 0u);
    t.accumulate({Centre{0, 0, 3.7}}, FrameView{s, k, f, 0.25, 4.0, 3, 0.0}, through_params());
    EXPECT_EQ(t.through[0], 1u);
}

// The code for no depth at the far end of the scale (depth 5 here, past the
// last reading 4.75) is where a surface past the full scale lands as well
// as a hole. Such a pixel under a voxel at 2 m (pixel (4, 3) of a frame
// otherwise all far-end) sees through it only when the readings its row and
// column meet show which: two past the window (4.5 m) at least, nothing of
// another kind, and the nearest depth met beyond the voxel past its margin.
TEST(Through, AFarEndPixelCountsWhenTheReadingsAroundItRunPastTheWindow) {
    struct Case {
        const char* name;
        float left, right, top, bottom;  // depth along column 0, column 7, row 0, row 5
        std::uint8_t bottom_valid = 0;
        double z = 2.0;
        double far_reading = 4.75;
        std::uint16_t want = 0;
    };
    constexpr float kFarEnd = 5.0f;
    const Case cases[] = {
        {"readings past the window all round", 4.5f, 4.5f, 4.5f, 4.5f, 0, 2.0, 4.75, 1},
        {"left and right, the image's edge above and below", 4.5f, 4.5f, kFarEnd, kFarEnd, 0, 2.0, 4.75, 1},
        {"one side only", 4.5f, kFarEnd, kFarEnd, kFarEnd, 0, 2.0, 4.75, 0},
        {"nothing but the image's edge", kFarEnd, kFarEnd, kFarEnd, kFarEnd, 0, 2.0, 4.75, 0},
        {"a valid depth beyond the voxel bounds it", 4.5f, 4.5f, kFarEnd, 3.0f, 1, 2.0, 4.75, 1},
        {"a valid depth at the voxel: the hole may lie on it", 4.5f, 4.5f, kFarEnd, 2.125f, 1, 2.0, 4.75, 0},
        {"something in front on one side", 4.5f, 4.5f, kFarEnd, 1.0f, 1, 2.0, 4.75, 1},
        {"something in front and one reading past the window", 4.5f, kFarEnd, kFarEnd, 1.0f, 1, 2.0, 4.75, 0},
        {"a reading nearer than the window ends it", 4.5f, 4.5f, 4.5f, 0.125f, 0, 2.0, 4.75, 0},
        {"no measurement at the near end ends it", 4.5f, 4.5f, 4.5f, 0.0f, 0, 2.0, 4.75, 0},
        // The ray went as far as the nearest reading met, 4.125 m: a voxel
        // at 3.96875 lies within the margin of it, one at 3.875 does not.
        {"the nearest reading met bounds it", 4.625f, 4.125f, kFarEnd, kFarEnd, 0, 3.96875, 4.75, 0},
        {"the nearest reading met, past the margin", 4.625f, 4.125f, kFarEnd, kFarEnd, 0, 3.875, 4.75, 1},
        // With no readings past the window (the last reading at the
        // window's end) there is nothing to tell the far end by.
        {"no readings past the window", 4.5f, 4.5f, 4.5f, 4.5f, 0, 2.0, 4.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        types::DepthFrame f = flat_frame(kFarEnd);
        f.valid.assign(kW * kH, 0);
        for (std::uint32_t r = 0; r < kH; ++r) {
            f.depth[r * kW] = c.left;
            f.depth[r * kW + kW - 1] = c.right;
        }
        for (std::uint32_t col = 1; col + 1 < kW; ++col) {
            f.depth[col] = c.top;
            f.depth[(kH - 1) * kW + col] = c.bottom;
            f.valid[(kH - 1) * kW + col] = c.bottom_valid;
        }
        types::CameraSample s;
        const types::Intrinsics k = intrinsics();
        VisibilityTable t(std::vector<std::uint32_t>{1});
        t.accumulate({Centre{0, 0, c.z}}, FrameView{s, k, f, 0.25, 4.0, 2, c.far_reading}, through_params());
        EXPECT_EQ(t.through[0], c.want);
        EXPECT_EQ(t.no_depth, 1u);  // still no depth to compare with
        EXPECT_EQ(t.expected[0], 0u);
        // The frame that hit the voxel counts nothing, whatever is around.
        VisibilityTable same(std::vector<std::uint32_t>{2});
        same.accumulate({Centre{0, 0, c.z}}, FrameView{s, k, f, 0.25, 4.0, 2, c.far_reading}, through_params());
        EXPECT_EQ(same.through[0], 0u);
    }
}

// The test camera with a shorter focal length, so that a voxel's rays fall
// a couple of pixels from its centre's.
types::Intrinsics intrinsics_at(double focal) {
    types::Intrinsics k = intrinsics();
    k.fx = focal;
    k.fy = focal;
    return k;
}

// The rays around the centre, out to where the voxel's corners project, must
// be clear as well: at fx = fy = 80 a voxel at 2 m reaches 2.19 pixels out,
// so the rays fall two pixels from the centre's pixel (4, 3), beyond the
// neighbours the slope reads. The frame lies at 3 m.
TEST(Through, TheRaysAroundTheCentreMustBeClearToo) {
    const types::Intrinsics k = intrinsics_at(80);
    struct Case {
        const char* name;
        std::uint32_t col, row;  // the pixel changed
        float depth;
        std::uint8_t valid;
        double x = 0.0;  // the centre's x
        std::uint16_t want = 0;
        double far_reading = 4.75;
    };
    const Case cases[] = {
        {"all clear", 0, 0, 3.0f, 1, 0.0, 1},
        {"a rim the voxel holds, to the right", 6, 3, 2.0625f, 1, 0.0, 0},
        {"a rim the voxel holds, above", 4, 1, 2.0625f, 1, 0.0, 0},
        {"a rim the voxel holds, diagonally", 2, 5, 2.0625f, 1, 0.0, 0},
        {"something in front", 2, 3, 1.0f, 1, 0.0, 0},
        {"no measurement", 6, 1, 0.0f, 0, 0.0, 0},
        {"a reading past the window", 6, 3, 4.5f, 0, 0.0, 1},
        {"a far-end pixel", 6, 3, 5.0f, 0, 0.0, 1},
        // Without readings past the window a far-end code is no depth like
        // any other.
        {"the far-end code, no readings past the window", 6, 3, 5.0f, 0, 0.0, 0, 4.0},
        {"a pixel between the rays", 5, 2, 2.0625f, 1, 0.0, 1},
        // Centre in column 7: the rays to its right leave the image and say
        // nothing; those to its left fall in column 5.
        {"rays off the image", 0, 0, 3.0f, 1, 0.0875, 1},
        {"rays off the image, a rim on the other side", 5, 3, 2.0625f, 1, 0.0875, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        types::DepthFrame f = flat_frame(3.0f);
        f.depth[c.row * kW + c.col] = c.depth;
        f.valid[c.row * kW + c.col] = c.valid;
        types::CameraSample s;
        VisibilityTable t(std::vector<std::uint32_t>{1});
        t.accumulate({Centre{c.x, 0, 2.0}}, FrameView{s, k, f, 0.25, 4.0, 2, c.far_reading}, through_params());
        EXPECT_EQ(t.through[0], c.want);
    }
}

// A see-through counts as wide when the depth on the centre's ray and on
// each of the eight lies beyond the centre by more than three times the
// centre's margin (0.1796875 m on a flat frame: 0.5390625 m). Same camera
// as above; the frame lies at `depth`, one pixel on a ray (column 6, row 3)
// or a neighbour of the centre's pixel (column 5) may differ.
TEST(Through, ASeeThroughFarPastTheVoxelCountsAsWide) {
    const types::Intrinsics k = intrinsics_at(80);
    struct Case {
        const char* name;
        float depth;             // the frame
        std::uint32_t col = 0;   // the pixel changed, if any
        float pixel = 0.0f;
        std::uint8_t valid = 1;
        std::uint16_t through = 1, wide = 1;
    };
    const Case cases[] = {
        {"a metre past it", 3.0f},
        {"past the margin, not three times it", 2.5f, 0, 0.0f, 1, 1, 0},
        {"at three times the margin", 2.5390625f, 0, 0.0f, 1, 1, 0},
        {"just past three times the margin", 2.546875f},
        {"one ray meets a surface just past the margin", 3.0f, 6, 2.25f, 1, 1, 0},
        {"one ray meets a surface far past it", 3.0f, 6, 2.75f},
        {"one ray meets a reading past the window", 3.0f, 6, 4.5f, 0},
        {"one ray meets a far-end pixel", 3.0f, 6, 5.0f, 0},
        // A step of 0.125 m beside the centre's pixel: s = sqrt(1 + (0.125
        // * 80 / 3)^2) = 3.48, margin 0.626, three times that 1.88 m.
        {"a slope: the margin widened, three times that not cleared", 3.0f, 5, 3.125f, 1, 1, 0},
        {"a slope, cleared three times over", 4.0f, 5, 4.046875f},
        {"something in front on one ray", 3.0f, 6, 1.0f, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        types::DepthFrame f = flat_frame(c.depth);
        if (c.col != 0) {
            f.depth[3 * kW + c.col] = c.pixel;
            f.valid[3 * kW + c.col] = c.valid;
        }
        types::CameraSample s;
        VisibilityTable t(std::vector<std::uint32_t>{1});
        t.accumulate({Centre{0, 0, 2.0}}, FrameView{s, k, f, 0.25, 4.0, 2, 4.75}, through_params());
        EXPECT_EQ(t.through[0], c.through);
        EXPECT_EQ(t.wide[0], c.wide);
    }
    // The factor is the filter's: at 6 the metre past it is not wide.
    FilterParams p = through_params();
    p.wide_factor = 6.0;
    types::CameraSample s;
    VisibilityTable t(std::vector<std::uint32_t>{1});
    t.accumulate({Centre{0, 0, 2.0}}, FrameView{s, k, flat_frame(3.0f), 0.25, 4.0, 2, 4.75}, p);
    EXPECT_EQ(t.through[0], 1u);
    EXPECT_EQ(t.wide[0], 0u);
}

TEST(Through, CountsFramesSinceTheLastHitAndStartsAgainWhenTheDepthAgrees) {
    types::CameraSample s;
    const types::Intrinsics k = intrinsics();
    const types::DepthFrame beyond = flat_frame(3.0f);
    const types::DepthFrame there = flat_frame(2.0f);
    const types::DepthFrame nearer = flat_frame(1.0f);
    // Voxel 0 was last hit by frame 3, voxel 1 by frame 1.
    VisibilityTable t(std::vector<std::uint32_t>{3, 1});
    const std::vector<Centre> c{{0, 0, 2.0}, {0, 0, 2.0}};
    auto frame = [&](const types::DepthFrame& f, std::uint32_t stamp) {
        t.accumulate(c, FrameView{s, k, f, 0.25, 4.0, stamp}, params());
    };
    // A frame a little past the voxels: seen through, not far past.
    const types::DepthFrame just_past = flat_frame(2.25f);
    frame(beyond, 2);
    frame(beyond, 3);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{0, 2}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{0, 2}));
    frame(nearer, 4);  // hidden: no evidence either way
    frame(beyond, 5);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{1, 3}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{1, 3}));
    frame(there, 6);  // the depth agrees again
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{0, 0}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{0, 0}));
    frame(beyond, 7);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{1, 1}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{1, 1}));
    frame(just_past, 8);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{2, 2}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{1, 1}));
    frame(there, 9);  // both start again
    frame(just_past, 10);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{1, 1}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{0, 0}));
    frame(beyond, 11);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{2, 2}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{1, 1}));
    EXPECT_EQ(t.expected, (std::vector<std::uint32_t>{9, 9}));
    EXPECT_EQ(t.observed, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(t.occluded, 2u);
    // The counts stop at their largest value rather than wrapping.
    t.through[0] = UINT16_MAX;
    t.wide[1] = UINT16_MAX;
    frame(beyond, 12);
    EXPECT_EQ(t.through, (std::vector<std::uint16_t>{UINT16_MAX, 3}));
    EXPECT_EQ(t.wide, (std::vector<std::uint16_t>{2, UINT16_MAX}));
    // A table without see-through state counts none and touches nothing.
    VisibilityTable bare(1);
    bare.last_hit.clear();
    bare.through.clear();
    bare.wide.clear();
    bare.accumulate({c[0]}, FrameView{s, k, beyond, 0.25, 4.0, 13}, params());
    EXPECT_EQ(bare.expected[0], 1u);
}

// --- slope factor ----------------------------------------------------------

TEST(SlopeFactor, WideningLimitFollowsTheOcclusionTolerance) {
    FilterParams p;
    p.voxel = 0.05;
    p.occlusion_tau = 0.1;
    EXPECT_NEAR(filter::widening_limit(p), 0.1 / (0.05 * 0.8660254037844386), 1e-12);
    EXPECT_NEAR(filter::widening_limit(p), 2.3094, 1e-4);
    p.occlusion_tau = 0.01;  // a band narrower than the voxel is not shrunk
    EXPECT_EQ(filter::widening_limit(p), 1.0);
    p.occlusion_tau = 0.0;
    p.voxel = 0.0;  // 0 / 0
    EXPECT_EQ(filter::widening_limit(p), 1.0);
}

TEST(SlopeFactor, FlatSurfaceIsOne) {
    const types::DepthFrame f = flat_frame(2.0f);
    EXPECT_EQ(filter::slope_factor(f, 4, 3, 4, 4, 2.5), 1.0);
    EXPECT_EQ(filter::slope_factor(f, 0, 0, 4, 4, 2.5), 1.0);  // corner: two neighbours
}

// The horizontal step taken for a centre pixel of depth 2 and the given
// neighbours; rows above and below are invalid so gy = 0.
double horizontal_factor(float left, float right, std::uint8_t left_valid = 1,
                         std::uint8_t right_valid = 1) {
    types::DepthFrame f = flat_frame(2.0f);
    f.valid.assign(kW * kH, 0);
    f.valid[3 * kW + 4] = 1;
    f.depth[3 * kW + 3] = left;
    f.depth[3 * kW + 5] = right;
    f.valid[3 * kW + 3] = left_valid;
    f.valid[3 * kW + 5] = right_valid;
    return filter::slope_factor(f, 4, 3, 100.0, 100.0, 1000.0);
}

double factor_for_step(double g) {
    const double a = g * 100.0 / 2.0;
    return std::sqrt(a * a + 1.0);
}

TEST(SlopeFactor, TakesTheSmallerOneSidedStep) {
    // Equal magnitudes: the left step D - left = +0.02.
    EXPECT_DOUBLE_EQ(horizontal_factor(1.98f, 1.98f), factor_for_step(2.0 - double(1.98f)));
    // 1.98 left, 2.01 right: right - D = 0.01 is smaller.
    EXPECT_DOUBLE_EQ(horizontal_factor(1.98f, 2.01f), factor_for_step(double(2.01f) - 2.0));
    // A depth edge on one side does not widen the band.
    EXPECT_DOUBLE_EQ(horizontal_factor(0.5f, 2.0f), 1.0);
    // One usable neighbour: its step whatever its size.
    EXPECT_DOUBLE_EQ(horizontal_factor(0.5f, 2.0f, 1, 0), factor_for_step(1.5));
    EXPECT_DOUBLE_EQ(horizontal_factor(0.5f, 3.0f, 0, 1), factor_for_step(1.0));
    // Neither usable: flat.
    EXPECT_DOUBLE_EQ(horizontal_factor(0.5f, 3.0f, 0, 0), 1.0);
    // Only a valid byte of exactly 1 makes a neighbour usable.
    EXPECT_DOUBLE_EQ(horizontal_factor(0.5f, 3.0f, 2, 2), 1.0);
}

TEST(SlopeFactor, BothAxesAddUp) {
    types::DepthFrame f = flat_frame(2.0f);
    f.valid.assign(kW * kH, 0);
    f.valid[3 * kW + 4] = 1;
    f.valid[2 * kW + 4] = 1;
    f.valid[4 * kW + 4] = 1;
    f.depth[2 * kW + 4] = 1.75f;  // above: D - above = 0.25
    f.depth[4 * kW + 4] = 1.75f;  // below: below - D = -0.25
    // Equal magnitudes: the upper step is taken (its sign squares away).
    f.valid[3 * kW + 3] = 1;
    f.depth[3 * kW + 3] = 1.5f;  // gx = 0.5 (only left usable)
    const double a = 0.5 * 4 / 2.0;
    const double b = 0.25 * 4 / 2.0;
    EXPECT_DOUBLE_EQ(filter::slope_factor(f, 4, 3, 4, 4, 10.0), std::sqrt(a * a + b * b + 1.0));
}

TEST(SlopeFactor, SteepSlopeIsClampedToTheLimit) {
    types::DepthFrame f = flat_frame(2.0f);
    f.depth[3 * kW + 3] = 1.0f;
    f.depth[3 * kW + 5] = 3.0f;
    FilterParams p;
    p.voxel = 0.05;
    p.occlusion_tau = 0.1;
    const double L = filter::widening_limit(p);
    EXPECT_DOUBLE_EQ(filter::slope_factor(f, 4, 3, 100, 100, L), L);
}

TEST(Visibility, SlopedSurfaceWidensBothBands) {
    // Depth rises 0.125 m per column around pixel (4, 3): a = 0.125 * 4 / 2
    // = 0.25, s = sqrt(1.0625) ~ 1.0308, below the limit 2.309.
    types::DepthFrame f = flat_frame(2.0f);
    for (std::uint32_t r = 0; r < kH; ++r)
        for (std::uint32_t c = 0; c < kW; ++c)
            f.depth[r * kW + c] = 2.0f + 0.125f * (static_cast<float>(c) - 4.0f);
    const double s = std::sqrt(1.0625);
    // Just inside the widened observation band, which the flat band misses.
    const double z_obs = 2.0 + 0.0625 * s - 1e-9;
    Tally t = run_one({0, 0, z_obs}, f);
    EXPECT_EQ(t.oblique, 1u);
    EXPECT_EQ(t.observed, 1u);
    // Just inside the widened occlusion limit.
    t = run_one({0, 0, 2.0 + 0.125 * s - 1e-9}, f);
    EXPECT_EQ(t.oblique, 1u);
    EXPECT_EQ(t.occluded, 0u);
    EXPECT_EQ(t.expected, 1u);
    EXPECT_EQ(t.observed, 0u);
    // Just beyond it: occluded, and still counted oblique.
    t = run_one({0, 0, 2.0 + 0.125 * s + 1e-9}, f);
    EXPECT_EQ(t.oblique, 1u);
    EXPECT_EQ(t.occluded, 1u);
    EXPECT_EQ(t.expected, 0u);
}

TEST(Visibility, NoDepthPixelIsNotOblique) {
    types::DepthFrame f = flat_frame(2.0f);
    f.depth[3 * kW + 3] = 1.0f;  // steep left neighbour of (4, 3)
    f.valid[3 * kW + 4] = 0;
    const Tally t = run_one({0, 0, 2.0}, f);
    EXPECT_EQ(t.no_depth, 1u);
    EXPECT_EQ(t.oblique, 0u);
}

// --- comparison with a plain transcription ---------------------------------

struct Reference {
    std::vector<std::uint32_t> expected, observed, last_hit;
    std::vector<std::uint16_t> through, wide;
    std::uint64_t off_image = 0, behind = 0, out_of_range = 0, occluded = 0, oblique = 0,
                  no_depth = 0;
};

void reference_accumulate(Reference& t, const std::vector<Centre>& centres, const types::CameraSample& s,
                          const types::Intrinsics& k, const types::DepthFrame& f, double near,
                          double far, const FilterParams& p, std::uint32_t stamp) {
    const double L = std::fmax(p.occlusion_tau / (p.voxel * 0.8660254037844386), 1.0);
    const auto& R = s.rotation;
    const std::int64_t W = f.width, H = f.height;
    auto at = [&](std::int64_t c, std::int64_t r) { return static_cast<std::size_t>(r * W + c); };
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const double dx = centres[i][0] - s.position[0];
        const double dy = centres[i][1] - s.position[1];
        const double dz = centres[i][2] - s.position[2];
        const double z = dx * R[2] + dy * R[5] + dz * R[8];
        if (z <= 0) { ++t.behind; continue; }
        if (!(near <= z && z <= far)) { ++t.out_of_range; continue; }
        const double x = dx * R[0] + dy * R[3] + dz * R[6];
        const double y = dx * R[1] + dy * R[4] + dz * R[7];
        const std::int64_t col = sat::to_i64(std::floor(x * k.fx / z + k.cx));
        const std::int64_t row = sat::to_i64(std::floor(y * k.fy / z + k.cy));
        if (row >= H || col >= W || row < 0 || col < 0) { ++t.off_image; continue; }
        if (f.valid[at(col, row)] == 0) { ++t.no_depth; continue; }
        const double D = f.depth[at(col, row)];
        const bool l = col >= 1 && f.valid[at(col - 1, row)] == 1;
        const bool r = col + 1 < W && f.valid[at(col + 1, row)] == 1;
        double gx = 0;
        if (l && r) {
            const double left = f.depth[at(col - 1, row)], right = f.depth[at(col + 1, row)];
            gx = std::fabs(D - left) <= std::fabs(right - D) ? D - left : right - D;
        } else if (l) {
            gx = D - f.depth[at(col - 1, row)];
        } else if (r) {
            gx = f.depth[at(col + 1, row)] - D;
        }
        const bool u = row >= 1 && f.valid[at(col, row - 1)] == 1;
        const bool d = row + 1 < H && f.valid[at(col, row + 1)] == 1;
        double gy = 0;
        if (u && d) {
            const double above = f.depth[at(col, row - 1)], below = f.depth[at(col, row + 1)];
            gy = std::fabs(D - above) <= std::fabs(below - D) ? D - above : below - D;
        } else if (u) {
            gy = D - f.depth[at(col, row - 1)];
        } else if (d) {
            gy = f.depth[at(col, row + 1)] - D;
        }
        const double a = gx * k.fx / D, b = gy * k.fy / D;
        const double g = std::sqrt(b * b + a * a);
        const double sf = std::fmin(std::sqrt(g * g + 1), L);
        if (sf > 1) ++t.oblique;
        if (z > p.occlusion_tau * sf + D) { ++t.occluded; continue; }
        t.expected[i] += 1;
        if (std::fabs(z - D) <= p.observation_tau * sf) {
            t.observed[i] += 1;
            if (stamp > t.last_hit[i]) t.through[i] = t.wide[i] = 0;
            continue;
        }
        // The steeper one-sided steps, uncapped.
        double sx = 0, sy = 0;
        if (l) sx = std::fabs(D - f.depth[at(col - 1, row)]);
        if (r) sx = std::fmax(sx, std::fabs(f.depth[at(col + 1, row)] - D));
        if (u) sy = std::fabs(D - f.depth[at(col, row - 1)]);
        if (d) sy = std::fmax(sy, std::fabs(f.depth[at(col, row + 1)] - D));
        const double ws = std::sqrt(std::pow(sx * k.fx / D, 2) + std::pow(sy * k.fy / D, 2) + 1);
        // Past the voxel's far side (half its space diagonal on).
        const double reach = p.voxel * 0.8660254037844386;
        const double tol = std::fmax(p.occlusion_tau, p.observation_tau) + reach;
        const double margin = tol * ws;
        // Eight rays around the centre, out to where the corners project,
        // each a valid depth past the far side too, or off the image.
        bool clear = true;
        double least = INFINITY;
        const double h = std::sqrt(0.5);
        const double rx = reach * k.fx / z, ry = reach * k.fy / z;
        const double ox[8] = {rx, -rx, 0, 0, rx * h, -rx * h, rx * h, -rx * h};
        const double oy[8] = {0, 0, ry, -ry, ry * h, ry * h, -ry * h, -ry * h};
        for (int n = 0; n < 8; ++n) {
            const double cc = static_cast<double>(col) + 0.5 + ox[n];
            const double rr = static_cast<double>(row) + 0.5 + oy[n];
            if (cc < 0 || rr < 0 || cc >= static_cast<double>(W) || rr >= static_cast<double>(H)) continue;
            const std::size_t q = at(static_cast<std::int64_t>(std::floor(cc)), static_cast<std::int64_t>(std::floor(rr)));
            if (f.valid[q] != 1 || !(f.depth[q] - z > tol)) clear = false;
            least = std::min(least, f.depth[q] - z);
        }
        if (stamp > t.last_hit[i] && D - z > margin && clear) {
            if (t.through[i] < UINT16_MAX) t.through[i] += 1;
            // Far past it: the centre and every ray by three times the margin.
            if (D - z > 3 * margin && least > 3 * margin && t.wide[i] < UINT16_MAX) t.wide[i] += 1;
        }
    }
}

TEST(Visibility, MatchesAPlainTranscriptionOnRandomScenes) {
    std::mt19937_64 rng(20251214);
    std::uniform_real_distribution<double> pos(-3.0, 3.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::uint32_t W = 40, H = 30;
    std::uint64_t total_expected = 0, total_occluded = 0, total_oblique = 0, total_through = 0, total_wide = 0;
    for (int scene = 0; scene < 20; ++scene) {
        // A rotation about a random axis (Rodrigues), a random position.
        const double ax = pos(rng), ay = pos(rng), az = pos(rng);
        const double n = std::sqrt(ax * ax + ay * ay + az * az);
        const double kx = ax / n, ky = ay / n, kz = az / n, th = unit(rng) * 6.28;
        const double c = std::cos(th), s = std::sin(th), v = 1 - c;
        types::CameraSample cam;
        cam.rotation = {c + kx * kx * v,      kx * ky * v - kz * s, kx * kz * v + ky * s,
                        ky * kx * v + kz * s, c + ky * ky * v,      ky * kz * v - kx * s,
                        kz * kx * v - ky * s, kz * ky * v + kx * s, c + kz * kz * v};
        cam.position = {pos(rng) * 0.3, pos(rng) * 0.3, pos(rng) * 0.3};
        types::Intrinsics k;
        k.fx = 30 + 10 * unit(rng);
        k.fy = 30 + 10 * unit(rng);
        k.cx = W / 2.0 + unit(rng);
        k.cy = H / 2.0 - unit(rng);
        k.width = W;
        k.height = H;
        types::DepthFrame f;
        f.width = W;
        f.height = H;
        f.depth.resize(W * H);
        f.valid.resize(W * H);
        for (std::size_t i = 0; i < f.depth.size(); ++i) {
            f.depth[i] = static_cast<float>(0.5 + 3.0 * unit(rng));
            const double r = unit(rng);
            f.valid[i] = r < 0.15 ? 0 : (r < 0.17 ? 2 : 1);
        }
        // Some flat patches so the flat and the sloped paths both occur.
        for (std::uint32_t r = 5; r < 15; ++r)
            for (std::uint32_t cc = 5; cc < 20; ++cc) f.depth[r * W + cc] = 2.0f;
        // Enough centres to cross several processing blocks.
        std::vector<Centre> centres(1000);
        for (auto& ce : centres) ce = {pos(rng), pos(rng), pos(rng)};
        FilterParams p;
        p.voxel = 0.05;
        p.occlusion_tau = 0.1 + 0.3 * unit(rng);
        p.observation_tau = 0.05 + 0.2 * unit(rng);

        Reference ref;
        ref.expected.assign(centres.size(), 0);
        ref.observed.assign(centres.size(), 0);
        // Voxels last hit before, by or after the frames below (stamps 1-4).
        ref.last_hit.resize(centres.size());
        for (auto& h : ref.last_hit) h = static_cast<std::uint32_t>(unit(rng) * 5);
        ref.through.assign(centres.size(), 0);
        ref.wide.assign(centres.size(), 0);
        VisibilityTable t(ref.last_hit);
        // The frame and a copy seen 0.7 m farther, alternately: voxels
        // seen through in one may agree with the other.
        types::DepthFrame farther = f;
        for (auto& d : farther.depth) d += 0.7f;
        for (std::uint32_t pass = 0; pass < 4; ++pass) {
            const types::DepthFrame& g = pass % 2 == 0 ? f : farther;
            reference_accumulate(ref, centres, cam, k, g, 0.3, 4.0, p, pass + 1);
            t.accumulate(centres, FrameView{cam, k, g, 0.3, 4.0, pass + 1}, p);
        }
        ASSERT_EQ(t.expected, ref.expected) << "scene " << scene;
        ASSERT_EQ(t.observed, ref.observed) << "scene " << scene;
        ASSERT_EQ(t.through, ref.through) << "scene " << scene;
        ASSERT_EQ(t.wide, ref.wide) << "scene " << scene;
        for (auto n : t.through) total_through += n;
        for (auto n : t.wide) total_wide += n;
        EXPECT_EQ(t.behind, ref.behind);
        EXPECT_EQ(t.out_of_range, ref.out_of_range);
        EXPECT_EQ(t.off_image, ref.off_image);
        EXPECT_EQ(t.no_depth, ref.no_depth);
        EXPECT_EQ(t.occluded, ref.occluded);
        EXPECT_EQ(t.oblique, ref.oblique);
        EXPECT_EQ(t.frames, 4u);
        // Every projection ended in one exclusive outcome or an expectation.
        std::uint64_t exp_sum = 0;
        for (auto e : t.expected) exp_sum += e;
        EXPECT_EQ(t.behind + t.out_of_range + t.off_image + t.no_depth + t.occluded + exp_sum,
                  4 * centres.size());
        total_expected += exp_sum;
        total_occluded += t.occluded;
        total_oblique += t.oblique;
    }
    // The scenes reach every kind of outcome, not just one.
    EXPECT_GT(total_expected, 0u);
    EXPECT_GT(total_occluded, 0u);
    EXPECT_GT(total_oblique, 0u);
    EXPECT_GT(total_through, 0u);
    EXPECT_GT(total_wide, 0u);
    EXPECT_LT(total_wide, total_through);
}

}  // namespace
