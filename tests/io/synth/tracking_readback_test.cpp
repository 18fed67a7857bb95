// A generated capture read back the way the build reads it: the tracking file
// through the tracking reader, the clocks paired from the video's timecode,
// poses through the clock aligner, depth through the video and depth
// decoders, back-projected into the world. Poses must match the ones the
// frames were rendered with, and the points must lie on the known geometry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include "io/align.hpp"
#include "io/corvane_tracking.hpp"
#include "io/depth_decode.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kW = 96, kH = 72;
constexpr std::uint64_t kFrames = 30;

// The clock-pairing rule as the build applies it: the timecode's difference
// to the first sample's time of day, taken the short way round midnight,
// loses its whole quarter hours as a time zone; the rest moves video time 0.
align::ClockPairing pair_clocks(std::span<const types::CameraSample> samples, std::optional<double> tc) {
    align::ClockPairing c;
    const std::size_t n = samples.size();
    const double span = static_cast<double>(samples.back().tstamp - samples.front().tstamp) / 1e7;
    c.interval = (n > 1 && span > 0) ? span / static_cast<double>(n - 1) : 1.0 / 30;
    c.start = samples.front().tstamp;
    if (!tc) return c;
    const double t = static_cast<double>(samples.front().tstamp) / 1e7;
    double tod = std::fmod(t, 86400.0);
    if (tod < 0) tod += 86400.0;
    double d = *tc - tod;
    while (d > 50400) d -= 86400;
    while (d <= -43200) d += 86400;
    c.utc_offset = std::round(d / 900) * 900;
    c.residual = d - c.utc_offset;
    c.start = static_cast<std::int64_t>(std::round((t + c.residual) * 1e7));
    return c;
}

