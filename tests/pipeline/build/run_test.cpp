// The build end to end through its library entry, on small captures made at
// test time, with a Progress that records what the build reports.
#include "fixture.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "pipeline/colour.hpp"
#include "recording_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::Event;
using testing_build::RecordingProgress;
using testing_build::TempDir;

using testing_build::config_for;
using testing_build::starts_with;

TEST(BuildRun, NotesPhasesAndTicksOfAPlainTake) {
    TempDir tmp;
    const Capture cap = testing_build::make_capture(tmp.path(), CaptureSpec{});
    RecordingProgress rec;
    // The "out" folder is not made here, so the run has to create the PLY file's folder itself
    // before writing cloud.ply.
    auto cfg = config_for(cap, tmp / "out" / "cloud.ply");
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;

    const auto m = rec.messages();
    // The default CaptureSpec carries no timecode, so the timecode warning leads. Entries are
    // prefixes because counts, percentages and timings follow them and vary from run to run.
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
    // The extra one leaves room for the "total" line after every prefix entry, so m.back() can
    // never be one of the matched entries.
    ASSERT_GE(m.size(), expect_prefix.size() + 1);
    for (std::size_t i = 0; i < expect_prefix.size(); ++i) {
        EXPECT_TRUE(starts_with(m[i], expect_prefix[i])) << i << ": " << m[i];
    }
    EXPECT_TRUE(starts_with(m.back(), "N1 total: "));
    // Entry 10 is the "pass 3" message; it has to name the PLY path the config asked for.
    EXPECT_NE(m[10].find("written to " + (tmp / "out" / "cloud.ply").string()), std::string::npos) << m[10];

    // Three phases, one tick per decoded frame each, totals from the container.
    std::vector<std::string> phases;
    // Each of the three passes ticks once per decoded frame: 3 x 50 = 150 ticks, and every tick
    // carries the container's frame count of 50 as its total.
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
    // 50 frames of 768 wall pixels each: 50 x 768 = 38400 points in pass 1.
    EXPECT_EQ(r->points, 38400u);
    EXPECT_EQ(r->frames, 50u);
    EXPECT_GT(r->written, 30000u);
    // +Z-up: the wall 2 m down -Z of the tracking frame is at y = +2.
    for (const auto& p : *pts) ASSERT_NEAR(p.y, 2.0, 0.02);
    auto comments = ply_writer::read_ply_comments(cfg.out);
    ASSERT_TRUE(comments.has_value());
    EXPECT_TRUE(ply_writer::is_z_up(*comments));
}

// Table-driven: each case shapes the capture, then checks either the leading messages of a
// successful run or the exact refusal text.
TEST(BuildRun, SetUpNotesAndWarningsInOrder) {
    struct Case {
        const char* name;
        CaptureSpec shape;
        std::vector<std::string> first;  // leading messages (prefixes)
        std::string error;               // empty: succeeds
    };
    CaptureSpec tc;
    tc.timecode = "10:00:00:00";
    CaptureSpec rot180;
    rot180.rotate = 180;
    CaptureSpec rot90;
    rot90.rotate = 90;
    // Copies the timecode case and moves only the tracking start, so the clocks differ by exactly
    // one second (25 frames at 25 fps).
    CaptureSpec offset = tc;
    // The tracking starting a second before the timecode says, and long
    // enough to cover the video (a tracking that started a second after it
    // would leave every frame before its start, without a pose).
    offset.tracking_time_of_day = 35'999.0;
    offset.tracking_frames = 40;
    CaptureSpec zone = tc;
    // 36000 s is 10:00:00, the timecode's time of day; 28800 s puts the tracking a whole two hours
    // earlier. The case expects no warning before the tracking note.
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
         {"W video and tracking clocks differ by 1.000 s (25.0 frames) — more than the 2.0 frames a whole-frame "
          "timecode can account for. Check that the depth video and the tracking file are from the same take.",
          "N1 tracking: "},
         ""},
        {"90 degrees", rot90, {}, build::rotation_refusal("depth video", 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        CaptureSpec shape = c.shape;
        // Every case gets 12 frames, whatever its shape set, to keep the runs short.
        shape.frames = 12;
        const Capture cap = testing_build::make_capture(tmp.path(), shape);
        RecordingProgress rec;
        auto r = build::run_with(config_for(cap, tmp / "c.ply"), rec);
        // A refusal must come before any progress event and must leave no output file behind.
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
        // A capture with a timecode must never draw the "no timecode" warning; shape.timecode is
        // tested as a boolean here.
        for (const auto& w : rec.warnings()) {
            EXPECT_FALSE(starts_with(w, "depth video has no timecode") && shape.timecode) << w;
        }
    }
}

