// What the build does not use, it says: frames past the tracking, frames
// whose timestamp stalls, damaged frames, a video that ends early, and lines
// of the tracking file it passed over.
#include "core/fmt.hpp"
#include "fixture.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "pipeline/validate_depth.hpp"
#include "recording_progress.hpp"
#include "support/video_damage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::quote;
using testing_build::RecordingProgress;
using testing_build::TempDir;

using testing_build::config_for;
using testing_build::starts_with;

std::vector<std::string> matching(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : all)
        if (starts_with(s, prefix)) out.push_back(s);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Frames left out for their timing or for want of a pose are counted, by
// reason, against the frames decoded.
TEST(BuildUnusedFrames, CountedByReason) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 20;
    shape.tracking_frames = 12;  // the tracking stops after 12 of the 20 frames
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    // Frame 2 repeats frame 1's timestamp.
    const fs::path dup = tmp / "dup.mkv";
    testing_build::must_run("ffmpeg -loglevel error -y -i " + quote(cap.depth) +
                            " -map 0:v -c copy -bsf:v \"setts=ts='if(eq(N\\,2)\\,PTS-512\\,PTS)'\" " + quote(dup));
    struct Case {
        const char* name;
        fs::path depth;
        std::uint32_t used;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"tracking shorter than the video", cap.depth, 12,
         "8 of 20 video frames not used: 8 past the end of the tracking (the tracking is shorter than the video)"},
        {"and a stalled timestamp", dup, 11,
         "9 of 20 video frames not used: 8 past the end of the tracking (the tracking is shorter than the video), 1 "
         "whose timestamp does not advance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProgress rec;
        auto cfg = config_for(cap, tmp / "c.ply");
        cfg.depth = c.depth;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->frames, c.used);
        const auto w = rec.warnings();
        EXPECT_EQ(matching(w, std::to_string(20 - c.used) + " of 20 video frames"), (std::vector<std::string>{c.warning}));
    }
    // A take whose every frame has a pose says nothing.
    CaptureSpec whole;
    whole.frames = 12;
    TempDir tmp2;
    const Capture cap2 = testing_build::make_capture(tmp2.path(), whole);
    RecordingProgress rec;
    auto r = build::run_with(config_for(cap2, tmp2 / "c.ply"), rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->frames, 12u);
    for (const auto& w : rec.warnings()) EXPECT_EQ(w.find("not used"), std::string::npos) << w;
}

// A tracking file cut off mid-line is used up to the cut; one with a blank
// line is used up to it, and both say so.
TEST(BuildUnusedFrames, TrackingLinesPassedOverAreWarnedAbout) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 20;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    const std::string text = read_file(cap.tracking);
    // Line starts: the meta line, then one render line per frame.
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(i + 1);
    ASSERT_EQ(starts.size(), 21u);

    const fs::path cut = tmp / "cut.jsonl";  // the last line loses its second half
    write_file(cut, text.substr(0, starts[20] + (text.size() - starts[20]) / 2));
    const fs::path blank = tmp / "blank.jsonl";  // a blank line after line 9
    write_file(blank, text.substr(0, starts[9]) + "\n" + text.substr(starts[9]));

    struct Case {
        const char* name;
        fs::path tracking;
        std::uint32_t used;
        std::string warning;  // after the path
    };
    const std::vector<Case> cases = {
        {"cut", cut, 19, ":21: last line skipped: the file ends inside it (no line feed) and it does not parse: "},
        {"blank", blank, 8, ": 12 non-empty lines after line 9 ignored (a blank line ends the file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProgress rec;
        auto cfg = config_for(cap, tmp / "c.ply");
        cfg.tracking = c.tracking;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->frames, c.used);
        const auto w = matching(rec.warnings(), c.tracking.string());
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(starts_with(w[0], c.tracking.string() + c.warning)) << w[0];
        // ... and the frames past the shortened tracking are counted too.
        EXPECT_EQ(matching(rec.warnings(), std::to_string(20 - c.used) + " of 20 video frames not used: ").size(), 1u);
    }
}

// A depth video of 30 frames of 128 x 96 whose codes vary over the image
// and from frame to frame, a key frame every 10 frames, and a copy with 300
// random bytes written into its middle: the decoder conceals errors in frame
// 14, and frames 15 to 19 are predicted from the invented pixels.
struct DamagedTake {
    Capture clean;
    fs::path damaged;
};

