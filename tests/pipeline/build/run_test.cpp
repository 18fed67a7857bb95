// The build end to end through its library entry, on small captures made at
// test time, with a Progress that records what the build reports.
#include "fixture.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "pipeline/colour.hpp"
#include "recording_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::Event;
using testing_build::RecordingProgress;
using testing_build::TempDir;

build::Config config_for(const Capture& c, const fs::path& out) {
    build::Config cfg;
    cfg.tracking = c.tracking;
    cfg.depth = c.depth;
    cfg.out = out;
    return cfg;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(BuildRun, NotesPhasesAndTicksOfAPlainTake) {
    TempDir tmp;
    const Capture cap = testing_build::make_capture(tmp.path(), CaptureSpec{});
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "out" / "cloud.ply");
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;

    const auto m = rec.messages();
    std::vector<std::string> expect_prefix = {
        "W depth video has no timecode; pinning frame 0 to sample 0",
        "N1 tracking: 50 samples over 2.0 s at 25.000 fps",
        "N1 decode:   video range, full scale 5.00 m, window 0.30..4.00 m, sentinels <=16 >=235",
        "N1 filter:   voxel 0.050 m (quantisation 0.020 m), ratio_min 0.50, visibility on\n"
        "tolerances: occlusion 0.100 m, observation 0.063 m (both derived from the grid)",
        "N1 \npass 1: 50 frames, 38400 points, ",
        "N1         pixels: kept 100.0%  sentinel 0.0%  near 0.0%  far 0.0%  masked 0.0%",
        "N1 pass 2: visibility over 50 of 50 frames (every 1th), ",
        "N1         projections: ",
        "N3 \ndistributions           p01   p05   p25   p50   p75   p95   p99\n  distinct frames    ",
        "N1 \nverdict: ",
        "N1 \npass 3: ",
        "N1         coordinates rotated from ARKit +Y-up to +Z-up",
        "N1 removal: ",
    };
    ASSERT_GE(m.size(), expect_prefix.size() + 1);
    for (std::size_t i = 0; i < expect_prefix.size(); ++i) {
        EXPECT_TRUE(starts_with(m[i], expect_prefix[i])) << i << ": " << m[i];
    }
    EXPECT_TRUE(starts_with(m.back(), "N1 total: "));
    EXPECT_NE(m[10].find("written to " + (tmp / "out" / "cloud.ply").string()), std::string::npos) << m[10];

    // Three phases, one tick per decoded frame each, totals from the container.
    std::vector<std::string> phases;
    std::uint64_t ticks = 0;
    for (const auto& e : rec.events) {
        if (e.kind == Event::PhaseStart) phases.push_back("start " + e.text);
        if (e.kind == Event::PhaseDone) phases.push_back("done " + e.text);
        if (e.kind == Event::Tick) {
            ++ticks;
            EXPECT_EQ(e.total, 50u);
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"start occupancy", "done occupancy", "start visibility",
                                                "done visibility", "start emit", "done emit"}));
    EXPECT_EQ(ticks, 150u);

    // The output: 1024 + 15 x count bytes, the count the summary reports.
    EXPECT_EQ(fs::file_size(cfg.out), 1024u + 15u * r->written);
    auto pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    EXPECT_EQ(pts->size(), r->written);
    EXPECT_EQ(r->points, 38400u);
    EXPECT_EQ(r->frames, 50u);
    EXPECT_GT(r->written, 30000u);
    // +Z-up: the wall 2 m down -Z of the tracking frame is at y = +2.
    for (const auto& p : *pts) ASSERT_NEAR(p.y, 2.0, 0.02);
    auto comments = ply_writer::read_ply_comments(cfg.out);
    ASSERT_TRUE(comments.has_value());
    EXPECT_TRUE(ply_writer::is_z_up(*comments));
}