// The capture has an object standing in front of the wall in some frames. The same config runs
// twice: once with visibility, once without.
TEST(BuildRun, VisibilityRemovesWhatMovedAndNoVisibilityKeepsIt) {
    TempDir tmp;
    CaptureSpec shape;
    shape.object = true;
    shape.timecode = "10:00:00:00";
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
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
    // Anything nearer than y = 1.6 belongs to the object; with visibility on, none of it may
    // survive.
    EXPECT_EQ(near_points(*pts), 0);
    // The wall behind the object stays whole: every wall pixel of every frame
    // where nothing stood in front of it.
    const auto wall = std::count_if(pts->begin(), pts->end(), [](const auto& p) { return p.y > 1.9; });
    EXPECT_EQ(static_cast<std::uint64_t>(wall), r->written);
    // The lower bound is 50 x 768 = 38400 wall pixels less 20 x 192 = 3840 hidden behind the
    // object, so at least 34560 points are written.
    EXPECT_GE(r->written, 50u * 768u - 20u * 192u);

    RecordingProgress rec2;
    // Only the visibility switch and the output path change from the first run.
    cfg.no_visibility = true;
    cfg.out = tmp / "novis.ply";
    auto r2 = build::run_with(cfg, rec2);
    ASSERT_TRUE(r2.has_value()) << r2.error().message;
    auto pts2 = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts2.has_value());
    // Without visibility the object's pixels are all kept: 20 frames x 192 pixels = 3840 near
    // points.
    EXPECT_EQ(near_points(*pts2), 20 * 192);
    const auto m = rec2.messages();
    EXPECT_TRUE(std::find(m.begin(), m.end(), "N1 pass 2: skipped (--no-visibility)") != m.end());
    // The distributions block shrinks to its header and the votes.
    for (const auto& s : m) {
        // The "expected" row comes from pass 2, so it must be absent from every level-3
        // distributions message when that pass is skipped.
        if (starts_with(s, "N3 ")) {
            EXPECT_EQ(s.find("expected"), std::string::npos) << s;
        }
    }
}

TEST(BuildRun, StrideDownsampleAndYUp) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 10;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "a.ply");
    // Three options change at once: the tracking frame is kept as is (Y-up), only every 7th point
    // is written, and points are coloured grey.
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
    // No message may mention a rotation when z_up is off.
    EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](const std::string& s) { return s.find("rotated") != std::string::npos; }));

    // The second run also writes an XYZ of positions beside the PLY, so the pass-3 report gains an
    // XYZ line.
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
    // Finds the message that holds "pass 3:", which the next check expects to begin with the XYZ
    // line.
    const auto pass3 = std::find_if(m2.begin(), m2.end(), [](const std::string& s) {
        return s.find("pass 3:") != std::string::npos;
    });
    ASSERT_NE(pass3, m2.end());
    // The XYZ line and the pass-3 line share one message. 7680 counts the points in static voxels
    // before downsampling; the written count is the downsampled one, the same for both files.
    EXPECT_TRUE(starts_with(*pass3, "N1         " + std::to_string(r2->written) + " points also written to " +
                                        (tmp / "b.xyz").string() + " (Positions)\n\npass 3: 7680 points in static "
                                                                   "voxels, " +
                                        std::to_string(r2->written) + " written to "))
        << *pass3;
}