DamagedTake damaged_take(const fs::path& dir) {
    CaptureSpec shape;
    shape.width = 128;
    shape.height = 96;
    shape.frames = 30;
    DamagedTake t{testing_build::make_capture(dir, shape), dir / "damaged.mp4"};
    const int w = 128, h = 96, cw = 64, ch = 48;
    {
        std::ofstream yuv(dir / "pattern.yuv", std::ios::binary);
        for (int f = 0; f < 30; ++f) {
            std::string y, u, v;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) y.push_back(static_cast<char>((r * 7 + c * 3 + f * 11) % 220 + 16));
            for (int r = 0; r < ch; ++r)
                for (int c = 0; c < cw; ++c) {
                    u.push_back(static_cast<char>((c * 5 + r + f) % 200 + 20));
                    v.push_back(static_cast<char>((c + r * 9 + f * 3) % 200 + 30));
                }
            yuv << y << u << v;
        }
    }
    // One encoder thread: the same bytes on every machine.
    testing_build::must_run("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 128x96 -r 25 -i " +
                            quote(dir / "pattern.yuv") +
                            " -c:v libx264 -threads 1 -qp 0 -bf 0 -g 10 -pix_fmt yuv420p " + quote(t.clean.depth));
    std::string bytes = read_file(t.clean.depth);
    std::mt19937 gen(2);
    for (std::size_t i = 0; i < 300; ++i) bytes[bytes.size() / 2 + i] = static_cast<char>(gen());
    write_file(t.damaged, bytes);
    return t;
}

// What validate-depth says on standard error when it samples 30 frames of
// `depth` against `tracking`, whatever its verdict.
std::string validate_depth_warnings(const fs::path& tracking, const fs::path& depth) {
    validate_depth::Config cfg;
    cfg.tracking = tracking;
    cfg.depth = depth;
    cfg.frames = 30;
    cfg.min_baseline = 0.0;
    cfg.voxel = 0.05;
    cfg.min_depth = 0.3;
    cfg.max_depth = 4.5;
    std::ostringstream out, err;
    (void)validate_depth::run(cfg, out, err);
    return err.str();
}

std::set<std::array<double, 3>> cloud(const fs::path& ply) {
    auto pts = ply_writer::read_ply(ply);
    EXPECT_TRUE(pts.has_value());
    std::set<std::array<double, 3>> out;
    if (pts)
        for (const auto& p : *pts) out.insert({p.x, p.y, p.z});
    return out;
}

// The damaged frames are left out and counted; what is fused comes from the
// undamaged frames only, so every point is one the whole video gives too.
TEST(BuildDamagedVideo, DamagedFramesAreLeftOutAndCounted) {
    TempDir tmp;
    const DamagedTake take = damaged_take(tmp.path());
    auto cfg = config_for(take.clean, tmp / "clean.ply");
    // Every occupied voxel kept: the cloud is every point of the used frames.
    cfg.no_visibility = true;
    cfg.min_frames = 1;
    RecordingProgress clean_rec;
    auto clean = build::run_with(cfg, clean_rec);
    ASSERT_TRUE(clean.has_value()) << clean.error().message;
    EXPECT_EQ(clean->frames, 30u);
    EXPECT_TRUE(matching(clean_rec.warnings(), take.clean.depth.string()).empty());

    cfg.depth = take.damaged;
    cfg.out = tmp / "damaged.ply";
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->frames, 24u);
    EXPECT_EQ(matching(rec.warnings(), take.damaged.string()),
              (std::vector<std::string>{
                  take.damaged.string() +
                  " is damaged: 6 of its 30 decoded frames left out of the build (1 frame the decoder reported "
                  "damaged (it filled in pixels it could not decode), 5 frames predicted from damaged or lost ones "
                  "before the next key frame)"}));
    const auto whole = cloud(tmp / "clean.ply");
    const auto part = cloud(tmp / "damaged.ply");
    ASSERT_FALSE(part.empty());
    EXPECT_LT(part.size(), whole.size());
    std::size_t foreign = 0;
    for (const auto& p : part) foreign += whole.count(p) == 0;
    EXPECT_EQ(foreign, 0u);
}

