#include "core/align4dof.hpp"
#include "core/bvh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using align4dof::CoarseCandidate;
using align4dof::Vec3;

TEST(HeightGrid, MeansAndOrigin) {
    auto g = align4dof::HeightGrid::build({{0.1, 1, 0.1}, {0.3, 3, 0.2}, {1.1, 5, -0.5}, {NAN, 0, 0}}, 0.4);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->min_ix, 0);
    EXPECT_EQ(g->min_iz, -2);
    EXPECT_EQ(g->nx, 3u);
    EXPECT_EQ(g->nz, 3u);
    EXPECT_EQ(g->occupied, 2u);
    EXPECT_EQ(g->heights[0 * 3 + 2], 2.0);
    EXPECT_EQ(g->heights[2 * 3 + 0], 5.0);
    EXPECT_TRUE(std::isnan(g->heights[1]));
    auto empty = align4dof::HeightGrid::build({}, 0.4);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->nx, 0u);
}

TEST(HeightGrid, OutOfScaleInputIsRefused) {
    // One stray vertex 10 km away asks for a grid of 25,000 x 25,000 cells.
    auto g = align4dof::HeightGrid::build({{0, 0, 0}, {10000, 0, 10000}}, 0.4);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().find("too large for a height grid"), std::string::npos);
    auto c = align4dof::coarse_align({{0, 0, 0}}, {{0, 0, 0}, {10000, 0, 10000}}, align4dof::CoarseParams{});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().rfind("scan: ", 0), 0u);
    align4dof::CoarseParams wide;
    wide.search_radius = 1e6;
    auto s = align4dof::coarse_align({{0, 0, 0}}, {{0, 0, 0}}, wide);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("too many poses"), std::string::npos);
}

TEST(Floor, HistogramRule) {
    std::vector<Vec3> pts;
    auto add = [&](int n, double y) {
        for (int i = 0; i < n; ++i) pts.push_back({0, y, 0});
    };
    add(150, 0.1);
    add(40, 0.9);
    add(200, 2.5);
    EXPECT_DOUBLE_EQ(*align4dof::estimate_floor_height(pts, 0.4), 0.2);
    pts.clear();
    add(100, 0.1);
    add(40, 0.9);
    add(200, 2.5);
    EXPECT_DOUBLE_EQ(*align4dof::estimate_floor_height(pts, 0.4), 0.4 * 6.5);
    EXPECT_FALSE(align4dof::estimate_floor_height({{0, NAN, 0}}, 0.4));
}

// A room seen as points: a floor at height h spread over +-1 cm, walls, and
// a ceiling 2.5 m up holding more points than the floor, as happens when a
// capture looks up more than down.
std::vector<Vec3> room_heights(double h) {
    std::vector<Vec3> pts;
    for (int i = 0; i < 1000; ++i) pts.push_back({0, h - 0.01 + 0.02 * (i + 0.5) / 1000, 0});
    for (int i = 0; i < 1500; ++i) pts.push_back({0, h + 2.5, 0});
    for (int i = 0; i < 500; ++i) pts.push_back({0, h + 2.5 * (i + 0.5) / 500, 0});
    return pts;
}

TEST(Floor, FoundOnABinEdgeAndBetweenEdges) {
    struct Case {
        double floor;
        double tol;  // a floor within one bin is placed at that bin's centre
    };
    // -1.6, -1.2 and 0 are bin edges (where phone tracking often puts the
    // floor): the floor's points split over the two bins beside the edge.
    for (const Case c : {Case{0.0, 0.05}, Case{-1.2, 0.05}, Case{-1.6, 0.05}, Case{0.8, 0.05}, Case{-1.37, 0.2},
                         Case{0.13, 0.2}, Case{-0.21, 0.2}}) {
        const auto f = align4dof::estimate_floor_height(room_heights(c.floor), 0.4);
        ASSERT_TRUE(f) << c.floor;
        EXPECT_NEAR(*f, c.floor, c.tol) << c.floor;
    }
    // A floor all in one bin with the denser ceiling in another is still
    // taken when it holds 60% of the busiest pair of bins.
    std::vector<Vec3> one;
    for (int i = 0; i < 120; ++i) one.push_back({0, 0.1, 0});
    for (int i = 0; i < 200; ++i) one.push_back({0, 2.5, 0});
    EXPECT_DOUBLE_EQ(*align4dof::estimate_floor_height(one, 0.4), 0.2);
    // A few stray points just below the floor move it little.
    for (int i = 0; i < 5; ++i) one.push_back({0, -0.1, 0});
    EXPECT_NEAR(*align4dof::estimate_floor_height(one, 0.4), 0.2, 0.02);
}