// Each case asks for RGB colouring with a bad or absent video. An earlier PLY stands at the output
// path every time.
TEST(BuildRun, ColouringThatCannotWorkIsRefusedBeforeThePasses) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 8;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    // A folder named like a video, so opening it as a file fails.
    fs::create_directories(tmp / "folder.mp4");
    { std::ofstream(tmp / "text.mp4") << "not a video\n"; }
    struct Case {
        std::optional<fs::path> video;
        std::string message_start;
    };
    const Case cases[] = {
        {std::nullopt, "--color-by rgb needs --video"},
        {tmp / "folder.mp4", (tmp / "folder.mp4").string() + ": "},
        {tmp / "text.mp4", (tmp / "text.mp4").string() + ": "},
        {tmp / "missing.mp4", (tmp / "missing.mp4").string() + ": "},
    };
    for (const auto& c : cases) {
        RecordingProgress rec;
        auto cfg = config_for(cap, tmp / "out" / "rgb.ply");
        cfg.color_by = build::ColorBy::Rgb;
        cfg.video = c.video;
        fs::create_directories(cfg.out.parent_path());
        { std::ofstream(cfg.out) << "an earlier cloud"; }
        auto r = build::run_with(cfg, rec);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(starts_with(r.error().message, c.message_start)) << r.error().message;
        // No phase may start; the refusal comes during set-up.
        for (const auto& e : rec.events) EXPECT_NE(e.kind, Event::PhaseStart) << "refused before pass " << +e.index;
        // The earlier file is kept and no temporary is left beside it.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(cfg.out.parent_path())) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"rgb.ply"});
        std::ifstream in(cfg.out);
        std::string kept((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(kept, "an earlier cloud");
    }
}

// The colour video is red on one side and blue on the other; each point must take the colour of
// its own side.
TEST(BuildRun, CameraVideoColoursEachHalf) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 10;
    shape.colour_video = true;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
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
        // Points within 0.05 m of x = 0 are skipped, leaving room for the blend where the two
        // halves meet.
        if (p.x < -0.05) {
            ASSERT_GT(p.red, 200);
            ASSERT_LT(p.blue, 60);
        } else if (p.x > 0.05) {
            ASSERT_LT(p.red, 60);
            ASSERT_GT(p.blue, 200);
        }
    }
    const auto m = rec.messages();
    // The colour note reports codec, size, matrix and range, and the pairing note reports 10 of 10
    // frames matched with no skew.
    EXPECT_TRUE(std::find(m.begin(), m.end(), "N1 colour:   h264 32x24, BT.601 matrix, limited range") != m.end());
    EXPECT_TRUE(std::find(m.begin(), m.end(), "N1         rgb pairing: 10 matched, 0 unmatched, worst skew 0.0000 s") !=
                m.end());
    // Only bounded here, since the number of warnings may vary.
    EXPECT_TRUE(rec.warnings().size() <= 2u);
}

TEST(BuildRun, NoUsableFramesAndNoSamples) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 6;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    // A tracking file with a meta line only.
    {
        std::ofstream t(tmp / "empty.jsonl");
        // A meta line and no camera records: the tracking has no samples.
        t << "{\"com\":\"meta\",\"camerawidth\":320,\"cameraheight\":240}\n";
    }
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "x.ply");
    // Only the tracking file is swapped; the depth video stays valid.
    cfg.tracking = tmp / "empty.jsonl";
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    // Either the reader refuses a file without camera records, or the build
    // does; in both cases the timecode warning came first and nothing ran.
    for (const auto& e : rec.events) EXPECT_NE(e.kind, Event::PhaseStart);
    // The refusal must leave no PLY file.
    EXPECT_FALSE(fs::exists(cfg.out));

    // Every pixel a sentinel: frames are used, but no point survives.
    CaptureSpec none;
    none.frames = 6;
    // Every depth pixel falls into the sentinel band, so pass 1 runs over all 6 frames but keeps
    // nothing.
    none.wall = 6.0;  // beyond full scale: code clamps into the sentinel band
    TempDir tmp2;
    const Capture cap2 = testing_build::make_capture(tmp2.path(), none);
    RecordingProgress rec2;
    auto r2 = build::run_with(config_for(cap2, tmp2 / "y.ply"), rec2);
    ASSERT_FALSE(r2.has_value());
    // The build stops after pass 1 with this message instead of writing an empty cloud.
    EXPECT_EQ(r2.error().message, "no points survived the depth validity mask");
    const auto m = rec2.messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& s) {
        // Pass 1 is still reported, with zero points and zero voxels.
        return starts_with(s, "N1 \npass 1: 6 frames, 0 points, 0 occupied voxels");
    }));
}

// A path of `length` bytes under `base` that ends in `leaf`, through
// folders whose names are at most NAME_MAX (255) bytes; the folders are made.
fs::path deep_path(const fs::path& base, std::size_t length, const std::string& leaf) {
    fs::path p = base;
    std::size_t have = base.string().size();
    // Example: a base of 20 bytes, length 600 and a leaf of 255 give want = 344. The loop adds one
    // folder of 255 bytes (have 276), then one of 67 (have 344). The "/" and the leaf then make it
    // 600.
    const std::size_t want = length - leaf.size() - 1;  // the separator before the leaf counts
    char fill = 'a';
    while (have < want) {
        // Each step adds at most a separator plus 255 bytes, keeping every folder name within
        // NAME_MAX.
        const std::size_t part = std::min<std::size_t>(want - have, 256);  // a separator and a name
        // One byte left cannot hold "/x", so it goes onto the last name instead; then the loop
        // ends.
        if (part < 2) {  // no room for a name of one byte after a separator: lengthen the one before
            p = p.parent_path() / (p.filename().string() + std::string(part, fill));
            have += part;
            break;
        }
        p /= std::string(part - 1, fill);
        have += part;
        // Each folder level gets the next letter, wrapping from z back to a, so neighbouring
        // folder names differ.
        fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    }
    fs::create_directories(p);
    p /= leaf;
    // Checks the arithmetic: the returned path has exactly the requested length.
    EXPECT_EQ(p.string().size(), length);
    return p;
}