// Frames the decoder never delivers are counted with those it refused: a
// zeroed key frame loses its whole group of frames, two frames out of order
// lose one, and a video whose only key frame is gone has nothing usable.
TEST(BuildDamagedVideo, FramesTheDecoderNeverDeliversAreCounted) {
    TempDir tmp;
    const Capture clean = damaged_take(tmp.path()).clean;
    const fs::path zeroed = tmp / "zeroed.mp4", swapped = tmp / "swapped.mp4";
    ASSERT_TRUE(test_support::zero_first_packet(clean.depth, zeroed));
    ASSERT_TRUE(test_support::swap_frames(clean.depth, swapped, 3, 4));
    // One key frame for all 20 frames.
    TempDir tmp2;
    CaptureSpec one_key;
    one_key.frames = 20;
    const Capture single = testing_build::make_capture(tmp2.path(), one_key);
    const fs::path zeroed_only_key = tmp2 / "zeroed.mp4";
    ASSERT_TRUE(test_support::zero_first_packet(single.depth, zeroed_only_key));
    struct Case {
        const char* name;
        Capture cap;
        fs::path depth;
        std::optional<std::uint32_t> used;  // none: the build fails
        std::string warning;                // after the path
    };
    const std::vector<Case> cases = {
        {"key frame zeroed", clean, zeroed, 20,
         " is damaged: 10 of its 30 frames left out of the build (1 frame it could not decode at all, 9 frames the "
         "decoder never delivered)"},
        {"two frames swapped", clean, swapped, 29,
         " is damaged: 1 of its 30 frames left out of the build (1 frame the decoder never delivered)"},
        {"the only key frame zeroed", single, zeroed_only_key, std::nullopt,
         " is damaged: 20 of its 20 frames left out of the build (1 frame it could not decode at all, 19 frames the "
         "decoder never delivered)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProgress rec;
        auto cfg = config_for(c.cap, tmp / "c.ply");
        cfg.depth = c.depth;
        auto r = build::run_with(cfg, rec);
        EXPECT_EQ(matching(rec.warnings(), c.depth.string()), (std::vector<std::string>{c.depth.string() + c.warning}));
        if (!c.used) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, "no usable frames — every frame of the depth video is damaged");
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->frames, *c.used);
    }

    // validate-depth counts them the same way.
    const std::string err = validate_depth_warnings(clean.tracking, zeroed);
    EXPECT_NE(err.find("WARNING: " + zeroed.string() +
                             " is damaged: 10 of its 30 frames left out of the sampling (1 frame it could not decode "
                             "at all, 9 frames the decoder never delivered)\n"),
              std::string::npos)
        << err;
}

// Cut at half its size, the depth video ends early: the build uses what is
// there and says how much that was.
TEST(BuildDamagedVideo, VideoThatEndsEarlyIsSaid) {
    TempDir tmp;
    const Capture cap = damaged_take(tmp.path()).clean;
    const fs::path mkv = tmp / "whole.mkv";
    testing_build::must_run("ffmpeg -loglevel error -y -i " + quote(cap.depth) + " -map 0:v -c copy " + quote(mkv));
    const fs::path cut = tmp / "cut.mkv";
    testing_build::must_run("head -c " + std::to_string(fs::file_size(mkv) / 2) + " " + quote(mkv) + " > " +
                            quote(cut));
    for (const fs::path& depth : {mkv, cut}) {
        SCOPED_TRACE(depth.filename().string());
        RecordingProgress rec;
        auto cfg = config_for(cap, tmp / "c.ply");
        cfg.depth = depth;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const auto w = matching(rec.warnings(), depth.string() + " ends early: ");
        if (depth == mkv) {
            EXPECT_TRUE(w.empty());
            EXPECT_EQ(r->frames, 30u);
            continue;
        }
        ASSERT_EQ(w.size(), 1u);
        EXPECT_LT(r->frames, 25u);
        EXPECT_TRUE(starts_with(w[0], depth.string() + " ends early: its frames stop at ")) << w[0];
        const std::string tail = " s of the 1.20 s its container states; the build used " +
                                 std::to_string(r->frames) + " frames";
        EXPECT_EQ(w[0].substr(w[0].size() - std::min(w[0].size(), tail.size())), tail) << w[0];
    }
}

// validate-depth samples only undamaged frames and says what it left out.
TEST(ValidateDamagedVideo, DamagedFramesAreNeverSampled) {
    TempDir tmp;
    const DamagedTake take = damaged_take(tmp.path());
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(take.clean.tracking);
    ASSERT_TRUE(tracking.has_value()) << tracking.error().message();
    const auto clock = build::pair_clocks(tracking->samples(), std::nullopt);
    validate_depth::SampleReport report;
    auto frames = validate_depth::sample_frames(take.damaged, *tracking, clock, 30, 0.0, &report);
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    std::vector<std::int64_t> indices;
    for (const auto& f : *frames) indices.push_back(f.index);
    std::vector<std::int64_t> want;
    for (std::int64_t i = 0; i < 30; ++i)
        if (i < 14 || i >= 20) want.push_back(i);
    EXPECT_EQ(indices, want);
    EXPECT_EQ(report.decode.damaged, 1u);
    EXPECT_EQ(report.decode.after_damage, 5u);
    EXPECT_FALSE(report.early);

    // The command says so on standard error, whatever its verdict.
    const std::string err = validate_depth_warnings(take.clean.tracking, take.damaged);
    EXPECT_NE(err.find("WARNING: " + take.damaged.string() +
                             " is damaged: 6 of its 30 decoded frames left out of the sampling (1 frame the decoder "
                             "reported damaged"),
              std::string::npos)
        << err;
}