TEST(Dedupe, WrapAndOrder) {
    const double d6 = 6 * M_PI / 180;
    std::vector<CoarseCandidate> c = {
        {354 * M_PI / 180, 0, 0, 0, 0.9, 1}, {0, 0.3, 0, 0, 0.8, 1}, {0, 1.0, 0, 0, 0.7, 1}, {d6 * 10, 0, 0, 0, 0.6, 1}};
    auto k = align4dof::dedupe(c, 5, 0.2617993877991494, 0.6);
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].score, 0.9);
    EXPECT_EQ(k[1].score, 0.7);
    EXPECT_EQ(k[2].score, 0.6);
    EXPECT_EQ(align4dof::dedupe(c, 0, 0.26, 0.6).size(), 1u);
}

std::vector<bvh::Triangle> room() {
    using T = bvh::Triangle;
    std::vector<T> tris;
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        tris.push_back(T{a, b, c});
        tris.push_back(T{a, c, d});
    };
    auto box = [&](double x0, double y0, double z0, double x1, double y1, double z1) {
        quad({x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1});
        quad({x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0});
        quad({x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});
        quad({x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}, {x0, y0, z1});
        quad({x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});
    };
    quad({0, 0, 0}, {0, 0, 4}, {5, 0, 4}, {5, 0, 0});  // floor
    box(0.5, 0, 0.5, 1.7, 0.9, 1.3);   // table
    box(3.5, 0, 2.5, 4.5, 2.0, 3.5);   // cupboard
    box(0.2, 0, 3.0, 0.8, 0.5, 3.8);   // bench
    return tris;
}

TEST(Coarse, LevelsFloorsThatLieOnBinEdges) {
    // The scan's floor is exactly at 0; the cloud's is at -1.2, spread by
    // +-1 cm over that bin edge, under a ceiling sampled more densely.
    const auto target = bvh::sample_surface(room(), 20000, 1);
    std::vector<Vec3> source;
    std::uint64_t k = 0;
    for (auto p : bvh::sample_surface(room(), 8000, 2)) {
        p[1] -= 1.2;
        if (p[1] < -1.19) p[1] += (k++ % 2) ? 0.01 : -0.01;
        source.push_back(p);
    }
    for (int i = 0; i < 6000; ++i) source.push_back({5.0 * (i % 60) / 60, 2.5 - 1.2, 4.0 * (i / 60) / 100});
    align4dof::CoarseParams params;
    params.search_radius = 1;
    auto r = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->empty());
    EXPECT_NEAR(r->front().ty, 1.2, 0.25);
    EXPECT_NEAR(r->front().yaw, 0, 1.5 * M_PI / 180);
    EXPECT_NEAR(r->front().tx, 0, 0.15);
    EXPECT_NEAR(r->front().tz, 0, 0.15);
    EXPECT_GT(r->front().score, 0.3);
}

TEST(Coarse, RecoversYawAndOffset) {
    auto target = bvh::sample_surface(room(), 20000, 1);
    // Source = target moved by the inverse of (30 degrees, 1.2, -0.4, 0.9).
    const double yaw = 30 * M_PI / 180, tx = 1.2, ty = -0.4, tz = 0.9;
    std::vector<Vec3> source;
    const double c = std::cos(-yaw), s = std::sin(-yaw);
    for (auto& p : bvh::sample_surface(room(), 8000, 2)) {
        const Vec3 q{p[0] - tx, p[1] - ty, p[2] - tz};
        source.push_back({c * q[0] + s * q[2], q[1], c * q[2] - s * q[0]});
    }
    align4dof::CoarseParams params;
    params.search_radius = 3;
    auto r = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->empty());
    const auto& best = r->front();
    EXPECT_NEAR(best.yaw, yaw, 1.5 * M_PI / 180);
    EXPECT_NEAR(best.tx, tx, 0.15);
    EXPECT_NEAR(best.ty, ty, 0.05);
    EXPECT_NEAR(best.tz, tz, 0.15);
    EXPECT_LE(r->size(), params.keep);
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].score, (*r)[i].score);
}

}  // namespace

