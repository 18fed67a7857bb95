// The build and the alignment spread their work over threads; whatever the
// number of threads, and whether the depth codes are kept in memory or
// decoded again for every pass, they must give the same bytes and the same
// report. Runs under ThreadSanitizer too (this folder is labelled threaded).
#include "core/align4dof.hpp"
#include "core/placement.hpp"
#include "core/scan_extent.hpp"
#include "core/workers.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/align.hpp"
#include "pipeline/build.hpp"
#include "pipeline/build/fixture.hpp"
#include "support/process.hpp"
#include "pipeline/build/recording_progress.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using testing_build::quote;
using testing_build::RecordingProgress;
using testing_build::TempDir;

using test_support::slurp;

// Sets the hidden thread and memory settings for one run and restores the
// environment afterwards.
class Environment {
public:
    Environment(const char* threads, const char* budget) {
        set("TWK_THREADS", threads);
        set("TWK_DECODE_BUDGET", budget);
    }
    ~Environment() {
        ::unsetenv("TWK_THREADS");
        ::unsetenv("TWK_DECODE_BUDGET");
    }

private:
    static void set(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

// Durations are the only thing allowed to differ between two runs.
std::string without_times(const std::string& s) {
    static const std::regex seconds(R"(\d+\.\ds)");
    return std::regex_replace(s, seconds, "#s");
}

struct Outcome {
    std::string ply;
    std::string xyz;
    std::vector<std::string> messages;  // notes and warnings, times blanked
    std::vector<std::string> progress;  // phases and ticks in order
    std::uint64_t written = 0;
};

// A take big enough that every worker has frames to work on (the pipeline
// holds a few more frames than there are threads), yet small enough for
// ThreadSanitizer: 40 frames of 160 x 120 with a colour video, a mover and a
// timecode.
class Threads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        const std::string cmd = quote(std::string(TWK_TOOLS_DIR) + "/twk_synth") + " --out " + quote(take()) +
                                " --size 160x120 --frames 40 --timecode 11:00:00:00 --colour --obj --obj-yaw 30 "
                                "--obj-offset 0.4,0,-0.3 >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() { delete tmp_; }
    static fs::path take() { return *tmp_ / "take"; }

    static Outcome build_with(const build::Config& base, const char* threads, const char* budget,
                              const std::string& name) {
        Environment env(threads, budget);
        build::Config c = base;
        c.tracking = take() / "tracking.jsonl";
        c.depth = take() / "depth.mp4";
        c.out = *tmp_ / (name + ".ply");
        if (c.out_xyz) c.out_xyz = *tmp_ / (name + ".xyz");
        RecordingProgress rec;
        auto r = build::run_with(c, rec);
        Outcome o;
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        if (r) o.written = r->written;
        o.ply = slurp(c.out);
        if (c.out_xyz) o.xyz = slurp(*c.out_xyz);
        for (const auto& m : rec.messages()) o.messages.push_back(without_times(m));
        for (const auto& e : rec.events) {
            using K = testing_build::Event;
            if (e.kind == K::Tick) o.progress.push_back(std::to_string(e.done) + "/" + std::to_string(e.total));
            if (e.kind == K::PhaseStart) o.progress.push_back("start " + e.text);
            if (e.kind == K::PhaseDone) o.progress.push_back("done " + e.text);
        }
        return o;
    }

    static TempDir* tmp_;
};

TempDir* Threads::tmp_ = nullptr;

TEST_F(Threads, BuildGivesTheSameBytesOnOneThreadAndOnMany) {
    struct Case {
        const char* name;
        build::ColorBy colour;
        xyz_writer::XyzFormat xyz;
        std::optional<double> downsample;
        std::uint64_t stride;
        bool no_visibility;
        bool z_up;
    };
    const Case cases[] = {
        {"rgb", build::ColorBy::Rgb, xyz_writer::XyzFormat::XyzRgbInt, 0.03, 1, false, true},
        {"height", build::ColorBy::Height, xyz_writer::XyzFormat::XyzRgbFloat, 0.05, 3, false, false},
        {"frame", build::ColorBy::Frame, xyz_writer::XyzFormat::Positions, std::nullopt, 2, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        build::Config c;
        c.video = take() / "colour.mp4";
        c.color_by = k.colour;
        c.out_xyz = fs::path("x");
        c.xyz_format = k.xyz;
        c.downsample = k.downsample;
        c.stride = k.stride;
        c.no_visibility = k.no_visibility;
        c.z_up = k.z_up;
        c.visibility_frames = 15;  // every third frame: pass 2 skips some
        // The same output names each time, since the report names them.
        const Outcome one = build_with(c, "1", nullptr, k.name);
        const Outcome many = build_with(c, "8", nullptr, k.name);
        std::vector<const Outcome*> others{&many};
        // Once with every pass decoding the video itself instead of
        // replaying the codes kept in memory.
        std::optional<Outcome> decoded;
        if (&k == &cases[0]) {
            decoded = build_with(c, "8", "0", k.name);
            others.push_back(&*decoded);
        }
        ASSERT_GT(one.written, 100u);
        EXPECT_EQ(one.ply.size(), ply_writer::kHeaderSize + ply_writer::kVertexSize * one.written);
        for (const Outcome* o : others) {
            EXPECT_EQ(o->written, one.written);
            EXPECT_TRUE(o->ply == one.ply) << "PLY bytes differ";
            EXPECT_TRUE(o->xyz == one.xyz) << "XYZ bytes differ";
            EXPECT_EQ(o->messages, one.messages);
            EXPECT_EQ(o->progress, one.progress);
        }
    }
}

TEST_F(Threads, CoarseSearchAndAlignmentAreTheSameOnOneThreadAndOnMany) {
    // A cloud of the take, aligned to the yawed and shifted scan.
    build::Config c;
    c.no_visibility = true;
    c.downsample = 0.05;
    build_with(c, nullptr, nullptr, "cloud");
    align::Config a;
    a.scan = take() / "scan.obj";
    a.cloud = *tmp_ / "cloud.ply";
    a.scan_samples = 8000;
    a.search_range = 1.6;
    a.candidates = 4;
    // The refinements report their iterations from every thread; the
    // display hears them one at a time and in rising order.
    struct Ticks final : progress::Progress {
        void phase_start(std::uint8_t, std::uint8_t, std::string_view) override {}
        void tick(std::uint64_t done, std::uint64_t) override {
            EXPECT_GT(done, last);
            last = done;
        }
        void phase_done(std::uint8_t, std::uint8_t, std::string_view, double) override {}
        void note(std::uint8_t, std::string_view) override {}
        void warn(std::string_view) override {}
        std::uint64_t last = 0;
    };
    auto run = [&](const char* threads) {
        Environment env(threads, nullptr);
        std::ostringstream out, err;
        Ticks ticks;
        auto r = align::run(a, out, err, ticks);
        EXPECT_TRUE(r.has_value());
        // Every refinement counts its 60 iterations, however many ran.
        EXPECT_GT(ticks.last, 0u);
        EXPECT_EQ(ticks.last % 60u, 0u);
        return std::pair{without_times(out.str()), r ? r->to_json() : std::string()};
    };
    const auto one = run("1");
    const auto many = run("8");
    EXPECT_EQ(many.first, one.first);
    EXPECT_EQ(many.second, one.second);
    // Several candidates, so that several refinements ran side by side.
    EXPECT_NE(one.first.find("\n   1: yaw"), std::string::npos) << one.first;

    // The coarse search alone, on a target whose flat floor makes many poses
    // tie: the tie order must not depend on the threads either.
    std::vector<align4dof::Vec3> floor, source;
    for (int i = 0; i < 40; ++i)
        for (int k = 0; k < 40; ++k) floor.push_back({i * 0.1 - 2.0, 0.0, k * 0.1 - 2.0});
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 10; ++k) source.push_back({i * 0.1, 1.0, k * 0.1});
    align4dof::CoarseParams p;
    p.search_radius = 1.0;
    p.keep = 6;
    auto coarse = [&](const char* threads) {
        Environment env(threads, nullptr);
        auto r = align4dof::coarse_align(source, floor, p);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::vector<align4dof::CoarseCandidate>{};
    };
    // The placement search likewise, over several heights: every yaw's
    // best, ties included, whatever the threads.
    auto placed = [&](const char* threads) {
        Environment env(threads, nullptr);
        placement::SearchParams sp;
        sp.search_radius = 1.0;
        sp.vertical_steps = 1;
        auto s = placement::Search::build(floor, sp);
        EXPECT_TRUE(s.has_value());
        workers::Pool pool;
        return s ? s->best_per_yaw(source, std::vector<double>{-1.0, -0.5}, pool) : std::vector<placement::Placement>{};
    };
    const auto p1 = placed("1");
    const auto p8 = placed("8");
    ASSERT_EQ(p1.size(), p8.size());
    ASSERT_FALSE(p1.empty());
    for (std::size_t i = 0; i < p1.size(); ++i) {
        EXPECT_EQ(std::memcmp(&p1[i], &p8[i], sizeof p1[i]), 0) << "yaw " << i;
    }
    for (const std::uint64_t offsets : {1, 3}) {
        // Several height offsets: each searched on all threads in turn.
        p.height_offsets = offsets;
        const auto c1 = coarse("1");
        const auto c8 = coarse("8");
        ASSERT_EQ(c1.size(), c8.size());
        ASSERT_FALSE(c1.empty());
        for (std::size_t i = 0; i < c1.size(); ++i) {
            EXPECT_EQ(std::memcmp(&c1[i], &c8[i], sizeof c1[i]), 0) << "candidate " << i;
        }
    }
}

// The judgement's figures over many blocks of points: the same on one
// thread and on many, with the blocks counted side by side.
TEST(JudgementThreads, OutsideLevelAreaSpreadAndNearMissesAreTheSameOnOneThreadAndOnMany) {
    std::vector<bvh::OrientedPoint> scan;
    std::vector<align4dof::Vec3> scan_points;
    for (int i = 0; i <= 60; ++i)
        for (int k = 0; k <= 50; ++k)
            for (double y : {0.0, 2.8}) {
                scan.push_back({{i * 0.1 - 3.0, y, k * 0.1 - 2.5}, {0, y == 0.0 ? 1.0 : -1.0, 0}});
                scan_points.push_back(scan.back().point);
            }
    const icp::NearestIndex index(scan);
    const auto extent = scan_extent::of(scan_points);
    // 100,000 points: a floor, a sheet below the ceiling and one past a wall;
    // then 20,000 of a sheet 10-15 cm above the floor, just off the scan.
    std::vector<align4dof::Vec3> cloud;
    for (int n = 0; n < 100000; ++n) {
        const double u = (n % 317) / 317.0, v = (n % 293) / 293.0;
        switch (n % 3) {
            case 0: cloud.push_back({-2.5 + 5 * u, 0.0, -2 + 4 * v}); break;
            case 1: cloud.push_back({-1 + 2 * u, 2.3, -1 + 2 * v}); break;
            default: cloud.push_back({3.5, 0.2 + 2 * u, -1 + 2 * v}); break;
        }
    }
    for (int n = 0; n < 20000; ++n)
        cloud.push_back({-2 + 4 * ((n % 211) / 211.0), 0.1 + 0.05 * ((n % 7) / 7.0), -2 + 4 * ((n % 199) / 199.0)});
    const icp::Pose4Dof pose{0.01, 0.02, 0.0, -0.03};
    auto figures = [&](unsigned threads) {
        workers::Pool pool(threads);
        const auto near = align::near_misses(cloud, index, scan, pose, pool, 0.06);
        return std::tuple{align::beyond_share(cloud, extent, pose, pool),
                          align::off_scan_level_area(cloud, index, pose, pool),
                          align::surface_near_miss(cloud, index, scan, pose, pool),
                          align::depth_spread(cloud, pool),
                          near.share,
                          near.largest,
                          near.wide};
    };
    const auto one = figures(1);
    EXPECT_GT(std::get<0>(one), 0.25);
    EXPECT_GT(std::get<1>(one), 2.0);
    // The sheet's points, less those whose surface across the floor's normal
    // takes in the floor beneath.
    EXPECT_GT(std::get<2>(one), 0.1);
    EXPECT_GE(std::get<4>(one), std::get<6>(one));
    for (unsigned threads : {2u, 8u}) EXPECT_EQ(figures(threads), one) << threads << " threads";
}

}  // namespace