// A tracking file whose first records are missing: the frames before its
// first record by more than the gap bound (3.5 median intervals, 0.14 s at
// 25 fps) have no pose and are counted, in the build and in validate-depth's
// sampling; within the bound the first record's pose stands. The depth video
// carries a timecode, so the clocks pair by the time of day and not by
// pinning frame 0 to the first record.
TEST(BuildUnusedFrames, FramesBeforeTheTrackingStarts) {
    TempDir tmp;
    const fs::path take = tmp / "take";
    const std::string cmd = quote(std::string(TWK_TOOLS_DIR) + "/twk_synth") + " --out " + quote(take) +
                            " --frames 40 --no-mover --timecode 10:00:00:00 >" + quote(tmp / "synth.log") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> lines;
    {
        std::ifstream in(take / "tracking.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_GT(lines.size(), 20u);
    auto without_first = [&](std::size_t dropped) {
        const fs::path p = tmp / ("late" + std::to_string(dropped) + ".jsonl");
        std::ofstream out(p);
        out << lines[0] << "\n";
        for (std::size_t i = 1 + dropped; i < lines.size(); ++i) out << lines[i] << "\n";
        return p;
    };
    const std::string bound = "(more than 0.140 s before its first camera record, the bound that makes a gap; the "
                              "first record's pose would be a guess there)";
    struct Case {
        std::size_t dropped;  // first records removed
        std::uint32_t used;   // frames the build fuses
        std::uint64_t before; // frames before the tracking starts
    };
    // 3 records (0.12 s): within the bound. 4 (0.16 s): frame 0 lies beyond
    // it. 10 (0.40 s): frames 0 to 6 (0.40 - 6 x 0.04 = 0.16 s) do.
    for (const Case c : {Case{3, 40, 0}, Case{4, 39, 1}, Case{10, 33, 7}}) {
        SCOPED_TRACE(c.dropped);
        const fs::path tracking = without_first(c.dropped);
        build::Config cfg;
        cfg.tracking = tracking;
        cfg.depth = take / "depth.mp4";
        cfg.out = tmp / "c.ply";
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->frames, c.used);
        const auto w = matching(rec.warnings(), std::to_string(c.before) + " of 40 video frames not used");
        if (c.before == 0) {
            EXPECT_TRUE(w.empty()) << w[0];
        } else {
            EXPECT_EQ(w, (std::vector<std::string>{fmt::format("{} of 40 video frames not used: {} before the "
                                                               "tracking starts {}",
                                                               c.before, c.before, bound)}));
        }

        // validate-depth never samples those frames, and says how many
        // candidates it left out.
        auto parsed = corvane_tracking::CorvaneTrackingJsonl::open(tracking);
        ASSERT_TRUE(parsed.has_value());
        const auto clock = build::pair_clocks(parsed->samples(), 36'000.0);
        validate_depth::SampleReport report;
        auto frames = validate_depth::sample_frames(cfg.depth, *parsed, clock, 40, 0.0, &report);
        ASSERT_TRUE(frames.has_value());
        EXPECT_EQ(report.before_tracking, c.before);
        EXPECT_EQ(frames->size(), c.used);
        for (const auto& f : *frames) EXPECT_GE(f.index, static_cast<std::int64_t>(c.before));
        if (c.dropped == 4) continue;  // the report's words: once each way is enough
        validate_depth::Config vcfg;
        vcfg.tracking = tracking;
        vcfg.depth = cfg.depth;
        vcfg.frames = 8;  // every frame a candidate; the first 8 with a pose sampled
        vcfg.min_baseline = 0.0;
        std::ostringstream out, err;
        (void)validate_depth::run(vcfg, out, err);
        const std::string said = fmt::format("WARNING: {} candidate frames not sampled: {} before the tracking starts "
                                             "{}\n",
                                             c.before, c.before, bound);
        EXPECT_EQ(err.str().find(said) != std::string::npos, c.before != 0) << err.str();
    }
}

}  // namespace
