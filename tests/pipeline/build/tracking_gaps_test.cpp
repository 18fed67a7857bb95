// Frames whose pose would be blended across a gap in the tracking are left
// out of the build and of validate-depth's sampling, and counted with the
// gap's place and length.
#include "fixture.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "pipeline/validate_depth.hpp"
#include "recording_progress.hpp"
#include "tools/twk_synth/scene.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_build::quote;
using testing_build::RecordingProgress;
using testing_build::TempDir;

// 60 frames of the orbiting camera at 25 fps, with a sample a frame (and one
// past the last), in an empty room: every point of a frame with its true
// pose lies on a static surface.
class TrackingGapTake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        const std::string cmd = quote(std::string(TWK_TOOLS_DIR) + "/twk_synth") + " --out " + quote(take()) +
                                " --frames 60 --no-mover >" + quote(*tmp_ / "synth.log") + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(take() / "tracking.jsonl");
        for (std::string line; std::getline(in, line);) lines_.push_back(line);
        ASSERT_EQ(lines_.size(), 62u);  // the meta line and 61 samples
    }
    static void TearDownTestSuite() {
        delete tmp_;
        lines_.clear();
    }
    static fs::path take() { return *tmp_ / "take"; }

    // The tracking file with the samples of [drop_from, drop_to) removed and
    // `shift` seconds added to every sample from `shift_from` on.
    static fs::path edited(const std::string& name, int drop_from, int drop_to, int shift_from = -1,
                           double shift = 0) {
        const fs::path p = *tmp_ / name;
        std::ofstream out(p);
        out << lines_[0] << "\n";
        for (int i = 0; i + 1 < static_cast<int>(lines_.size()); ++i) {
            if (i >= drop_from && i < drop_to) continue;
            std::string line = lines_[static_cast<std::size_t>(i) + 1];
            if (shift_from >= 0 && i >= shift_from) {
                const std::string key = "\"tstamp\":";
                const std::size_t at = line.find(key) + key.size();
                const std::size_t end = line.find(',', at);
                const long long t = std::stoll(line.substr(at, end - at)) + std::llround(shift * 1e7);
                line.replace(at, end - at, std::to_string(t));
            }
            out << line << "\n";
        }
        return p;
    }

    static TempDir* tmp_;
    static std::vector<std::string> lines_;
};

TempDir* TrackingGapTake::tmp_ = nullptr;
std::vector<std::string> TrackingGapTake::lines_;

std::vector<std::string> unused_warnings(const RecordingProgress& rec) {
    std::vector<std::string> out;
    for (const auto& w : rec.warnings())
        if (w.find("video frames not used") != std::string::npos) out.push_back(w);
    return out;
}

// Points of the written cloud farther than 5 cm from every static surface.
std::size_t stray_points(const fs::path& ply, std::size_t& total) {
    const synth::Scene scene = synth::Scene::standard(false);
    auto pts = ply_writer::read_ply(ply);
    EXPECT_TRUE(pts.has_value());
    if (!pts) return 0;
    total = pts->size();
    std::size_t stray = 0;
    for (const auto& p : *pts) {
        // Written +Z-up: (x, y, z) of the room became (x, -z, y).
        if (scene.distance_to_static({p.x, p.z, -p.y}) > 0.05) ++stray;
    }
    return stray;
}

