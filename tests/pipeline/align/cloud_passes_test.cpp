// align reads a cloud file in two passes and keeps only its samples. The
// samples must be the cloud's points at the indices every sample names
// (the first of each stride), whether the file is read twice or held whole
// from a pipe; and a file that changes between the passes must be refused,
// never placed.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/ply_writer.hpp"
#include "room_maker.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Vec3 = std::array<double, 3>;

// `n` points along a helix, every 97th not finite and every 89th farther
// than any room reaches, the cloud's own index in its x so that a sample
// names the points it took.
std::vector<Vec3> helix(std::size_t n, double shift = 0) {
    std::vector<Vec3> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        if (i % 97 == 5) out.push_back({NAN, 0, 0});
        else if (i % 89 == 7) out.push_back({t + shift, 0, i % 2 ? -3e6 : 3e6});
        else out.push_back({t + shift, std::sin(t * 0.01), std::cos(t * 0.01)});
    }
    return out;
}

void write(const fs::path& path, const std::vector<Vec3>& pts, bool z_comment) {
    std::vector<std::string> comments{"made by a test"};
    if (z_comment) comments.push_back("up_axis=z");
    auto w = ply_writer::PlyWriter::create(path, comments);
    ASSERT_TRUE(w) << w.error().message();
    for (const auto& p : pts) ASSERT_TRUE(w->write_point(p, {1, 2, 3}));
    ASSERT_TRUE(std::move(*w).finish());
}

// The points align keeps, as used: those with every coordinate finite and
// within reach, turned back to +Y-up when stated +Z-up.
std::vector<Vec3> kept_points(const std::vector<Vec3>& pts, bool z_up) {
    std::vector<Vec3> kept;
    for (const auto& p : pts)
        if (std::fabs(p[0]) <= 1e6 && std::fabs(p[1]) <= 1e6 && std::fabs(p[2]) <= 1e6)
            kept.push_back(z_up ? Vec3{p[0], p[2], -p[1]} : p);
    return kept;
}

// What each sample must hold, worked out here from the points alone: of the
// kept points, indices 0, k, 2k, ... with k the least stride that keeps no
// more than `most`.
std::vector<Vec3> expected(const std::vector<Vec3>& pts, bool z_up, std::uint64_t most) {
    const std::vector<Vec3> kept = kept_points(pts, z_up);
    std::uint64_t k = 1;
    while ((kept.size() + k - 1) / k > most) ++k;
    std::vector<Vec3> out;
    for (std::size_t i = 0; i < kept.size(); i += k) out.push_back(kept[i]);
    return out;
}

// The points as the file holds them (in single precision), read whole.
std::vector<Vec3> as_stored(const fs::path& file) {
    std::vector<Vec3> out;
    const auto all = ply_writer::read_ply(file);
    EXPECT_TRUE(all);
    if (all)
        for (const auto& p : *all) out.push_back({p.x, p.y, p.z});
    return out;
}

void expect_samples(const align::CloudSample& c, const std::vector<Vec3>& pts, bool z_up) {
    EXPECT_EQ(c.read, pts.size());
    // The count and the bounds of the kept points, as used.
    const std::vector<Vec3> kept = kept_points(pts, z_up);
    EXPECT_EQ(c.kept, kept.size());
    for (int a = 0; a < 3; ++a) {
        double lo = INFINITY, hi = -INFINITY;
        for (const auto& p : kept) {
            lo = std::min(lo, p[a]);
            hi = std::max(hi, p[a]);
        }
        EXPECT_EQ(c.lo[a], lo) << "axis " << a;
        EXPECT_EQ(c.hi[a], hi) << "axis " << a;
    }
    const auto same = [](const std::vector<Vec3>& got, const std::vector<Vec3>& want) {
        if (got == want) return true;
        ADD_FAILURE() << got.size() << " points against " << want.size() << " expected"
                      << (got.empty() || want.empty() ? std::string()
                                                       : "; first x " + std::to_string(got[0][0]) + " against " +
                                                             std::to_string(want[0][0]) + ", second x " +
                                                             (got.size() > 1 && want.size() > 1
                                                                  ? std::to_string(got[1][0]) + " against " +
                                                                        std::to_string(want[1][0])
                                                                  : std::string("-")));
        return false;
    };
    same(c.search, expected(pts, z_up, align::kSearchParams.max_source_points));
    same(c.thinned, expected(pts, z_up, align::kIcpParams.max_source_points));
    same(c.judged, expected(pts, z_up, align::kJudgedPoints));
}

