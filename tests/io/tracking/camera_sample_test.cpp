/*
 * Tests how a raw camera record becomes a camera sample, and how the reader finds poses between
 * records. camera_sample builds a rotation from forward and up under one of two forward senses,
 * and a focal length from the horizontal field of view and the meta width. Its principal point
 * falls back to the image centre, and degenerate input gives an error naming the record's frmcnt.
 * The later tests parse small files line by line and check that raw_at interpolates neighbouring
 * records. They also check that sample_at turns the result into a sample under the same rejections
 * and fallbacks.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "io/corvane_tracking.hpp"

namespace {

using corvane_tracking::camera_sample;
using corvane_tracking::CorvaneTrackingJsonl;
using corvane_tracking::ForwardSense;
using corvane_tracking::RawCameraRecord;
using corvane_tracking::TrackingMeta;
using Vec3 = std::array<double, 3>;
using Rot = std::array<double, 9>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 1920 x 1440 camera: 960 and 720 are the principal point fallbacks, and 960 is the half width
// used for focal lengths.
TrackingMeta meta_1920() {
    TrackingMeta m;
    m.camerawidth = 1920;
    m.cameraheight = 1440;
    return m;
}

// frmcnt 7 appears in every rejection message; tstamp 100 and pose (1, 2, 3) are checked to pass
// through unchanged.
RawCameraRecord record(Vec3 forward, Vec3 up, double fov = 60.0, std::int64_t frmcnt = 7) {
    RawCameraRecord r;
    r.frmcnt = frmcnt;
    r.tstamp = 100;
    r.pose = {1, 2, 3};
    r.forward = forward;
    r.up = up;
    r.x_fov_degrees = fov;
    return r;
}

// Pins the numeric values as well as the names, so reordering the enumerators fails here.
TEST(ForwardSense, NamesAndNumbers) {
    EXPECT_EQ(corvane_tracking::debug_name(ForwardSense::CameraPlusZ), "CameraPlusZ");
    EXPECT_EQ(corvane_tracking::debug_name(ForwardSense::ViewDirection), "ViewDirection");
    EXPECT_EQ(static_cast<int>(ForwardSense::CameraPlusZ), 0);
    EXPECT_EQ(static_cast<int>(ForwardSense::ViewDirection), 1);
}

// rotation is row-major with the camera's x, y and z axes as its columns.
struct BasisCase {
    const char* name;
    friend void PrintTo(const BasisCase& c, std::ostream* os) { *os << c.name; }
    Vec3 forward;
    Vec3 up;
    ForwardSense sense;
    Rot rotation;
};

class CameraBasis : public testing::TestWithParam<BasisCase> {};

TEST_P(CameraBasis, Rotation) {
    const BasisCase& c = GetParam();
    auto s = camera_sample(record(c.forward, c.up), meta_1920(), c.sense);
    ASSERT_TRUE(s.has_value()) << s.error();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(s->rotation[i], c.rotation[i], 1e-15) << "element " << i;
    EXPECT_EQ(s->position, (Vec3{1, 2, 3}));
    EXPECT_EQ(s->tstamp, 100);
    EXPECT_EQ(s->frmcnt, 7);
}

// With forward +Z and up +Y, CameraPlusZ takes z as -forward and y as -up, giving diag(1, -1, -1).
// ViewDirection takes z as forward, and x = y cross z flips, giving diag(-1, -1, 1). Scaling
// either vector, or tilting up towards forward, leaves the result unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraBasis,
    testing::Values(
        BasisCase{"CameraPlusZ", {0, 0, 1}, {0, 1, 0}, ForwardSense::CameraPlusZ, {1, 0, 0, 0, -1, 0, 0, 0, -1}},
        BasisCase{"ViewDirection", {0, 0, 1}, {0, 1, 0}, ForwardSense::ViewDirection, {-1, 0, 0, 0, -1, 0, 0, 0, 1}},
        BasisCase{"UpNeedNotBeUnit", {0, 0, 1}, {0, 3, 0}, ForwardSense::CameraPlusZ, {1, 0, 0, 0, -1, 0, 0, 0, -1}},
        BasisCase{"ForwardNeedNotBeUnit", {0, 0, 4}, {0, 1, 0}, ForwardSense::CameraPlusZ, {1, 0, 0, 0, -1, 0, 0, 0, -1}},
        BasisCase{"UpNeedNotBeOrthogonal", {0, 0, 1}, {0, 1, 0.5}, ForwardSense::CameraPlusZ,
                  {1, 0, 0, 0, -1, 0, 0, 0, -1}},
        // Looking along +X with +Y up: right is +Z, down is -Y.
        BasisCase{"LookingAlongX", {-1, 0, 0}, {0, 1, 0}, ForwardSense::CameraPlusZ, {0, 0, 1, 0, -1, 0, 1, 0, 0}}),
    [](const testing::TestParamInfo<BasisCase>& i) { return std::string(i.param.name); });

// A skewed forward and up still give orthonormal columns and a determinant of +1, so no
// reflection.
TEST(CameraBasis, GeneralRecordGivesAProperRotation) {
    const Vec3 fwd{0.3, -0.2, 0.9};
    auto s = camera_sample(record(fwd, {0.1, 1.0, 0.05}), meta_1920(), ForwardSense::CameraPlusZ);
    ASSERT_TRUE(s.has_value());
    const Rot& r = s->rotation;
    // Columns orthonormal.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double dot = 0;
            // r[3k + a] is row k of column a, so this is the dot product of columns a and b.
            for (int k = 0; k < 3; ++k) dot += r[3 * k + a] * r[3 * k + b];
            EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
        }
    const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                       r[2] * (r[3] * r[7] - r[4] * r[6]);
    EXPECT_NEAR(det, 1.0, 1e-12);
    // The view direction (third column) is -forward, normalised.
    const double len = std::sqrt(fwd[0] * fwd[0] + fwd[1] * fwd[1] + fwd[2] * fwd[2]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[3 * k + 2], -fwd[k] / len, 1e-15);
}

struct RejectCase {
    const char* name;
    friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
    Vec3 forward;
    Vec3 up;
    double fov;
    std::string message;
};

class CameraReject : public testing::TestWithParam<RejectCase> {};

// Both senses must reject with the same message, since the checks look at the raw vectors and the
// field of view.
TEST_P(CameraReject, Message) {
    const RejectCase& c = GetParam();
    for (ForwardSense sense : {ForwardSense::CameraPlusZ, ForwardSense::ViewDirection}) {
        auto s = camera_sample(record(c.forward, c.up, c.fov), meta_1920(), sense);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), c.message);
    }
}

// A zero, NaN or colinear pair is reported before the field of view, as the fov 0 case shows. The
// field of view must lie strictly between 0 and 180 degrees.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraReject,
    testing::Values(
        RejectCase{"Colinear", {0, 2, 0}, {0, 5, 0}, 60,
                   "frmcnt 7: forward [0.0, 2.0, 0.0] and up [0.0, 5.0, 0.0] are colinear or degenerate"},
        RejectCase{"ZeroForward", {0, 0, 0}, {0, 1, 0}, 60,
                   "frmcnt 7: forward [0.0, 0.0, 0.0] and up [0.0, 1.0, 0.0] are colinear or degenerate"},
        RejectCase{"ZeroUp", {0, 0, 1}, {0, 0, 0}, 60,
                   "frmcnt 7: forward [0.0, 0.0, 1.0] and up [0.0, 0.0, 0.0] are colinear or degenerate"},
        RejectCase{"ColinearWinsOverFieldOfView", {0, 2, 0}, {0, -5, 0}, 0,
                   "frmcnt 7: forward [0.0, 2.0, 0.0] and up [0.0, -5.0, 0.0] are colinear or degenerate"},
        RejectCase{"NaNForward", {kNaN, 0, 1}, {0, 1, 0}, 60,
                   "frmcnt 7: forward [NaN, 0.0, 1.0] and up [0.0, 1.0, 0.0] are colinear or degenerate"},
        RejectCase{"FovZero", {0, 0, 1}, {0, 1, 0}, 0, "frmcnt 7: xFovDegrees 0 is not usable"},
        RejectCase{"Fov180", {0, 0, 1}, {0, 1, 0}, 180, "frmcnt 7: xFovDegrees 180 is not usable"},
        RejectCase{"FovNegative", {0, 0, 1}, {0, 1, 0}, -10, "frmcnt 7: xFovDegrees -10 is not usable"},
        RejectCase{"FovFraction", {0, 0, 1}, {0, 1, 0}, 180.5, "frmcnt 7: xFovDegrees 180.5 is not usable"},
        RejectCase{"FovNaN", {0, 0, 1}, {0, 1, 0}, kNaN, "frmcnt 7: xFovDegrees NaN is not usable"}),
    [](const testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

// fx is the half width over tan of half the field of view. 960 / tan 45 deg gives 960 up to one
// rounding step, and 960 / tan 30 deg gives 1662.77; fy equals fx.
TEST(CameraIntrinsics, FocalLengthFromFieldOfView) {
    struct Case {
        double fov;
        double f;
    };
    for (const Case c : {Case{90, 960.0000000000001}, Case{60, 1662.7687752661222}}) {
        auto s = camera_sample(record({0, 0, 1}, {0, 1, 0}, c.fov), meta_1920(), ForwardSense::CameraPlusZ);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->intrinsics.fx, c.f) << c.fov;
        EXPECT_EQ(s->intrinsics.fy, c.f) << c.fov;
        EXPECT_EQ(s->intrinsics.width, 1920u);
        EXPECT_EQ(s->intrinsics.height, 1440u);
    }
    for (double fov : {179.9, 0.001}) {
        auto s = camera_sample(record({0, 0, 1}, {0, 1, 0}, fov), meta_1920(), ForwardSense::CameraPlusZ);
        ASSERT_TRUE(s.has_value()) << fov;
        EXPECT_GT(s->intrinsics.fx, 0.0);
    }
}

// A non-finite cx or cy is replaced by the image centre on that axis alone; the other coordinate
// keeps its written value.
TEST(CameraIntrinsics, PrincipalPointEachDecidedOnItsOwn) {
    struct Case {
        double cx, cy, want_cx, want_cy;
    };
    for (const Case c : {Case{kNaN, 700, 960, 700}, Case{950, kNaN, 950, 720}, Case{kNaN, kNaN, 960, 720},
                         Case{std::numeric_limits<double>::infinity(), 1, 960, 1}}) {
        RawCameraRecord r = record({0, 0, 1}, {0, 1, 0});
        r.cx = c.cx;
        r.cy = c.cy;
        auto s = camera_sample(r, meta_1920(), ForwardSense::CameraPlusZ);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->intrinsics.cx, c.want_cx);
        EXPECT_EQ(s->intrinsics.cy, c.want_cy);
    }
}

// --- Lookup between records -------------------------------------------------

std::string camera_line(std::int64_t frmcnt, std::int64_t tstamp, double pose_x, Vec3 forward = {0, 0, 1},
                        const std::string& extra = "") {
    // Seventeen digits let pose_x round-trip exactly, and extra is spliced into the camera object
    // for optional fields such as cx.
    std::ostringstream o;
    o.precision(17);
    o << R"({"com":"render","frmcnt":)" << frmcnt << R"(,"td":[{"tag":"camera","tstamp":)" << tstamp
      << R"(,"pose":[)" << pose_x << R"(,0,0],"forward":[)" << forward[0] << "," << forward[1] << ","
      << forward[2] << R"(],"up":[0,1,0],"xFovDegrees":60)" << extra << "}]}\n";
    return o.str();
}

// Prepends the meta line, so each body needs only render lines.
CorvaneTrackingJsonl reader(const std::string& body) {
    std::istringstream in(R"({"com":"meta","camerawidth":1920,"cameraheight":1440})" "\n" + body);
    auto r = CorvaneTrackingJsonl::parse("t.jsonl", in);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
}

TEST(RawAt, InterpolatesBetweenNeighbours) {
    const auto t = reader(camera_line(1, 0, 0) + camera_line(2, 10, 1));
    // Halfway gives x = 0.5; frmcnt is the earlier record's and tstamp is the asked tick.
    auto mid = t.raw_at(5);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->pose[0], 0.5);
    EXPECT_EQ(mid->frmcnt, 1);
    EXPECT_EQ(mid->tstamp, 5);

    // Before the first record, that record is returned as it stands, with its own tstamp.
    auto before = t.raw_at(-3);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->tstamp, 0);
    EXPECT_EQ(before->pose[0], 0.0);

    auto at_second = t.raw_at(10);
    ASSERT_TRUE(at_second.has_value());
    EXPECT_EQ(at_second->frmcnt, 2);
    EXPECT_EQ(at_second->pose[0], 1.0);

    EXPECT_FALSE(t.raw_at(11).has_value());
    EXPECT_FALSE(t.sample_at(11).has_value());

    auto s = t.sample_at(5);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->position[0], 0.5);
    EXPECT_EQ(s->tstamp, 5);
}

// Records 2 and 3 share tick 10.
TEST(RawAt, EqualTimestampsGiveTheFirst) {
    const auto t = reader(camera_line(1, 0, 0) + camera_line(2, 10, 1) + camera_line(3, 10, 2) +
                          camera_line(4, 20, 3));
    auto r = t.raw_at(10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->frmcnt, 2);
    // Between the later of the equal pair and the next record.
    auto after = t.raw_at(15);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->pose[0], 2.5);
    EXPECT_EQ(after->frmcnt, 3);
}

// Only the first record writes cx, so blending it with the second's absent value gives NaN, and
// the sample falls back to 960.
TEST(RawAt, MissingPrincipalPointSpreadsAsNaN) {
    const auto t = reader(camera_line(1, 0, 0, {0, 0, 1}, R"(,"cx":950)") + camera_line(2, 10, 1));
    auto r = t.raw_at(5);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::isnan(r->cx));
    auto s = t.sample_at(5);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->intrinsics.cx, 960.0);
    // At the first record itself the written value holds.
    EXPECT_EQ(t.sample_at(0)->intrinsics.cx, 950.0);
}

// Forwards +Z and -Z blend component-wise. At tick 5 forward is (0, 0, 0), which is rejected,
// while at tick 4 it is (0, 0, 0.2), short but usable.
TEST(RawAt, OppositeForwardsGiveNoPoseHalfway) {
    const auto t = reader(camera_line(1, 0, 0, {0, 0, 1}) + camera_line(2, 10, 0, {0, 0, -1}));
    auto r = t.raw_at(5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->forward, (Vec3{0, 0, 0}));
    EXPECT_FALSE(t.sample_at(5).has_value());
    EXPECT_TRUE(t.sample_at(4).has_value());
}

}  // namespace