// A second's hole in the tracking while the camera orbits, and the samples
// after the 31st moved 5 s later: the frames inside the hole are left out
// and counted with the gap, and the cloud holds no point off the room's
// surfaces (fused with blended poses, the frames inside put points far off
// them). Two samples missing in a row are still bridged.
TEST_F(TrackingGapTake, FramesInsideAGapAreLeftOutAndCounted) {
    struct Case {
        const char* name;
        fs::path tracking;
        std::uint32_t used;
        std::vector<std::string> warnings;
        bool exact;  // every used frame has a pose of its own
    };
    const std::string bound = "; a gap is a stretch of more than 0.140 s, 3.5 times the median sample interval of "
                              "0.040 s)";
    const std::vector<Case> cases = {
        {"whole", take() / "tracking.jsonl", 60, {}, true},
        {"two samples missing", edited("two.jsonl", 20, 22), 60, {}, false},
        {"25 samples missing", edited("hole.jsonl", 20, 45), 35,
         {"25 of 60 video frames not used: 25 inside a gap in the tracking, where the pose would be a guess (1.040 s "
          "without a camera record after frmcnt 1019, 0.760 s into the tracking: 25 frames" +
          bound},
         true},
        {"samples after the 31st 5 s later", edited("shifted.jsonl", 0, 0, 31, 5.0), 31,
         {"29 of 60 video frames not used: 29 inside a gap in the tracking, where the pose would be a guess (5.040 s "
          "without a camera record after frmcnt 1030, 1.200 s into the tracking: 29 frames" +
          bound},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build::Config cfg;
        cfg.tracking = c.tracking;
        cfg.depth = take() / "depth.mp4";
        cfg.out = *tmp_ / "cloud.ply";
        // Every point of every used frame is written.
        cfg.no_visibility = true;
        cfg.min_frames = 1;
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->frames, c.used);
        EXPECT_EQ(unused_warnings(rec), c.warnings);
        std::size_t total = 0;
        const std::size_t stray = stray_points(cfg.out, total);
        EXPECT_GT(total, 10'000u);
        // Frames bridged across a missing sample or two have blended poses,
        // a few centimetres off on this fast orbit; the others have exact ones.
        if (c.exact) {
            EXPECT_EQ(stray, 0u) << "of " << total;
        }
    }
}

// Frames inside several gaps: each gap is listed with the frames it cost.
TEST_F(TrackingGapTake, EachGapIsListed) {
    // Samples 10..14 and 40..49 missing.
    const fs::path first = edited("first.jsonl", 10, 15);
    std::ifstream in(first);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) kept.push_back(line);
    const fs::path both = *tmp_ / "both.jsonl";
    {
        std::ofstream out(both);
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (i < 36 || i >= 46) out << kept[i] << "\n";  // line 36 is sample 40
    }
    build::Config cfg;
    cfg.tracking = both;
    cfg.depth = take() / "depth.mp4";
    cfg.out = *tmp_ / "both.ply";
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->frames, 45u);
    EXPECT_EQ(unused_warnings(rec),
              (std::vector<std::string>{
                  "15 of 60 video frames not used: 15 inside 2 gaps in the tracking, where the pose would be a guess "
                  "(0.240 s without a camera record after frmcnt 1009, 0.360 s into the tracking: 5 frames; 0.440 s "
                  "without a camera record after frmcnt 1039, 1.560 s into the tracking: 10 frames; a gap is a "
                  "stretch of more than 0.140 s, 3.5 times the median sample interval of 0.040 s)"}));
}

// Many gaps: the first five are listed, the rest summed.
TEST(GapReason, FirstFiveListedTheRestSummed) {
    corvane_tracking::TrackingGaps gaps;
    gaps.median_interval = 1.0 / 60;
    gaps.bound = 3.5 / 60;
    std::map<std::size_t, std::uint64_t> frames;
    for (std::size_t i = 0; i < 7; ++i) {
        corvane_tracking::TrackingGap g;
        g.frmcnt = 100 + 10 * static_cast<std::int64_t>(i);
        g.into = static_cast<double>(i);
        g.seconds = 0.25;
        gaps.gaps.push_back(g);
        frames[i] = i + 1;
    }
    std::string listed;
    for (int i = 0; i < 5; ++i)
        listed += "0.250 s without a camera record after frmcnt " + std::to_string(100 + 10 * i) + ", " +
                  std::to_string(i) + ".000 s into the tracking: " + std::to_string(i + 1) + " frames; ";
    const std::string bound = "a gap is a stretch of more than 0.058 s, 3.5 times the median sample interval of "
                              "0.017 s)";
    EXPECT_EQ(build::gap_reason(gaps, frames, 28),
              "28 inside 7 gaps in the tracking, where the pose would be a guess (" + listed +
                  "2 more gaps: 13 frames; " + bound);
    frames.erase(6);
    EXPECT_EQ(build::gap_reason(gaps, frames, 21),
              "21 inside 6 gaps in the tracking, where the pose would be a guess (" + listed + "1 more gap: 6 frames; " +
                  bound);
}

// validate-depth never samples a frame inside a gap, and says how many
// candidates it left out there.
TEST_F(TrackingGapTake, ValidateDepthSkipsFramesInsideAGap) {
    const fs::path hole = edited("vhole.jsonl", 20, 45);
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(hole);
    ASSERT_TRUE(tracking.has_value());
    const auto clock = build::pair_clocks(tracking->samples(), std::nullopt);
    validate_depth::SampleReport report;
    auto frames = validate_depth::sample_frames(take() / "depth.mp4", *tracking, clock, 60, 0.0, &report);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->size(), 35u);
    for (const auto& f : *frames) EXPECT_TRUE(f.index < 20 || f.index > 44) << f.index;
    EXPECT_EQ(report.in_gap, 25u);

    validate_depth::Config cfg;
    cfg.tracking = hole;
    cfg.depth = take() / "depth.mp4";
    cfg.frames = 30;
    cfg.min_baseline = 0.0;
    std::ostringstream out, err;
    (void)validate_depth::run(cfg, out, err);
    EXPECT_NE(err.str().find("WARNING: 25 candidate frames not sampled: 25 inside a gap in the tracking, where the "
                             "pose would be a guess (1.040 s without a camera record after frmcnt 1019, 0.760 s "
                             "into the tracking: 25 frames; a gap is a stretch of more than 0.140 s, 3.5 times the "
                             "median sample interval of 0.040 s)\n"),
              std::string::npos)
        << err.str();
}

}  // namespace