namespace {

// A room 3 m high with a floor, a ceiling, walls and a table top, seen as a
// scan; and a cloud of the same room that saw its walls and ceiling but
// hardly any floor, lifted by `lift`.
std::vector<Vec3> heights_of_scan() {
    std::vector<Vec3> pts;
    for (int i = 0; i < 3000; ++i) pts.push_back({0, 0.0, 0});
    for (int i = 0; i < 3000; ++i) pts.push_back({0, 3.0, 0});
    for (int i = 0; i < 4000; ++i) pts.push_back({0, 3.0 * (i + 0.5) / 4000, 0});
    for (int i = 0; i < 400; ++i) pts.push_back({0, 0.75, 0});
    return pts;
}
std::vector<Vec3> heights_seen_looking_up(double lift) {
    std::vector<Vec3> pts;
    for (int i = 0; i < 2500; ++i) pts.push_back({0, lift + 3.0, 0});
    for (int i = 0; i < 1500; ++i) pts.push_back({0, lift + 1.2 + 1.8 * (i + 0.5) / 1500, 0});
    for (int i = 0; i < 20; ++i) pts.push_back({0, lift + 0.0, 0});
    return pts;
}

TEST(HeightOffsets, TheTrueOffsetIsAmongThePeaksWhenTheFloorWasNotSeen) {
    for (const double lift : {0.0, -1.37, 2.2}) {
        const auto scan = heights_of_scan();
        const auto cloud = heights_seen_looking_up(lift);
        // The floor guess takes the cloud's ceiling for its floor.
        const auto ft = align4dof::estimate_floor_height(scan, 0.4);
        const auto fs = align4dof::estimate_floor_height(cloud, 0.4);
        ASSERT_TRUE(ft && fs);
        EXPECT_GT(std::fabs((*ft - *fs) - (-lift)), 2.0) << lift;
        const auto offsets = align4dof::height_offsets(cloud, scan, 0.1, 4);
        ASSERT_FALSE(offsets.empty());
        EXPECT_LE(offsets.size(), 4u);
        // The cloud's ceiling matches the scan's ceiling as well as its
        // floor: both offsets are offered, for the search to judge.
        const bool among = std::any_of(offsets.begin(), offsets.end(), [&](double o) { return std::fabs(o + lift) < 0.15; });
        EXPECT_TRUE(among) << lift;
        for (std::size_t i = 1; i < offsets.size(); ++i)
            for (std::size_t j = 0; j < i; ++j) EXPECT_GE(std::fabs(offsets[i] - offsets[j]), 0.3 - 1e-9);
    }
    EXPECT_TRUE(align4dof::height_offsets({}, heights_of_scan(), 0.1, 4).empty());
    EXPECT_TRUE(align4dof::height_offsets({{0, NAN, 0}}, heights_of_scan(), 0.1, 4).empty());
    EXPECT_TRUE(align4dof::height_offsets(heights_of_scan(), heights_of_scan(), 0.1, 0).empty());
}

// With one offset the search is the floors' alone; with several, the best
// pose of each offset is offered, so the one whose floors disagree still
// reaches the refinement.
TEST(Coarse, SeveralOffsetsOfferTheTrueHeight) {
    std::vector<bvh::Triangle> tris = room();
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        tris.push_back({a, b, c});
        tris.push_back({a, c, d});
    };
    quad({0, 3, 0}, {0, 3, 4}, {5, 3, 4}, {5, 3, 0});  // ceiling
    quad({0, 0, 0}, {5, 0, 0}, {5, 3, 0}, {0, 3, 0});  // two walls
    quad({0, 0, 0}, {0, 3, 0}, {0, 3, 4}, {0, 0, 4});
    const auto target = bvh::sample_surface(tris, 30000, 1);
    // The cloud: everything above 1.2 m, lifted by 0.5 m.
    std::vector<Vec3> source;
    for (auto p : bvh::sample_surface(tris, 30000, 2))
        if (p[1] > 1.2) source.push_back({p[0], p[1] + 0.5, p[2]});
    align4dof::CoarseParams params;
    params.search_radius = 1;
    params.keep = 5;
    auto one = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(one);
    for (const auto& c : *one) EXPECT_GT(std::fabs(c.ty + 0.5), 0.3) << "the floors alone mislead";
    params.height_offsets = 4;
    auto several = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(several);
    ASSERT_LE(several->size(), 5u);
    bool offered = false;
    for (const auto& c : *several)
        offered = offered || (std::fabs(c.ty + 0.5) < 0.15 && std::fabs(c.tx) < 0.15 && std::fabs(c.tz) < 0.15 &&
                              std::fabs(std::remainder(c.yaw, 2 * M_PI)) < 1.5 * M_PI / 180);
    EXPECT_TRUE(offered);

    // The other offsets alone: the floors' offset is left out, the true
    // height is still offered.
    params.other_offsets_only = true;
    auto others = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(others);
    ASSERT_FALSE(others->empty());
    ASSERT_FALSE(one->empty());
    for (const auto& c : *others) EXPECT_GT(std::fabs(c.ty - one->front().ty), 0.3 - 1e-9) << c.ty;
    offered = false;
    for (const auto& c : *others)
        offered = offered || (std::fabs(c.ty + 0.5) < 0.15 && std::fabs(c.tx) < 0.15 && std::fabs(c.tz) < 0.15 &&
                              std::fabs(std::remainder(c.yaw, 2 * M_PI)) < 1.5 * M_PI / 180);
    EXPECT_TRUE(offered);
}