std::string named(std::size_t length, const std::string& ext, char fill) {
    // The fill letter makes up the name, the extension included: named(12, ".ply", 'o') gives
    // "oooooooo.ply".
    return std::string(length - ext.size(), fill) + ext;
}

// Inputs and outputs at the edges the system allows: names of NAME_MAX (255)
// bytes and paths a few bytes short of PATH_MAX (4096, its terminating zero
// included). The header copies the input paths into its comments: they are
// shortened to fit, so the file is 1024 + 15 x count bytes and reads back.
TEST(BuildRun, InputAndOutputPathsAtTheirLongestBuildAWholeCloud) {
    // Each case sets the path lengths of the tracking, the depth and the output, and the length of
    // the output's name.
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 12;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    struct Case {
        const char* name;
        std::size_t tracking, depth, out;  // path lengths (0: as made)
        std::size_t out_name;              // the output's name
    } cases[] = {
        {"names_at_name_max", 0, 0, 0, 255},
        {"inputs_near_path_max", 4095, 4090, 0, 5},
        {"output_near_path_max", 0, 0, 4095, 255},
        // The output's temporary lies beside it: its name is cut to keep its
        // path within the limit too.
        {"output_name_of_12_bytes_at_path_max", 0, 0, 4095, 12},
        {"output_name_of_20_bytes_near_path_max", 0, 0, 4090, 20},
        {"all_long", 4000, 4095, 4095, 255},
        {"inputs_430_bytes", 430, 430, 430, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tmp / c.name;
        fs::create_directories(root);
        // The output is left empty here and set below, once its long path is built.
        build::Config cfg = config_for(cap, {});
        const auto place = [&](std::size_t length, const fs::path& from, const std::string& ext, char fill,
                               const std::string& sub) {
            // Input names are always 255 bytes; only the depth of folders above them changes.
            const std::string leaf = named(255, ext, fill);
            // Zero keeps the file directly under root; otherwise deep_path builds folders in "t"
            // or "d" to reach the length.
            const fs::path to = length == 0 ? root / leaf : deep_path(root / sub, length, leaf);
            fs::copy_file(from, to);
            return to;
        };
        cfg.tracking = place(c.tracking, cap.tracking, ".jsonl", 't', "t");
        cfg.depth = place(c.depth, cap.depth, ".mp4", 'd', "d");
        const std::string out_leaf = named(c.out_name, ".ply", 'o');
        // The output's folder is never made here, so the run has to create even a deep folder
        // chain.
        cfg.out = c.out == 0 ? root / "out" / out_leaf : deep_path(root / "o", c.out, out_leaf);
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ASSERT_GT(r->written, 0u);
        // Long paths must not grow the header beyond its fixed 1024 bytes.
        EXPECT_EQ(fs::file_size(cfg.out), 1024u + 15u * r->written);
        auto pts = ply_writer::read_ply(cfg.out);
        ASSERT_TRUE(pts) << pts.error().message();
        EXPECT_EQ(pts->size(), r->written);
        auto comments = ply_writer::read_ply_comments(cfg.out);
        ASSERT_TRUE(comments);
        ASSERT_GE(comments->size(), 6u);
        EXPECT_TRUE(ply_writer::is_z_up(*comments));
        // The paths keep their start and their file's name; their middle
        // gives way when the whole does not fit.
        const std::string t = (*comments)[1], d = (*comments)[2];
        // The header comments run tracking, depth, then settings. The tracking path must still
        // begin with the root's first 10 bytes.
        EXPECT_TRUE(starts_with(t, "tracking=" + root.string().substr(0, 10))) << t;
        // substr(195) of a 255-byte name keeps its last 60 bytes, which must close both the
        // tracking and the depth comments.
        EXPECT_TRUE(t.ends_with(cfg.tracking.filename().string().substr(195))) << t;
        EXPECT_TRUE(d.ends_with(cfg.depth.filename().string().substr(195))) << d;
        // Each input path's middle is replaced by "...", in every case including the short one.
        EXPECT_NE(t.find("..."), std::string::npos) << t;
        EXPECT_NE(d.find("..."), std::string::npos) << d;
        EXPECT_TRUE(starts_with((*comments)[3], "voxel=0.05 min_frames=")) << (*comments)[3];
        EXPECT_TRUE(starts_with((*comments)[6], "frames=12 occupied=")) << (*comments)[6];
        // Nothing but the cloud is left beside it.
        std::size_t files = 0;
        // Only regular files are counted, so a temporary left beside the cloud would make this 2.
        for (const auto& e : fs::directory_iterator(cfg.out.parent_path())) files += e.is_regular_file();
        EXPECT_EQ(files, 1u);
    }
}

}  // namespace

