// The build on generated captures whose mover stands still for a while and
// then leaves: whatever stood there goes, in rooms and with movers of
// several sizes, lossless and lossy depth, with and without noise; a mover
// that stays to the end stays. The larger family, at full size, is
// bench/mover_family.sh; these are small captures of the same kinds.
#include "bench/mover_count.hpp"
#include "pipeline/build.hpp"
#include "pipeline/build/fixture.hpp"
#include "pipeline/build/recording_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_build::quote;
using testing_build::RecordingProgress;
using testing_build::TempDir;

constexpr std::uint32_t kWidth = 160, kHeight = 120;

struct Case {
    const char* name;
    std::string options;  // for twk_synth, besides the size
    // Most points the cloud may keep where the mover last stood (within
    // 5 cm of its box, above the floor and off the static surfaces); the
    // target of 2,000 at 256 x 192 scaled to the pixels of these captures.
    std::uint64_t most_left;
    // Fewest points a mover that stays keeps there.
    std::uint64_t least_left = 0;
};

constexpr std::uint64_t kMostLeft = 2000ull * kWidth * kHeight / (256 * 192);

const Case kCases[] = {
    {"room 6 x 3 x 5", "--frames 120 --room 6,3,5 --noise 0.003", kMostLeft},
    {"room 7 x 3 x 6, leaves at 45%", "--frames 120 --room 7,3,6 --mover-leave 0.45", kMostLeft},
    {"large mover, leaves at 70%", "--frames 120 --mover-size 0.8,1.8,0.6 --mover-leave 0.7", kMostLeft},
    {"lossy, leaves at 60%", "--frames 120 --crf 28 --room 5,3,6 --mover-leave 0.6", kMostLeft},
    {"noisy, leaves at 65%", "--frames 120 --noise 0.01 --room 6,2.5,5 --mover-leave 0.65", kMostLeft},
    {"wide mover in a large room: what lies behind it is past the window",
     "--frames 100 --mover-size 1.0,1.2,1.0 --mover-leave 0.5 --room 8,3.5,7", kMostLeft},
    {"leaves at 80%: the top of its side is seen again only by the last frames, and only three",
     "--frames 150 --room 6,3,5 --mover-leave 0.8", kMostLeft},
    {"lossy, large room, leaves at 80%: behind its place the walls lie past the full scale (no depth)",
     "--frames 240 --crf 32 --room 8,3,8 --mover-leave 0.8", kMostLeft},
    {"large room, leaves at 80% of a short take: only the last two frames see far past the top of its place",
     "--frames 150 --room 8,3,8 --mover-leave 0.8", kMostLeft},
    {"stays to the end", "--frames 120 --room 6,3,5 --mover-leave 1", UINT64_MAX, 5000},
};

TEST(BuildMovers, WhatStoodStillAndThenLeftIsGoneAndWhatStaysIsKept) {
    TempDir tmp;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const fs::path take = tmp / ("take" + std::to_string(i));
        const std::string cmd = quote(std::string(TWK_TOOLS_DIR) + "/twk_synth") + " --out " + quote(take) +
                                " --size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " " +
                                c.options + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        build::Config cfg;
        cfg.tracking = take / "tracking.jsonl";
        cfg.depth = take / "depth.mp4";
        cfg.out = take / "cloud.ply";
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const auto cloud = mover_count::read_cloud(cfg.out);
        ASSERT_TRUE(cloud.has_value());
        const mover_count::Truth truth = mover_count::read_truth(take);
        const mover_count::Counts n = mover_count::count(truth, *cloud);
        EXPECT_LE(n.near, c.most_left) << n.left << " inside the box";
        EXPECT_GE(n.near, c.least_left);
        // The static room stays as close to its surfaces as ever.
        EXPECT_LT(n.p50, 0.012) << n.p50;
        // The verdict says how many voxels went this way.
        const auto m = rec.messages();
        const auto verdict = std::find_if(m.begin(), m.end(), [](const std::string& s) {
            return s.rfind("N1 \nverdict: ", 0) == 0;
        });
        ASSERT_NE(verdict, m.end());
        EXPECT_NE(verdict->find("\n         seen through since their last hit "), std::string::npos) << *verdict;
        fs::remove(cfg.out);
    }
}

}  // namespace