// Two floors and nothing else: the heights match at the floors' offset only,
// so a search of the other offsets has nothing to search.
TEST(Coarse, NoOtherOffsetGivesNoCandidates) {
    std::vector<Vec3> target, source;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) {
            target.push_back({i * 0.1, 0.0, j * 0.1});
            source.push_back({i * 0.1, 1.0, j * 0.1});
        }
    align4dof::CoarseParams params;
    params.search_radius = 1;
    params.height_offsets = 4;
    auto all = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(all);
    ASSERT_FALSE(all->empty());
    for (const auto& c : *all) EXPECT_EQ(c.ty, all->front().ty);
    EXPECT_NEAR(all->front().ty, -1.0, 0.3);
    params.other_offsets_only = true;
    auto others = align4dof::coarse_align(source, target, params);
    ASSERT_TRUE(others);
    EXPECT_TRUE(others->empty());
}

// Finite heights far beyond any room (a float holds up to 3.4e38) are left
// out of the histograms and grids, as NaN is: the results are those of the
// points without them, and no bin index or span of bins overflows (the
// sanitizer builds check the arithmetic).
TEST(FarValues, AreLeftOutOfHistogramsAndGrids) {
    const auto scan = heights_of_scan();
    const auto cloud = heights_seen_looking_up(-1.37);
    const auto offsets = align4dof::height_offsets(cloud, scan, 0.1, 4);
    const auto floor_scan = align4dof::estimate_floor_height(scan, 0.4);
    for (const double far : {1000000.5, 1e18, 1e30, 3.4e38, -3.4e38, -1e18}) {
        SCOPED_TRACE(far);
        auto cloud_far = cloud, scan_far = scan;
        cloud_far.push_back({0, far, 0});
        scan_far.insert(scan_far.begin(), {0, far, 0});
        EXPECT_EQ(align4dof::height_offsets(cloud_far, scan, 0.1, 4), offsets);
        EXPECT_EQ(align4dof::height_offsets(cloud, scan_far, 0.1, 4), offsets);
        EXPECT_EQ(align4dof::estimate_floor_height(scan_far, 0.4), floor_scan);
        // A set of nothing but far heights holds no height.
        EXPECT_TRUE(align4dof::height_offsets({{0, far, 0}}, scan, 0.1, 4).empty());
        EXPECT_FALSE(align4dof::estimate_floor_height({{0, far, 0}, {1, far, 1}}, 0.4));
        // Far on a horizontal axis: the grid is that of the other points.
        for (int axis : {0, 2}) {
            Vec3 p{0.1, 1, 0.1};
            p[axis] = far;
            auto with = align4dof::HeightGrid::build({{0.1, 1, 0.1}, {1.1, 5, -0.5}, p}, 0.4);
            auto without = align4dof::HeightGrid::build({{0.1, 1, 0.1}, {1.1, 5, -0.5}}, 0.4);
            ASSERT_TRUE(with && without);
            EXPECT_EQ(with->nx, without->nx);
            EXPECT_EQ(with->nz, without->nz);
            EXPECT_EQ(with->min_ix, without->min_ix);
            EXPECT_EQ(with->min_iz, without->min_iz);
            EXPECT_EQ(with->occupied, without->occupied);
        }
    }
    // Bins so small that every index saturates: no overflow, no hang.
    (void)align4dof::height_offsets(cloud, scan, 1e-300, 4);
    (void)align4dof::height_offsets({{0, -5e5, 0}, {0, 5e5, 0}}, {{0, 5e5, 0}, {0, -5e5, 0}}, 1e-300, 4);
    (void)align4dof::estimate_floor_height(scan, 1e-300);
}

// A far cloud point reaching the search is scored as one that lands nowhere.
TEST(FarValues, AFarSourcePointScoresNothing) {
    std::vector<Vec3> target;
    for (int i = -10; i <= 10; ++i)
        for (int k = -10; k <= 10; ++k) target.push_back({0.2 * i, 0.0, 0.2 * k});
    align4dof::CoarseParams p;
    p.search_radius = 0.8;
    p.yaw_step_deg = 30;
    p.keep = 1;
    std::vector<Vec3> source(target.begin(), target.begin() + 100);
    for (const double far : {1e18, 1e30, 3.4e38, -3.4e38}) {
        SCOPED_TRACE(far);
        for (int axis = 0; axis < 3; ++axis) {
            Vec3 q{0, 0, 0};
            q[axis] = far;
            auto src = source;
            src.push_back(q);
            auto c = align4dof::coarse_align(src, target, p);
            ASSERT_TRUE(c) << c.error();
            ASSERT_FALSE(c->empty());
            EXPECT_LE(c->front().score, 100.0 / 101.0 + 1e-12);
            auto s = align4dof::score_pose(src, target, c->front(), p);
            ASSERT_TRUE(s);
        }
    }
}

}  // namespace