// From a file and through a pipe, with and without the up-axis comment,
// counts that strides divide and that they do not: each sample holds the
// first point of every stride.
TEST(AlignCloudPasses, SamplesTakeTheFirstPointOfEveryStride) {
    test_support::TempDir tmp("twk_align_cloud_passes");
    for (const std::size_t n : {std::size_t{1000}, std::size_t{60001}, std::size_t{450000}}) {
        for (const bool z : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (z ? " z-up" : " y-up"));
            const fs::path file = tmp.path() / "cloud.ply";
            write(file, helix(n), z);
            const auto pts = as_stored(file);
            const auto c = align::read_cloud(file);
            ASSERT_TRUE(c) << c.error().report();
            expect_samples(*c, pts, z);

            const fs::path fifo = tmp.path() / "cloud.fifo";
            fs::remove(fifo);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            const std::string bytes = test_support::slurp(file);
            std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
            const auto p = align::read_cloud(fifo);
            writer.join();
            ASSERT_TRUE(p) << p.error().report();
            expect_samples(*p, pts, z);
        }
    }
}

// The cloud file is changed between align's two passes, every way a user or
// another program might: renamed over or rewritten in place, by a cloud of
// the same or another count, with or without the up-axis comment. Each is
// refused naming the file, with no result written; a pass that sees the
// file unchanged places it.
TEST(AlignCloudPasses, ACloudChangedBetweenThePassesIsRefused) {
    test_support::TempDir tmp("twk_align_cloud_changed");
    const fs::path scan = tmp.path() / "scan.obj";
    room_maker::Room room;
    room.furniture.push_back(room_maker::against(room, 0, 0.5, 1.0, 0.6, 0.9));
    const auto tris = room_maker::surfaces(room);
    room_maker::write_scan(scan, tris, icp::Pose4Dof{});
    const auto points = bvh::sample_surface(tris, 20000, 4);

    struct Case {
        const char* name;
        bool rename;        // renamed over rather than rewritten in place
        std::size_t count;  // of the new cloud
        double moved;       // the new cloud moved along x, metres
        bool comment;       // the new cloud states +Z-up
    };
    const Case cases[] = {
        {"renamed over, same count, no up-axis comment", true, 20000, 0, false},
        {"renamed over, same count, moved 1.5 m", true, 20000, 1.5, true},
        {"renamed over, other count", true, 15000, 0, true},
        {"rewritten in place, same count, moved 1.5 m", false, 20000, 1.5, true},
        {"rewritten in place, same count, no up-axis comment", false, 20000, 0, false},
        {"rewritten in place, other count", false, 25000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cloud = tmp.path() / "cloud.ply", json = tmp.path() / "result.json";
        fs::remove(json);
        room_maker::write_cloud(cloud, points);
        std::vector<Vec3> other;
        for (std::size_t i = 0; i < c.count; ++i) {
            const auto& p = points[i % points.size()];
            other.push_back({p[0] + c.moved, p[1], p[2]});
        }
        // The file's times must be able to tell the rewrite: it comes well
        // after the file was written.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int calls = 0;
        align::set_between_passes_for_testing([&](const fs::path& path) {
            ++calls;
            EXPECT_EQ(path, cloud);
            const fs::path next = c.rename ? tmp.path() / "next.ply" : tmp.path() / "next_in_place.ply";
            std::vector<Vec3> z_up;
            for (const auto& p : other) z_up.push_back({p[0], -p[2], p[1]});
            if (c.comment) {
                room_maker::write_cloud(next, other);
            } else {
                // A +Y-up cloud, as other software saves it: no comment.
                auto w = ply_writer::PlyWriter::create(next, {"saved again"});
                ASSERT_TRUE(w);
                for (const auto& p : other) ASSERT_TRUE(w->write_point(p, {1, 2, 3}));
                ASSERT_TRUE(std::move(*w).finish());
            }
            if (c.rename) {
                fs::rename(next, cloud);
            } else {
                // The same file, its bytes replaced.
                const std::string bytes = test_support::slurp(next);
                std::ofstream f(cloud, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
                f << bytes;
                fs::remove(next);
            }
        });
        align::Config cfg;
        cfg.scan = scan;
        cfg.cloud = cloud;
        cfg.out_json = json;
        cfg.scan_samples = 20000;
        cfg.search_range = 2;
        std::ostringstream out, err;
        const auto r = align::run(cfg, out, err);
        align::set_between_passes_for_testing({});
        EXPECT_EQ(calls, 1);
        ASSERT_FALSE(r) << out.str();
        EXPECT_EQ(r.error().report(), "Error: " + cloud.string() + " changed while it was read\n");
        EXPECT_FALSE(fs::exists(json));
        EXPECT_EQ(out.str(), "");
    }

    // Touched by nothing between the passes, the same cloud is placed.
    const fs::path cloud = tmp.path() / "cloud.ply";
    room_maker::write_cloud(cloud, points);
    int calls = 0;
    align::set_between_passes_for_testing([&](const fs::path&) { ++calls; });
    const auto c = align::read_cloud(cloud);
    align::set_between_passes_for_testing({});
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(c) << c.error().report();
    EXPECT_EQ(c->read, points.size());
}

}  // namespace