namespace {

// Timings differ from run to run; everything else of the report is fixed.
std::string mask_seconds(std::string s) {
    // The digits must start a number (no digit before them), so "0.063 m" and "25.000 fps" stay as
    // they are. Example: "(12.3s)" becomes "(T.Ts)".
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "(1.2s)", ", 0.3s" and "total: 0.4s": digits, a point, one digit, "s".
        std::size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        // j + 2 < size guarantees the 's' lies within the string; a figure at the very end, such
        // as "total: 0.4s", still matches.
        if (j > i && j + 2 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1])) &&
            s[j + 2] == 's' && (i == 0 || !std::isdigit(static_cast<unsigned char>(s[i - 1])))) {
            out += "T.Ts";
            // i jumps to the 's', and the loop's ++i moves past it.
            i = j + 2;
            continue;
        }
        out += s[i];
    }
    return out;
}

// A 20-frame still wall with a timecode: every message of the report is compared in full once
// timings are masked.
TEST(BuildReport, WholeReportOfAStillWall) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 20;
    shape.timecode = "10:00:00:00";
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "w.ply");
    // No voxel reaches 1000 visible frames, so none gets a ratio and all 768 voxels are decided by
    // count.
    cfg.visibility_k_min = 1000;  // no voxel earns a ratio: all decided by count
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> got;
    for (const auto& m : rec.messages()) got.push_back(mask_seconds(m));
    const std::string out = (tmp / "w.ply").string();
    // The timecode means no warning comes first. 20 x 768 = 15360 points fall into 768 voxels,
    // each seen in all 20 frames, and nothing is removed.
    const std::vector<std::string> want = {
        "N1 tracking: 20 samples over 0.8 s at 25.000 fps",
        "N1 decode:   video range, full scale 5.00 m, window 0.30..4.00 m, sentinels <=16 >=235",
        "N1 filter:   voxel 0.050 m (quantisation 0.020 m), ratio_min 0.50, visibility on\n"
        "tolerances: occlusion 0.100 m, observation 0.063 m (both derived from the grid)",
        "N1 \npass 1: 20 frames, 15360 points, 768 occupied voxels (T.Ts)",
        "N1         pixels: kept 100.0%  sentinel 0.0%  near 0.0%  far 0.0%  masked 0.0%",
        "N1 pass 2: visibility over 20 of 20 frames (every 1th), T.Ts",
        "N1         projections: 0 occluded (abstained), 0 off-image, 0 behind camera, 0 out of range, 0 no depth, 0 "
        "on an oblique surface (widened band)",
        "N3 \ndistributions           p01   p05   p25   p50   p75   p95   p99\n"
        "  distinct frames        20    20    20    20    20    20    20\n"
        "  expected               20    20    20    20    20    20    20\n"
        "  ratio (n=0       )  ",
        "N1 \nverdict: 768 of 768 voxels static, 0.0% removed (min_frames 3 for 20 frames)\n"
        "         decided by ratio 0 (0.0%), by count 768 (100.0%)\n"
        "         rescued by the visibility ratio 0 (geometry an absolute count would have deleted), killed by it 0\n"
        "         seen through since their last hit 0 (by 3 or more later frames, or 2 that saw far past them; ratio "
        "and count would have kept them)",
        "N1 \npass 3: 15360 points in static voxels, 15360 written to " + out + " (T.Ts)",
        "N1         coordinates rotated from ARKit +Y-up to +Z-up",
        "N1 removal: 0.0% of points (0 of 15360), 0.0% of voxels",
        "W under 0.1% removed — the filter is doing nothing, almost always because min_frames is too low (DD§2)",
        "N1 total: T.Ts",
    };
    // The whole list must match, so any added, removed or reordered message fails this test.
    EXPECT_EQ(got, want);
    // Removing nothing raises exactly one sanity code; min_frames comes out as 3 for 20 frames.
    EXPECT_EQ(r->warnings, (std::vector<filter::SanityCode>{filter::kAlmostNothingRemoved}));
    EXPECT_EQ(r->min_frames, 3u);
    EXPECT_EQ(r->removed_fraction, 0.0);
    EXPECT_EQ(r->depth.kept, 15360u);
}