TEST(BuildRun, SetUpNotesAndWarningsInOrder) {
    struct Case {
        const char* name;
        CaptureSpec spec;
        std::vector<std::string> first;  // leading messages (prefixes)
        std::string error;               // empty: succeeds
    };
    CaptureSpec tc;
    tc.timecode = "10:00:00:00";
    CaptureSpec rot180;
    rot180.rotate = 180;
    CaptureSpec rot90;
    rot90.rotate = 90;
    CaptureSpec offset = tc;
    offset.tracking_time_of_day = 36'001.0;  // tracking a second ahead of the timecode
    CaptureSpec zone = tc;
    zone.tracking_time_of_day = 36'000.0 - 7'200.0;  // two hours of time zone only
    const std::vector<Case> cases = {
        {"timecode matches", tc, {"N1 tracking: "}, ""},
        {"time zone only", zone, {"N1 tracking: "}, ""},
        {"180 degrees",
         rot180,
         {"N1 depth:    container asks for 180° rotation; applied before back-projection",
          "W depth video has no timecode; pinning frame 0 to sample 0", "N1 tracking: "},
         ""},
        {"a clock offset",
         offset,
         {"W video and tracking clocks differ by -1.000 s (-25.0 frames) — more than the 2.0 frames a whole-frame "
          "timecode can account for. Check that the depth video and the tracking file are from the same take.",
          "N1 tracking: "},
         ""},
        {"90 degrees", rot90, {}, build::rotation_refusal("depth video", 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        CaptureSpec spec = c.spec;
        spec.frames = 12;
        const Capture cap = testing_build::make_capture(tmp.path(), spec);
        RecordingProgress rec;
        auto r = build::run_with(config_for(cap, tmp / "c.ply"), rec);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            // The container's matrix may read as a quarter turn either way.
            EXPECT_TRUE(r.error().message == c.error ||
                        r.error().message == build::rotation_refusal("depth video", 270))
                << r.error().message;
            EXPECT_TRUE(rec.events.empty());
            EXPECT_FALSE(fs::exists(tmp / "c.ply"));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const auto m = rec.messages();
        ASSERT_GE(m.size(), c.first.size());
        for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_TRUE(starts_with(m[i], c.first[i])) << m[i];
        for (const auto& w : rec.warnings()) {
            EXPECT_FALSE(starts_with(w, "depth video has no timecode") && spec.timecode) << w;
        }
    }
}

TEST(BuildRun, VisibilityRemovesWhatMovedAndNoVisibilityKeepsIt) {
    TempDir tmp;
    CaptureSpec spec;
    spec.object = true;
    spec.timecode = "10:00:00:00";
    const Capture cap = testing_build::make_capture(tmp.path(), spec);
    auto near_points = [](const std::vector<ply_writer::PlyPoint>& pts) {
        // +Z-up: depth along the tracking frame's -Z becomes +Y.
        return std::count_if(pts.begin(), pts.end(), [](const auto& p) { return p.y < 1.6; });
    };

    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "vis.ply");
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    EXPECT_EQ(near_points(*pts), 0);
    // The wall behind the object stays whole: every wall pixel of every frame
    // where nothing stood in front of it.
    const auto wall = std::count_if(pts->begin(), pts->end(), [](const auto& p) { return p.y > 1.9; });
    EXPECT_EQ(static_cast<std::uint64_t>(wall), r->written);
    EXPECT_GE(r->written, 50u * 768u - 20u * 192u);

    RecordingProgress rec2;
    cfg.no_visibility = true;
    cfg.out = tmp / "novis.ply";
    auto r2 = build::run_with(cfg, rec2);
    ASSERT_TRUE(r2.has_value()) << r2.error().message;
    auto pts2 = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts2.has_value());
    EXPECT_EQ(near_points(*pts2), 20 * 192);
    const auto m = rec2.messages();
    EXPECT_TRUE(std::find(m.begin(), m.end(), "N1 pass 2: skipped (--no-visibility)") != m.end());
    // The distributions block shrinks to its header and the votes.
    for (const auto& s : m) {
        if (starts_with(s, "N3 ")) {
            EXPECT_EQ(s.find("expected"), std::string::npos) << s;
        }
    }
}