class Capture : public ::testing::Test {
protected:
    void make(const std::string& options) {
        dir_ = fs::temp_directory_path() /
               ("twk_synth_tracking_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out '" + dir_.string() +
                                "' --size 96x72 --frames 30 " + options + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

void expect_same_pose(const types::CameraSample& s, double t, double duration) {
    const synth::TrackedPose p = synth::camera_pose(synth::PathKind::Orbit, t, duration);
    const auto R = synth::rotation_from(p);
    // The pairing's double-precision clock may land a few ticks off a sample,
    // which interpolates a hair towards its neighbour.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.rotation[i], (*R)[i], 1e-6) << "t " << t;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.position[i], p.position[i], 1e-6) << "t " << t;
}

// A lead of a whole number of samples (8 at 25 Hz) keeps frame times on
// samples, so no pose is interpolated.
TEST_F(Capture, TimecodeRecoversTheTrackingLead) {
    make("--timecode 23:59:58:10 --utc-offset-minutes 120 --tracking-lead 0.32");
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(dir_ / "tracking.jsonl");
    ASSERT_TRUE(tracking) << tracking.error().message();
    EXPECT_EQ(tracking->meta.camerawidth, kW * 15 / 2);
    EXPECT_EQ(tracking->meta.cameraheight, kH * 15 / 2);
    EXPECT_EQ(tracking->raw.size(), tracking->samples().size());

    auto video = ffmpeg::VideoDecoder::open(dir_ / "depth.mp4");
    ASSERT_TRUE(video) << video.error().message();
    ASSERT_TRUE(video->info.timecode_seconds);
    const align::ClockPairing clock = pair_clocks(tracking->samples(), video->info.timecode_seconds);
    EXPECT_DOUBLE_EQ(clock.utc_offset, 7200.0);
    EXPECT_NEAR(clock.residual, 0.32, 1e-6);
    EXPECT_NEAR(clock.interval, 1.0 / 25, 1e-9);

    const align::Aligner aligner(*tracking, clock);
    const double duration = kFrames / 25.0;
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        const auto s = aligner.pose_for(static_cast<double>(k) / 25.0);
        ASSERT_TRUE(s) << "frame " << k;
        expect_same_pose(*s, static_cast<double>(k) / 25.0, duration);
        const types::Intrinsics K = s->intrinsics.scaled_to(kW, kH);
        const types::Intrinsics want = synth::depth_intrinsics(kW * 15 / 2, kH * 15 / 2, 63.0, kW, kH);
        EXPECT_NEAR(K.fx, want.fx, 1e-9);
        EXPECT_NEAR(K.fy, want.fy, 1e-9);
        EXPECT_NEAR(K.cx, want.cx, 1e-12);
        EXPECT_NEAR(K.cy, want.cy, 1e-12);
    }
}

TEST_F(Capture, WithoutTimecodeFrameZeroIsTheFirstSample) {
    make("--no-mover");
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(dir_ / "tracking.jsonl");
    ASSERT_TRUE(tracking) << tracking.error().message();
    const align::ClockPairing clock = pair_clocks(tracking->samples(), std::nullopt);
    EXPECT_EQ(clock.start, tracking->samples()[0].tstamp);
    const align::Aligner aligner(*tracking, clock);
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        const auto s = aligner.pose_for(static_cast<double>(k) / 25.0);
        ASSERT_TRUE(s);
        expect_same_pose(*s, static_cast<double>(k) / 25.0, kFrames / 25.0);
    }
}

TEST_F(Capture, BackProjectedPointsLieOnTheKnownGeometry) {
    make("--timecode 10:00:00:00");
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(dir_ / "tracking.jsonl");
    ASSERT_TRUE(tracking) << tracking.error().message();
    auto video = ffmpeg::VideoDecoder::open(dir_ / "depth.mp4");
    ASSERT_TRUE(video) << video.error().message();
    const align::ClockPairing clock = pair_clocks(tracking->samples(), video->info.timecode_seconds);
    const align::Aligner aligner(*tracking, clock);
    const auto decoder = depth_decode::DepthDecoder::for_encoding(false, 5.0, 0.3, 4.0);
    const synth::Scene scene = synth::Scene::standard(true);

    std::vector<std::uint8_t> luma(kW * kH);
    std::uint64_t points = 0, on_static = 0, on_mover = 0, frames = 0;
    for (;;) {
        auto next = video->next_frame();
        ASSERT_TRUE(next) << next.error().message();
        if (!*next) break;
        const auto& timing = **next;
        ASSERT_TRUE(video->copy_luma(luma));
        const auto s = aligner.pose_for(timing.time);
        ASSERT_TRUE(s);
        const auto d = decoder.decode_frame(luma, kW, kH, align::tracking_time(clock, timing.time),
                                            static_cast<std::uint64_t>(timing.index));
        const types::Intrinsics K = s->intrinsics.scaled_to(kW, kH);
        const auto mover = scene.mover->box_at(static_cast<std::uint64_t>(timing.index), kFrames);
        for (std::uint32_t row = 0; row < kH; ++row)
            for (std::uint32_t col = 0; col < kW; ++col) {
                const std::size_t i = row * kW + col;
                if (d.frame.valid[i] != 1) continue;
                const double z = d.frame.depth[i];
                const double xc = (col + 0.5 - K.cx) / K.fx * z, yc = (row + 0.5 - K.cy) / K.fy * z;
                const auto& R = s->rotation;
                const synth::Vec3 w{s->position[0] + R[0] * xc + R[1] * yc + R[2] * z,
                                    s->position[1] + R[3] * xc + R[4] * yc + R[5] * z,
                                    s->position[2] + R[6] * xc + R[7] * yc + R[8] * z};
                ++points;
                if (scene.distance_to_static(w) <= 0.015)
                    ++on_static;
                else if (mover && synth::distance_to_surface(*mover, w) <= 0.015)
                    ++on_mover;
            }
        ++frames;
    }
    EXPECT_EQ(frames, kFrames);
    ASSERT_GT(points, 10000u);
    EXPECT_GT(on_mover, 0u);
    // Every point is on the room, its furniture or the mover, within the
    // depth code's half step (about 1.1 cm along the ray).
    EXPECT_GE(on_static + on_mover, points * 995 / 1000)
        << points - on_static - on_mover << " of " << points << " points off the geometry";
}

}  // namespace
