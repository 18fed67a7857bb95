#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "recording_progress.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<types::CameraSample> samples_at(std::vector<std::int64_t> tstamps, std::int64_t first_frmcnt = 0) {
    std::vector<types::CameraSample> out;
    std::int64_t f = first_frmcnt;
    for (auto t : tstamps) {
        types::CameraSample s;
        s.tstamp = t;
        s.frmcnt = f++;
        out.push_back(s);
    }
    return out;
}

TEST(ClockPairing, Table) {
    // First sample at 16:30:05.25 UTC.
    const std::int64_t first = 17'145'810'052'500'000;
    const std::int64_t thirtieth = 333'333;  // about 1/30 s
    struct Case {
        const char* name;
        std::int64_t first;
        std::optional<double> tc;
        double utc_offset;
        double residual;
        std::optional<std::int64_t> start;
    };
    const std::vector<Case> cases = {
        {"no timecode pins sample 0", first, std::nullopt, 0, 0, first},
        {"two hours east, a quarter second late", first, 66'605.5, 7'200, 0.25, 17'145'810'055'000'000},
        {"seven hours west", first, 34'205.0, -25'200, -0.25, std::nullopt},
        {"exact", first, 66'605.25, 7'200, 0, first},
        // Tracking time of day 23:53:20 and timecode 00:01:40: the short way
        // round midnight.
        {"across midnight", 86'000LL * 10'000'000, 100.0, 900, -400, std::nullopt},
        // d exactly +14 h stays; exactly -12 h becomes +12 h.
        {"plus fourteen hours", 0, 50'400.0, 50'400, 0, 0},
        {"minus twelve hours", 43'200LL * 10'000'000, 0.0, 43'200, 0, 43'200LL * 10'000'000},
        {"half quarter rounds away from zero", 0, 2'250.0, 2'700, -450, std::nullopt},
        {"negative half quarter", 4'000LL * 10'000'000, 4'000 - 2'250.0, -2'700, 450, std::nullopt},
        {"far outside a day ends", 0, 1e300, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = samples_at({c.first, c.first + thirtieth});
        const auto p = build::pair_clocks(s, c.tc);
        if (std::string(c.name) == "far outside a day ends") {
            // Only that it terminates with a residual inside the quarter hour.
            EXPECT_LE(std::fabs(p.residual), 450.0);
            continue;
        }
        EXPECT_DOUBLE_EQ(p.utc_offset, c.utc_offset);
        EXPECT_NEAR(p.residual, c.residual, 1e-6);
        if (c.start) {
            EXPECT_EQ(p.start, *c.start);
        }
        EXPECT_NEAR(p.interval, thirtieth / 1e7, 1e-12);
    }
}

TEST(ClockPairing, IntervalFallsBackToThirtieth) {
    EXPECT_DOUBLE_EQ(build::pair_clocks(samples_at({5}), std::nullopt).interval, 1.0 / 30.0);
    EXPECT_DOUBLE_EQ(build::pair_clocks(samples_at({5, 5, 5}), std::nullopt).interval, 1.0 / 30.0);
    EXPECT_DOUBLE_EQ(build::pair_clocks(samples_at({0, 400'000, 800'000}), std::nullopt).interval, 0.04);
}

TEST(TrackingRate, SpanAndRates) {
    auto one = build::tracking_rate(samples_at({1000}));
    EXPECT_EQ(one.span, 0.0);
    EXPECT_EQ(one.noted_fps, 0.0);
    EXPECT_EQ(one.filter_fps, 30.0);
    auto r = build::tracking_rate(samples_at({0, 400'000, 800'000, 1'200'000}));
    EXPECT_DOUBLE_EQ(r.span, 0.12);
    EXPECT_DOUBLE_EQ(r.noted_fps, 25.0);
    EXPECT_DOUBLE_EQ(r.filter_fps, 25.0);
    // Counters that do not advance.
    auto s = samples_at({0, 400'000});
    s[1].frmcnt = s[0].frmcnt;
    EXPECT_EQ(build::tracking_rate(s).noted_fps, 0.0);
    EXPECT_EQ(build::tracking_rate(s).filter_fps, 30.0);
}

// One stray record cannot set the rate that sets the vote: a last record an
// hour late, or a frame counter thrown to an extreme, leave the median of
// the per-interval rates at 25 fps; time stamps and counters at the ends of
// the 64-bit range give finite spans without overflowing.
TEST(TrackingRate, OneStrayRecordDoesNotSetIt) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> t;
    for (int i = 0; i < 40; ++i) t.push_back(i * 400'000LL);
    auto late = samples_at(t);
    late.push_back(late.back());
    late.back().tstamp += 36'000'000'000LL;  // an hour after
    late.back().frmcnt += 1;
    const auto r = build::tracking_rate(late);
    EXPECT_DOUBLE_EQ(r.filter_fps, 25.0);
    EXPECT_DOUBLE_EQ(r.noted_fps, 25.0);
    EXPECT_NEAR(r.span, 3600.0 + 39 * 0.04, 1e-6);

    auto thrown = samples_at(t);
    thrown[20].frmcnt = kMin;
    EXPECT_DOUBLE_EQ(build::tracking_rate(thrown).filter_fps, 25.0);

    auto ends = samples_at({kMin, kMin + 400'000, 0, kMax - 400'000, kMax});
    ends[1].frmcnt = kMax;
    const auto e = build::tracking_rate(ends);
    EXPECT_TRUE(std::isfinite(e.span));
    EXPECT_NEAR(e.span, 18446744073709551615.0 / 1e7, 1.0);
    EXPECT_GT(e.filter_fps, 0.0);
    const auto c = build::pair_clocks(ends, 36'000.0);
    EXPECT_TRUE(std::isfinite(c.interval));
    EXPECT_GT(c.interval, 0.0);
}

TEST(Tolerances, DerivedAndGiven) {
    build::Config c;
    auto t = build::tolerances(c);
    EXPECT_DOUBLE_EQ(t.quantisation, 0.0196078431372549);
    EXPECT_DOUBLE_EQ(t.occlusion, 0.1);
    EXPECT_DOUBLE_EQ(t.observation, 0.06290911332647683);
    c.voxel = 0.01;  // twice the code step is the larger
    EXPECT_DOUBLE_EQ(build::tolerances(c).occlusion, 2 * 0.0196078431372549);
    c.voxel = std::nan("");
    EXPECT_DOUBLE_EQ(build::tolerances(c).occlusion, 2 * 0.0196078431372549);
    c.voxel = 0.05;
    c.occlusion_tau = 0.3;
    c.observation_tau = 0.02;
    t = build::tolerances(c);
    EXPECT_EQ(t.occlusion, 0.3);
    EXPECT_EQ(t.observation, 0.02);

    const auto p = build::filter_params(c, t, 25.0);
    EXPECT_EQ(p.occlusion_tau, 0.3);
    EXPECT_EQ(p.observation_tau, 0.02);
    EXPECT_EQ(p.fps, 25.0);
    EXPECT_EQ(p.min_frames_floor, 3u);
    EXPECT_EQ(p.auto_fraction, 0.05);
    EXPECT_EQ(p.auto_cap_seconds, 1.0);
    EXPECT_TRUE(p.visibility);
}

TEST(DepthDecoderParams, LimitedAndFullRange) {
    build::Config c;
    auto d = build::depth_decoder(c);
    EXPECT_EQ(d.sentinel_lo, 16);
    EXPECT_EQ(d.sentinel_hi, 235);
    EXPECT_TRUE(d.video_range);
    EXPECT_TRUE(d.inverted);
    EXPECT_EQ(d.full_scale, 255.0);
    EXPECT_EQ(d.near, 0.3);
    EXPECT_EQ(d.far, 4.0);
    c.full_range = true;
    c.range_m = 4;
    d = build::depth_decoder(c);
    EXPECT_EQ(d.sentinel_lo, 0);
    EXPECT_EQ(d.sentinel_hi, 255);
    EXPECT_FALSE(d.video_range);
    EXPECT_EQ(d.range, 4.0);
}

TEST(SamplingStride, Table) {
    struct Case {
        std::uint32_t used;
        std::uint64_t frames;
        std::uint64_t every;
    };
    const std::vector<Case> cases = {
        {2000, 800, 3}, {1600, 800, 2}, {1601, 800, 3}, {100, 800, 1}, {100, 0, 100},
        {100, 1, 100},  {0, 800, 1},    {0, 0, 1},      {4294967295u, ~std::uint64_t{0}, 1},
        {4294967295u, 1, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.used) + "/" + std::to_string(c.frames));
        EXPECT_EQ(build::sampling_every(c.used, c.frames), c.every);
    }
}

TEST(FramePoints, BackProjection) {
    types::DepthFrame f;
    f.width = 3;
    f.height = 2;
    f.depth = {2.0f, 1.0f, 1.0f, 1.0f, 4.0f, 3.0f};
    f.valid = {1, 0, 2, 0, 1, 1};
    types::Intrinsics k{1, 1, 0.5, 0.5, 3, 2};
    types::CameraSample s;
    s.position = {1, 2, 3};
    auto pts = build::frame_points(f, k, s);
    ASSERT_EQ(pts.size(), 3u);
    // Pixel (0, 0) at 2 m with the principal point on its centre.
    EXPECT_DOUBLE_EQ(pts[0].x, 1);
    EXPECT_DOUBLE_EQ(pts[0].y, 2);
    EXPECT_DOUBLE_EQ(pts[0].z, 5);
    EXPECT_EQ(pts[1].col, 1u);
    EXPECT_EQ(pts[1].row, 1u);
    EXPECT_DOUBLE_EQ(pts[1].x, 1 + 1.0 * 4);  // (1.5 - 0.5) / 1 * 4
    EXPECT_DOUBLE_EQ(pts[1].y, 2 + 1.0 * 4);
    EXPECT_EQ(pts[2].col, 2u);
    EXPECT_DOUBLE_EQ(pts[2].x, 1 + 2.0 * 3);

    // Reusing one array for the next frame starts it afresh.
    std::vector<build::FramePoint> reused(5);
    build::frame_points_into(f, k, s, reused);
    build::frame_points_into(f, k, s, reused);
    ASSERT_EQ(reused.size(), 3u);
    EXPECT_EQ(reused[2].x, pts[2].x);

    // A camera turned about +Y by 180 degrees looks down -Z.
    s.rotation = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
    pts = build::frame_points(f, k, s);
    EXPECT_DOUBLE_EQ(pts[0].z, 3 - 2);
}

TEST(PlyComments, TextsAndLineBreaks) {
    build::Config c;
    c.tracking = "a\nb.jsonl";
    c.depth = "d\r.mp4";
    c.min_depth = 0.3;
    c.max_depth = 4;
    const auto tol = build::tolerances(c);
    build::RunFacts f{30, 100, 2000, 1500};
    auto cs = build::ply_comments(c, tol, f);
    ASSERT_EQ(cs.size(), 6u);
    EXPECT_EQ(cs[0], "tracking=a b.jsonl");
    EXPECT_EQ(cs[1], "depth=d .mp4");
    EXPECT_EQ(cs[2],
              "voxel=0.05 min_frames=30 ratio_min=0.5 k_min=5 occlusion_tau=0.1000 observation_tau=0.0629 "
              "visibility=true");
    EXPECT_EQ(cs[3], "depth_window=0.3..4 range_m=5 video_range=true");
    EXPECT_EQ(cs[4], "up_axis=z");
    EXPECT_EQ(cs[5], "frames=100 occupied=2000 static=1500 removal=0.2500");
    c.z_up = false;
    c.full_range = true;
    c.no_visibility = true;
    cs = build::ply_comments(c, tol, build::RunFacts{});
    EXPECT_EQ(cs[4], "up_axis=y");
    EXPECT_EQ(cs[3], "depth_window=0.3..4 range_m=5 video_range=false");
    EXPECT_NE(cs[2].find("visibility=false"), std::string::npos);
    EXPECT_EQ(cs[5], "frames=0 occupied=0 static=0 removal=0.0000");
}

class Tmp {
public:
    Tmp() {
        std::string t = (fs::temp_directory_path() / "twk_build_XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
    }
    ~Tmp() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path operator/(const std::string& n) const { return dir_ / n; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

void touch(const fs::path& p, const std::string& content = "x") {
    std::ofstream o(p, std::ios::binary);
    o << content;
}

TEST(OutputClash, ComparedByIdentityAndText) {
    Tmp tmp;
    touch(tmp / "t.jsonl");
    touch(tmp / "d.mp4");
    touch(tmp / "v.mp4");
    fs::create_hard_link(tmp / "d.mp4", tmp / "hard.mp4");
    fs::create_symlink(tmp / "t.jsonl", tmp / "sym.jsonl");
    build::Config c;
    c.tracking = tmp / "t.jsonl";
    c.depth = tmp / "d.mp4";
    c.out = tmp / "out.ply";
    EXPECT_FALSE(build::output_clash(c).has_value());

    c.out = tmp / "d.mp4";
    auto m = build::output_clash(c);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, "the output " + (tmp / "d.mp4").string() + " is the same file as the depth video " +
                      (tmp / "d.mp4").string() + "; writing it would destroy that input");

    c.out = tmp / "hard.mp4";  // another name for the same file
    EXPECT_TRUE(build::output_clash(c).has_value());
    c.out = tmp.dir() / "sub" / ".." / "d.mp4";
    fs::create_directory(tmp / "sub");
    EXPECT_TRUE(build::output_clash(c).has_value());

    c.out = tmp / "out.ply";
    c.out_xyz = tmp / "sym.jsonl";
    m = build::output_clash(c);
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->find("the XYZ output"), std::string::npos);
    EXPECT_NE(m->find("tracking file"), std::string::npos);

    c.out_xyz = tmp / "v.mp4";
    EXPECT_FALSE(build::output_clash(c).has_value());  // no camera video given
    c.video = tmp / "v.mp4";
    m = build::output_clash(c);
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->find("camera video"), std::string::npos);

    // Neither file exists yet: the spelling decides.
    c.video.reset();
    c.out_xyz = tmp.dir() / "." / "out.ply";
    m = build::output_clash(c);
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->find("is the same file as the PLY output"), std::string::npos);
    c.out_xyz = tmp / "out.xyz";
    EXPECT_FALSE(build::output_clash(c).has_value());
}

TEST(SameAspect, WithinAPixelOfOneScaleOnBothSides) {
    struct Case {
        std::uint32_t w, h, cw, ch;
        bool same;
    };
    const Case cases[] = {
        {256, 192, 1920, 1440, true},   // exact 4:3
        {192, 256, 1920, 1440, false},  // transposed, no rotation tag
        {256, 191, 1920, 1440, true},   // one row lost to rounding
        {257, 192, 1920, 1440, true},   // one column gained
        {256, 190, 1920, 1440, false},  // two rows: a crop or a stretch
        {256, 144, 1920, 1080, true},
        {256, 192, 1920, 1080, false},  // 4:3 frames against a 16:9 camera
        {32, 24, 330, 240, true},       // 330 x 0.097 is 32, 240 x 0.097 is 23.3
        {1, 1, 1920, 1440, true},       // a pixel is within a pixel of anything this small
        {256, 192, 0, 1440, true},      // no camera size: nothing to compare
        {256, 192, 1920, 0, true},
        {4294967295u, 1, 4294967295u, 4294967295u, false},  // no overflow at the extremes
        {4294967295u, 4294967295u, 4294967295u, 4294967295u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " vs " + std::to_string(c.cw) + "x" +
                     std::to_string(c.ch));
        EXPECT_EQ(build::same_aspect(c.w, c.h, c.cw, c.ch), c.same);
    }
}

TEST(RunWith, RefusesAnOutputThatIsAnInputBeforeReadingAnything) {
    Tmp tmp;
    touch(tmp / "t.jsonl", "not even json");
    touch(tmp / "d.mp4", "precious");
    build::Config c;
    c.tracking = tmp / "t.jsonl";
    c.depth = tmp / "d.mp4";
    c.out = tmp / "d.mp4";
    testing_build::RecordingProgress rec;
    auto r = build::run_with(c, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("is the same file as the depth video"), std::string::npos);
    EXPECT_TRUE(rec.events.empty());
    std::ifstream in(tmp / "d.mp4");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
}

// Paths too long for the header as they are no longer refuse the build: the
// header shortens them, and the run goes on to read its inputs.
TEST(RunWith, LongPathsAreNoRefusalAtSetUp) {
    Tmp tmp;
    build::Config c;
    c.tracking = tmp / std::string(250, 't') / std::string(250, 't');
    c.depth = tmp / std::string(250, 'd') / std::string(250, 'd');
    c.out = tmp / "out.ply";
    testing_build::RecordingProgress rec;
    auto r = build::run_with(c, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind(c.tracking.string() + ": No such file or directory", 0), 0u)
        << r.error().message;
    EXPECT_FALSE(fs::exists(tmp / "out.ply"));
}

TEST(RunWith, MissingTrackingFileIsReturnedUnchanged) {
    Tmp tmp;
    build::Config c;
    c.tracking = tmp / "none.jsonl";
    c.depth = tmp / "none.mp4";
    c.out = tmp / "o.ply";
    testing_build::RecordingProgress rec;
    auto r = build::run_with(c, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, (tmp / "none.jsonl").string() + ": No such file or directory (os error 2)");
    ASSERT_EQ(r.error().causes.size(), 1u);
}

}  // namespace