TEST(BuildRun, StrideDownsampleAndYUp) {
    TempDir tmp;
    CaptureSpec spec;
    spec.frames = 10;
    const Capture cap = testing_build::make_capture(tmp.path(), spec);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "a.ply");
    cfg.z_up = false;
    cfg.stride = 7;
    cfg.color_by = build::ColorBy::Gray;
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // 10 frames of 768 wall pixels, every 7th written.
    EXPECT_EQ(r->written, 7680u / 7u);
    auto pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    for (const auto& p : *pts) {
        ASSERT_NEAR(p.z, -2.0, 0.02);  // the tracking frame as it is
        ASSERT_EQ(p.red, 200);
    }
    auto comments = ply_writer::read_ply_comments(cfg.out);
    ASSERT_TRUE(comments.has_value());
    EXPECT_FALSE(ply_writer::is_z_up(*comments));
    const auto m = rec.messages();
    EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](const std::string& s) { return s.find("rotated") != std::string::npos; }));

    cfg.stride = 0;  // behaves as 1
    cfg.downsample = 0.5;
    cfg.out = tmp / "b.ply";
    cfg.out_xyz = tmp / "b.xyz";
    cfg.xyz_format = xyz_writer::XyzFormat::Positions;
    RecordingProgress rec2;
    auto r2 = build::run_with(cfg, rec2);
    ASSERT_TRUE(r2.has_value()) << r2.error().message;
    // One point per occupied half-metre cell of the wall.
    EXPECT_GT(r2->written, 4u);
    EXPECT_LT(r2->written, 40u);
    const auto m2 = rec2.messages();
    const auto pass3 = std::find_if(m2.begin(), m2.end(), [](const std::string& s) {
        return s.find("pass 3:") != std::string::npos;
    });
    ASSERT_NE(pass3, m2.end());
    EXPECT_TRUE(starts_with(*pass3, "N1         " + std::to_string(r2->written) + " points also written to " +
                                        (tmp / "b.xyz").string() + " (Positions)\n\npass 3: 7680 points in static "
                                                                   "voxels, " +
                                        std::to_string(r2->written) + " written to "))
        << *pass3;
}

TEST(BuildRun, RgbWithoutVideoFailsAfterCreatingTheOutputs) {
    TempDir tmp;
    CaptureSpec spec;
    spec.frames = 8;
    const Capture cap = testing_build::make_capture(tmp.path(), spec);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "nested" / "dir" / "rgb.ply");
    cfg.color_by = build::ColorBy::Rgb;
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "--color-by rgb needs --video");
    EXPECT_EQ(fs::file_size(cfg.out), 1024u);
    auto pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    EXPECT_TRUE(pts->empty());
    const auto m = rec.messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& s) { return starts_with(s, "N1 \nverdict: "); }));
}

TEST(BuildRun, CameraVideoColoursEachHalf) {
    TempDir tmp;
    CaptureSpec spec;
    spec.frames = 10;
    spec.colour_video = true;
    const Capture cap = testing_build::make_capture(tmp.path(), spec);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "rgb.ply");
    cfg.color_by = build::ColorBy::Rgb;
    cfg.video = cap.video;
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    ASSERT_FALSE(pts->empty());
    for (const auto& p : *pts) {
        if (p.x < -0.05) {
            ASSERT_GT(p.red, 200);
            ASSERT_LT(p.blue, 60);
        } else if (p.x > 0.05) {
            ASSERT_LT(p.red, 60);
            ASSERT_GT(p.blue, 200);
        }
    }
    const auto m = rec.messages();
    EXPECT_TRUE(std::find(m.begin(), m.end(), "N1 colour:   h264 32x24, BT.601 matrix, limited range") != m.end());
    EXPECT_TRUE(std::find(m.begin(), m.end(), "N1         rgb pairing: 10 matched, 0 unmatched, worst skew 0.0000 s") !=
                m.end());
    EXPECT_TRUE(rec.warnings().size() <= 2u);
}

