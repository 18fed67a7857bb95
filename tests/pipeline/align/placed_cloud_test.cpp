// The judgement's shared placement: every pass that reads the scan sample
// nearest a placed point must get what asking the index gives, so the
// measures of a placement come out the same either way.
#include "pipeline/align_judge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/workers.hpp"
#include "room_maker.hpp"

namespace {
namespace placed_cloud {

using Vec3 = std::array<double, 3>;

// Targets on a 10 cm lattice and queries on a 5 cm one make many targets
// exactly as far from a query; the order the index visits them in, which
// its cell edge sets, then picks the answer, and differs between reaches.
TEST(PlacedCloud, AnswersAsTheIndexAtEveryReachTiesIncluded) {
    std::mt19937_64 g(7);
    std::uniform_int_distribution<int> lattice(-12, 12);
    std::uniform_real_distribution<double> u(-1.2, 1.2);
    std::vector<bvh::OrientedPoint> samples;
    for (int i = 0; i < 2500; ++i)
        samples.push_back({{lattice(g) * 0.1, lattice(g) * 0.1, lattice(g) * 0.1}, {0, 1, 0}});
    const icp::NearestIndex index(samples);
    std::vector<Vec3> cloud;
    for (int i = 0; i < 4000; ++i)
        cloud.push_back(i % 2 ? Vec3{u(g), u(g), u(g)} : Vec3{lattice(g) * 0.05, lattice(g) * 0.05, lattice(g) * 0.05});
    cloud.push_back({std::nan(""), 0, 0});
    workers::Pool pool(2);
    // The identity keeps the lattice exact; the turned pose is the general case.
    for (const icp::Pose4Dof pose : {icp::Pose4Dof{}, icp::Pose4Dof{0.3, 0.05, -0.02, 0.11}}) {
        const align::PlacedCloud placed(cloud, index, pose, pool);
        ASSERT_EQ(placed.size(), cloud.size());
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            const Vec3 q = pose.apply(cloud[i]);
            if (std::isfinite(q[0])) {
                ASSERT_EQ(placed.point(i), q);
            }
            for (const double reach : {0.05, 0.1, 0.2, align::kOffDistance, 0.4}) {
                const auto want = index.nearest(q, reach, reach);
                const auto got = placed.nearest(i, reach);
                ASSERT_EQ(got.has_value(), want.has_value()) << i << " " << reach;
                if (want) {
                    ASSERT_EQ(got->first, want->first) << i << " " << reach;
                    ASSERT_EQ(got->second, want->second) << i << " " << reach;
                }
            }
        }
    }
}

// The placement's measures, read from the shared placement and asked of the
// index point by point, on a furnished room placed a little off, so that
// there are near misses, points off the scan and free directions to count.
TEST(PlacedCloud, MeasuresAsAskingPointByPoint) {
    std::mt19937_64 rng(3);
    room_maker::Room room = room_maker::draw_room(rng, 5, 8, 4, 6);
    const auto tris = room_maker::surfaces(room);
    const auto samples = bvh::sample_surface_oriented(tris, 60000, 11);
    const icp::NearestIndex index(samples);
    std::vector<Vec3> targets;
    for (const auto& s : samples) targets.push_back(s.point);
    const scan_extent::Extent extent = scan_extent::of(targets);
    // The cloud: the room's surfaces with a cabinet the scan lacks, and a
    // stretch of floor outside the room.
    auto seen = tris;
    room_maker::box(seen, {{-0.5, 0, -0.5}, {0.4, 1.2, 0.1}});
    room_maker::level(seen, room.w / 2 + 0.5, room.w / 2 + 2.5, -1, 1, 0);
    std::vector<Vec3> cloud;
    for (const auto& s : bvh::sample_surface_oriented(seen, 40000, 12)) cloud.push_back(s.point);
    workers::Pool pool(2);
    const auto areas = align::surface_areas(samples);
    for (const icp::Pose4Dof pose : {icp::Pose4Dof{}, icp::Pose4Dof{0.02, 0.07, 0.0, -0.04}}) {
        const align::PlacedCloud placed(cloud, index, pose, pool);
        for (const double band : {align::kExplainedDistance, 0.08}) {
            EXPECT_EQ(align::explained_within(placed, samples, pool, band),
                      align::explained_within(cloud, index, samples, pose, pool, band));
            const auto a = align::near_misses(placed, samples, pool, band);
            const auto b = align::near_misses(cloud, index, samples, pose, pool, band);
            EXPECT_EQ(a.share, b.share);
            EXPECT_EQ(a.largest, b.largest);
            EXPECT_EQ(a.wide, b.wide);
        }
        EXPECT_EQ(align::off_scan_level_area(placed, pool), align::off_scan_level_area(cloud, index, pose, pool));
        EXPECT_GT(align::off_scan_level_area(placed, pool), 0.0);
        EXPECT_EQ(align::level_area_past_floor_or_ceiling(placed, extent, pool),
                  align::level_area_past_floor_or_ceiling(cloud, index, extent, pose, pool));
        const auto open_a = align::open_surfaces(placed, extent, pool);
        const auto open_b = align::open_surfaces(cloud, index, extent, pose, pool);
        EXPECT_EQ(open_a.largest, open_b.largest);
        EXPECT_EQ(open_a.total, open_b.total);
        EXPECT_GT(open_a.total, 0.0);
        const auto fa = align::fixing(cloud, placed, samples, pose, pool, &areas);
        const auto fb = align::fixing(cloud, index, samples, pose, pool, &areas);
        EXPECT_EQ(fa.points, fb.points);
        EXPECT_EQ(fa.shares, fb.shares);
        const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
        EXPECT_TRUE(same(fa.room_least, fb.room_least));
        EXPECT_TRUE(same(fa.room_slide, fb.room_slide));
        EXPECT_EQ(fa.held_by_contents.size(), fb.held_by_contents.size());
        EXPECT_EQ(fa.free.size(), fb.free.size());
        EXPECT_GT(fa.points, 0u);
    }
}

}  // namespace placed_cloud
}  // namespace