// One run checks two things: phase numbering when pass 2 is skipped, and tick totals when the
// depth has no container.
TEST(BuildReport, NoVisibilityStillReportsThreePhasesAndARawStreamHasNoTotal) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 10;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    // The same codes as a raw H.264 stream: no container, no frame count.
    const fs::path raw = tmp / "depth.h264";
    // A stream copy into a bare H.264 stream keeps the same frames but drops the container's frame
    // count.
    ASSERT_EQ(testing_build::run("ffmpeg -loglevel error -y -i " + testing_build::quote(cap.depth) +
                                 " -c copy -f h264 " + testing_build::quote(raw)),
              0);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "r.ply");
    cfg.depth = raw;
    cfg.no_visibility = true;
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> phases;
    std::uint64_t ticks = 0;
    for (const auto& e : rec.events) {
        if (e.kind == Event::PhaseStart) phases.push_back("start " + std::to_string(e.index) + " " + e.text);
        if (e.kind == Event::PhaseDone) phases.push_back("done " + std::to_string(e.index) + " " + e.text);
        if (e.kind == Event::Tick) {
            ++ticks;
            // With no frame count known, every tick reports a total of 0.
            EXPECT_EQ(e.total, 0u);
        }
    }
    // Pass 2 still starts and finishes as phase 2 even though it is skipped, so the phase indices
    // stay 1 to 3.
    EXPECT_EQ(phases, (std::vector<std::string>{"start 1 occupancy", "done 1 occupancy", "start 2 visibility",
                                                "done 2 visibility", "start 3 emit", "done 3 emit"}));
    // 10 frames in pass 1 plus 10 in pass 3 make 20 ticks; the skipped pass ticks none.
    EXPECT_EQ(ticks, 20u);  // passes 1 and 3 only
    const auto m = rec.messages();
    const auto skipped = std::find(m.begin(), m.end(), "N1 pass 2: skipped (--no-visibility)");
    ASSERT_NE(skipped, m.end());
    // The skipped line is followed at once by the distributions block, which holds only its header
    // and the distinct-frames row.
    EXPECT_EQ(*(skipped + 1), "N3 \ndistributions           p01   p05   p25   p50   p75   p95   p99\n"
                              "  distinct frames        10    10    10    10    10    10    10");
}

}  // namespace

namespace {

TEST(BuildRun, OutputsThatCannotBeCreatedNameTheOutputFile) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 6;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    {
        // A plain file where the PLY's folder must go, so creating that folder fails.
        std::ofstream blocker(tmp / "file");
        blocker << "a file where a folder should be";
    }
    // The PLY file's folder cannot be made: Io naming the PLY file.
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "file" / "sub" / "c.ply");
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(starts_with(r.error().message, cfg.out.string() + ": ")) << r.error().message;
    // The OS error goes into the single cause, not into the message, which names the PLY file.
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_NE(r.error().causes[0].find("(os error "), std::string::npos);

    // The XYZ file cannot be made: no PLY file is left either.
    RecordingProgress rec2;
    // Now the PLY's folder can be made, but the XYZ's folder cannot.
    cfg.out = tmp / "ok" / "c.ply";
    cfg.out_xyz = tmp / "file" / "c.xyz";
    auto r2 = build::run_with(cfg, rec2);
    ASSERT_FALSE(r2.has_value());
    EXPECT_TRUE(starts_with(r2.error().message, cfg.out_xyz->string() + ": ")) << r2.error().message;
    // The PLY folder is made but left empty: no PLY and no temporary remain when the XYZ fails.
    EXPECT_TRUE(fs::is_empty(cfg.out.parent_path()));
}

}  // namespace