TEST(BuildRun, NoUsableFramesAndNoSamples) {
    TempDir tmp;
    CaptureSpec spec;
    spec.frames = 6;
    const Capture cap = testing_build::make_capture(tmp.path(), spec);
    // A tracking file with a meta line only.
    {
        std::ofstream t(tmp / "empty.jsonl");
        t << "{\"com\":\"meta\",\"camerawidth\":320,\"cameraheight\":240}\n";
    }
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "x.ply");
    cfg.tracking = tmp / "empty.jsonl";
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    // Either the reader refuses a file without camera records, or the build
    // does; in both cases the timecode warning came first and nothing ran.
    for (const auto& e : rec.events) EXPECT_NE(e.kind, Event::PhaseStart);
    EXPECT_FALSE(fs::exists(cfg.out));

    // Every pixel a sentinel: frames are used, but no point survives.
    CaptureSpec none;
    none.frames = 6;
    none.wall = 6.0;  // beyond full scale: code clamps into the sentinel band
    TempDir tmp2;
    const Capture cap2 = testing_build::make_capture(tmp2.path(), none);
    RecordingProgress rec2;
    auto r2 = build::run_with(config_for(cap2, tmp2 / "y.ply"), rec2);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().message, "no points survived the depth validity mask");
    const auto m = rec2.messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& s) {
        return starts_with(s, "N1 \npass 1: 6 frames, 0 points, 0 occupied voxels");
    }));
}

TEST(BuildRun, HeaderThatOnlyOverflowsWithPassOneFiguresFailsAfterPassOne) {
    TempDir tmp;
    CaptureSpec spec;
    spec.frames = 12;
    const Capture cap = testing_build::make_capture(tmp.path(), spec);
    auto cfg = config_for(cap, tmp / "h.ply");
    // Lengthen the tracking path until the set-up header (all figures 0)
    // fills the 1024 bytes exactly; the pass-1 figures then need more.
    const auto slack = [&](const build::Config& c) {
        build::RunFacts none;
        const auto comments = build::ply_comments(c, build::tolerances(c), none);
        std::size_t n = 200;  // the fixed lines with a one-digit count
        for (const auto& s : comments) n += 8 + s.size() + 1;
        return static_cast<long>(1024) - static_cast<long>(n + 20);
    };
    const long extra = slack(cfg);
    ASSERT_GT(extra, 0);
    // Path components are limited to 255 bytes: spread the length over folders.
    fs::path longer = tmp.path();
    long left = extra + static_cast<long>(cap.tracking.string().size() - tmp.path().string().size());
    while (left > 0) {
        const long part = std::min<long>(left, 200);
        const std::string name(static_cast<std::size_t>(part - 1), 'x');
        longer /= name;  // the separator counts as well
        left -= part;
    }
    ASSERT_EQ(left, 0);
    fs::create_directories(longer.parent_path());
    const std::string stem = longer.filename().string();
    longer.replace_filename(stem.substr(0, stem.size() - 6) + ".jsonl");
    fs::copy_file(cap.tracking, longer);
    cfg.tracking = longer;
    ASSERT_EQ(slack(cfg), 0);

    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(starts_with(r.error().message, cfg.out.string() + ": PLY header needs ")) << r.error().message;
    EXPECT_NE(r.error().message.find(" bytes, only 1024 reserved"), std::string::npos);
    const auto m = rec.messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& s) { return starts_with(s, "N1 \npass 1: "); }));
    EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](const std::string& s) { return starts_with(s, "N1 pass 2"); }));
    EXPECT_FALSE(fs::exists(cfg.out));
}

}  // namespace
