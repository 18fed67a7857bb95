// Option values at the edge of what a step can use: the build says what it
// did with them, and blames the right cause when nothing comes of them.
#include "core/fmt.hpp"
#include "fixture.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "recording_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::RecordingProgress;
using testing_build::TempDir;

std::vector<std::string> containing(const std::vector<std::string>& all, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& s : all)
        if (s.find(part) != std::string::npos) out.push_back(s);
    return out;
}

class ExtremeOptions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        CaptureSpec shape;
        shape.frames = 12;
        cap_ = new Capture(testing_build::make_capture(tmp_->path(), shape));
    }
    static void TearDownTestSuite() {
        delete cap_;
        delete tmp_;
    }
    static TempDir* tmp_;
    static Capture* cap_;
};

TempDir* ExtremeOptions::tmp_ = nullptr;
Capture* ExtremeOptions::cap_ = nullptr;

// A run that writes no point says why, and still ends well with an empty
// cloud: a stride beyond the points in static voxels, or downsampling cells
// so small that the wall 2 m away lies beyond the 2^20 cells the key
// reaches (0.105 m at 1e-7), whose points are counted.
TEST_F(ExtremeOptions, ARunThatWritesNoPointSaysWhy) {
    struct Case {
        const char* name;
        std::uint64_t stride;
        std::optional<double> downsample;
        std::vector<std::string> said;  // parts of warnings, each in one warning
    };
    const std::vector<Case> cases = {
        {"stride beyond the points", 1'000'000'000'000'000'000ULL, std::nullopt,
         {"no point was written: --stride 1000000000000000000 is larger than the "}},
        {"cells out of the key's reach", 1, 1e-7,
         {" points in static voxels were not written: they lie more than 0.1048576 m (2^20 cells of --downsample "
          "0.0000001) from the origin on some axis, where a cell has no key; a larger --downsample reaches further",
          "no point was written: no point in a static voxel has a downsampling cell; "}},
        {"both", 2, 1e-7, {" points in static voxels were not written: they lie more than 0.1048576 m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = testing_build::config_for(*cap_, tmp_->path() / "c.ply");
        cfg.stride = c.stride;
        cfg.downsample = c.downsample;
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->written, 0u);
        const auto w = rec.warnings();
        for (const auto& part : c.said) EXPECT_EQ(containing(w, part).size(), 1u) << part;
        if (c.downsample) {
            // The count is that of the static points the stride kept.
            const auto counted = containing(w, " points in static voxels were not written");
            ASSERT_EQ(counted.size(), 1u);
            const std::uint64_t n = std::stoull(counted[0]);
            EXPECT_GT(n, 0u);
        }
        auto pts = ply_writer::read_ply(cfg.out);
        ASSERT_TRUE(pts.has_value());
        EXPECT_TRUE(pts->empty());
    }
    // A run that writes points says none of it.
    auto cfg = testing_build::config_for(*cap_, tmp_->path() / "c.ply");
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_GT(r->written, 0u);
    EXPECT_TRUE(containing(rec.warnings(), "no point was written").empty());
}

// A voxel so small that no point lies within the grid's reach is blamed
// for it, not the depth; its tiny value still fits the PLY header.
TEST_F(ExtremeOptions, AVoxelTooSmallForAnyPointIsBlamed) {
    auto cfg = testing_build::config_for(*cap_, tmp_->path() / "v.ply");
    cfg.voxel = 1e-300;
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("no point could be given a voxel: all ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(" points lie more than 1.048576e-294 m (2^20 voxels of --voxel 1e-300) from "
                                     "the origin on some axis"),
              std::string::npos)
        << r.error().message;
    EXPECT_EQ(containing(rec.warnings(), "points fell outside the addressable voxel range").size(), 1u);
}

// Numbers whose plain form runs to hundreds of digits are written in the
// header's comments in their shortest exact form, so that they fit.
TEST(PlyComments, ExtremeNumbersStayShort) {
    build::Config c;
    c.tracking = "t.jsonl";
    c.depth = "d.mp4";
    c.voxel = 1e-300;
    c.ratio_min = 5e-324;
    c.min_depth = 1e-310;
    c.max_depth = 1e6;
    c.range_m = 1e6;
    const auto comments = build::ply_comments(c, build::tolerances(c), build::RunFacts{});
    EXPECT_EQ(comments[2].rfind("voxel=1e-300 min_frames=0 ratio_min=5e-324 k_min=5 ", 0), 0u) << comments[2];
    EXPECT_EQ(comments[3], "depth_window=1e-310..1000000 range_m=1000000 video_range=true");
    for (const auto& s : comments) EXPECT_LT(s.size(), 120u) << s;
    // Everyday values keep their plain form.
    build::Config d;
    d.tracking = "t.jsonl";
    d.depth = "d.mp4";
    const auto plain = build::ply_comments(d, build::tolerances(d), build::RunFacts{});
    EXPECT_EQ(plain[3], "depth_window=0.3..4 range_m=5 video_range=true");
}

}  // namespace