namespace {

TEST(RgbCursorOpen, MatrixRangeAndRefusals) {
    TempDir tmp;
    // A few frames of mid grey, 32 x 24.
    {
        std::ofstream yuv(tmp / "grey.yuv", std::ios::binary);
        // One yuv420p frame is a 32 x 24 luma plane plus two 16 x 12 chroma planes: 768 + 384 =
        // 1152 bytes, all set to 128.
        const std::string frame(32 * 24 + 2 * 16 * 12, static_cast<char>(128));
        for (int i = 0; i < 3; ++i) yuv << frame;
    }
    // qp 0 keeps the grey exact; each case appends its own colour flags and the output path.
    const std::string in = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 32x24 -r 25 -i " +
                           testing_build::quote(tmp / "grey.yuv") + " -c:v libx264 -qp 0 -pix_fmt yuv420p ";
    struct Case {
        const char* name;
        std::string flags;
        int rotate;
        std::string note;   // empty: refused
    };
    const std::vector<Case> cases = {
        {"untagged small", "", 0, "colour:   h264 32x24, BT.601 matrix, limited range"},
        {"tagged BT.709", "-colorspace bt709", 0, "colour:   h264 32x24, BT.709 matrix, limited range"},
        {"tagged SMPTE 170M", "-colorspace smpte170m", 0, "colour:   h264 32x24, BT.601 matrix, limited range"},
        {"full range", "-color_range pc", 0, "colour:   h264 32x24, BT.601 matrix, full range"},
        {"quarter turn", "", 90, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case encodes a plain file, then stream-copies it with a rotate tag, so only the
        // metadata differs from the plain file.
        const fs::path plain = tmp / ("c" + std::to_string(n) + ".mp4");
        const fs::path video = tmp / ("v" + std::to_string(n++) + ".mp4");
        ASSERT_EQ(testing_build::run(in + c.flags + " " + testing_build::quote(plain)), 0);
        ASSERT_EQ(testing_build::run("ffmpeg -loglevel error -y -i " + testing_build::quote(plain) +
                                     " -c copy -metadata:s:v:0 rotate=" + std::to_string(c.rotate) + " " +
                                     testing_build::quote(video)),
                  0);
        RecordingProgress rec;
        auto cursor = build::RgbCursor::open(video, rec);
        // The quarter turn must be refused at open, with no note recorded.
        if (c.note.empty()) {
            ASSERT_FALSE(cursor.has_value());
            EXPECT_TRUE(starts_with(cursor.error().message, "camera video carries a ")) << cursor.error().message;
            EXPECT_TRUE(rec.events.empty());
            continue;
        }
        ASSERT_TRUE(cursor.has_value()) << cursor.error().message;
        EXPECT_EQ(rec.messages(), (std::vector<std::string>{"N1 " + c.note}));
        // 25 fps gives 1 / 25 = 0.04 s between frames.
        EXPECT_DOUBLE_EQ(cursor->interval, 0.04);
        // The cursor walks the three frames and then stays at the end.
        auto m = cursor->match(0, 0);
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(*m);
        const auto grey = cursor->sample(0, 0, 32, 24);
        // Mid grey, so the first two values differ by at most 1.
        EXPECT_NEAR(grey[0], grey[1], 1);
        // By the test's own comment, 10'000'000 is one second on. The three frames end at 0.12 s,
        // so nothing matches and the cursor reaches its end.
        m = cursor->match(10'000'000, 0);  // one second on: past the last frame
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(*m);
        EXPECT_TRUE(cursor->at_end);
        // Of the two match calls, one paired and one did not.
        EXPECT_EQ(cursor->matched, 1u);
        EXPECT_EQ(cursor->unmatched, 1u);
    }

    // Untagged: the frame height decides, BT.709 from 720 rows up.
    for (const int rows : {718, 720}) {
        SCOPED_TRACE(rows);
        const fs::path tall = tmp / ("tall" + std::to_string(rows) + ".mp4");
        {
            std::ofstream yuv(tmp / "tall.yuv", std::ios::binary);
            // One yuv420p frame of 16 columns: 16 x rows x 3 / 2 bytes, which is 17280 for 720
            // rows.
            yuv << std::string(16 * rows * 3 / 2, static_cast<char>(128));
        }
        ASSERT_EQ(testing_build::run("ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 16x" +
                                     std::to_string(rows) + " -r 25 -i " + testing_build::quote(tmp / "tall.yuv") +
                                     " -c:v libx264 -qp 0 -pix_fmt yuv420p " + testing_build::quote(tall)),
                  0);
        RecordingProgress rec;
        auto cursor = build::RgbCursor::open(tall, rec);
        ASSERT_TRUE(cursor.has_value()) << cursor.error().message;
        EXPECT_EQ(rec.messages(), (std::vector<std::string>{"N1 colour:   h264 16x" + std::to_string(rows) + ", " +
                                                            (rows > 719 ? "BT.709" : "BT.601") +
                                                            " matrix, limited range"}));
    }

    RecordingProgress rec;
    // A missing file fails at open, and the message begins with its path.
    auto missing = build::RgbCursor::open(tmp / "none.mp4", rec);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(starts_with(missing.error().message, (tmp / "none.mp4").string() + ": ")) << missing.error().message;
}

}  // namespace

namespace {

// Two runs: colours by frame number, then colours by height in the Y-up frame.
TEST(BuildRun, FrameAndHeightRamps) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 10;  // frame counters 1000 to 1009
    const Capture cap = testing_build::make_capture(tmp.path(), shape);

    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "f.ply");
    cfg.color_by = build::ColorBy::Frame;
    ASSERT_TRUE(build::run_with(cfg, rec).has_value());
    auto pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    std::set<build::Colour> colours;
    // Collects the distinct colours; with ten frames there should be exactly ten.
    for (const auto& p : *pts) colours.insert({p.red, p.green, p.blue});
    std::set<build::Colour> want;
    // Each frame counter is divided by the last one, 1009, so 1000 maps to about 0.991 and 1009 to
    // 1.0 on the ramp.
    for (int f = 1000; f <= 1009; ++f) want.insert(build::ramp(f / 1009.0));
    EXPECT_EQ(colours, want);

    // Height: the wall spans heights -0.56..0.56 m around the camera; the
    // ramp runs over the occupied voxels' centres widened by a voxel.
    RecordingProgress rec2;
    cfg.color_by = build::ColorBy::Height;
    cfg.z_up = false;
    cfg.out = tmp / "h.ply";
    ASSERT_TRUE(build::run_with(cfg, rec2).has_value());
    pts = ply_writer::read_ply(cfg.out);
    ASSERT_TRUE(pts.has_value());
    // The lowest and highest points found here are then checked against the two ends of the ramp.
    double lo = 1e9, hi = -1e9;
    for (const auto& p : *pts) {
        lo = std::min(lo, p.y);
        hi = std::max(hi, p.y);
    }
    for (const auto& p : *pts) {
        // Exact equality picks out only the points at the extreme heights.
        if (p.y == lo) {
            // The lowest points sit in the lowest voxel: t a little above 0.
            EXPECT_EQ(p.red, 0);
            EXPECT_GT(p.blue, 200);
        }
        if (p.y == hi) {
            EXPECT_GT(p.red, 200);
            EXPECT_EQ(p.blue, 0);
        }
    }
}

}  // namespace

namespace {

// Frame 2 is remuxed with frame 1's timestamp. It is still decoded and ticked, but never used.
TEST(BuildRun, FramesThatDoNotAdvanceAreTickedButSkippedAndTheStrideKeepsItsMultiples) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 10;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    // Frame 2 gets frame 1's timestamp: it does not advance and is skipped.
    const fs::path dup = tmp / "dup.mkv";
    // The setts filter rewrites only frame N = 2's timestamp, and the Matroska container lets the
    // stream copy keep it.
    ASSERT_EQ(testing_build::run("ffmpeg -loglevel error -y -i " + testing_build::quote(cap.depth) +
                                 " -map 0:v -c copy -bsf:v \"setts=ts='if(eq(N\\,2)\\,PTS-512\\,PTS)'\" " +
                                 testing_build::quote(dup)),
              0);
    RecordingProgress rec;
    auto cfg = config_for(cap, tmp / "d.ply");
    cfg.depth = dup;
    // Per its own comment, 5 visibility frames over 9 used frames gives a stride of 2, and the
    // frame it lands on at index 2 is the one skipped, leaving 4 used.
    cfg.visibility_frames = 5;  // 9 used frames: every 2nd, and index 2 is the skipped one
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // 10 decoded frames less the one that does not advance leaves 9.
    EXPECT_EQ(r->frames, 9u);
    std::uint64_t ticks = 0;
    for (const auto& e : rec.events) ticks += e.kind == Event::Tick;
    // Every decoded frame ticks in each of the three passes, the skipped one included: 10 x 3 =
    // 30.
    EXPECT_EQ(ticks, 30u);
    const auto m = rec.messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& s) {
        return starts_with(s, "N1 pass 2: visibility over 4 of 9 frames (every 2th), ");
    }));
    // Each of the 9 used frames keeps all 768 wall pixels: 6912 points.
    EXPECT_EQ(r->written, 9u * 768u);
}

}  // namespace
