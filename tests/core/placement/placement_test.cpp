// The placement search against brute force: on small windows every lattice
// pose is scored point by point, and the search must find the same best
// score at every yaw, at a pose that really scores it, with and without an
// excluded region.
#include "core/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "core/bvh.hpp"
#include "core/workers.hpp"

namespace {

using placement::Vec3;

// A room of w × h × d metres standing on y = 0, with one box on its floor
// off the centre, so that it looks different turned.
std::vector<bvh::Triangle> room(double w, double h, double d) {
    std::vector<bvh::Triangle> t;
    auto box = [&](Vec3 lo, Vec3 hi) {
        const Vec3 c[8] = {{lo[0], lo[1], lo[2]}, {hi[0], lo[1], lo[2]}, {hi[0], lo[1], hi[2]},
                           {lo[0], lo[1], hi[2]}, {lo[0], hi[1], lo[2]}, {hi[0], hi[1], lo[2]},
                           {hi[0], hi[1], hi[2]}, {lo[0], hi[1], hi[2]}};
        const int f[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 5, 6, 2}};
        for (const auto& q : f) {
            t.push_back({c[q[0]], c[q[1]], c[q[2]]});
            t.push_back({c[q[0]], c[q[2]], c[q[3]]});
        }
    };
    box({-w / 2, 0, -d / 2}, {w / 2, h, d / 2});
    box({w / 5, 0, -d / 4}, {w / 5 + 0.8, 0.9, -d / 4 + 0.5});
    return t;
}

std::vector<Vec3> points_of(const std::vector<bvh::Triangle>& tris, std::uint64_t n, std::uint64_t seed) {
    return bvh::sample_surface(tris, n, seed);
}

// (x, y, z) placed by the inverse of the pose (yaw, t): a cloud that the pose
// carries back onto the room.
std::vector<Vec3> moved(const std::vector<Vec3>& pts, double yaw, Vec3 t) {
    const double c = std::cos(-yaw), s = std::sin(-yaw);
    std::vector<Vec3> out;
    for (const Vec3& p : pts) {
        const Vec3 q{p[0] - t[0], p[1] - t[1], p[2] - t[2]};
        out.push_back({c * q[0] + s * q[2], q[1], c * q[2] - s * q[0]});
    }
    return out;
}

struct PlacementCase {
    const char* name;
    std::vector<Vec3> scan;
    std::vector<Vec3> cloud;
    double ty;
};

std::vector<PlacementCase> cases() {
    const auto scan = points_of(room(4, 2.5, 3), 20000, 1);
    std::vector<PlacementCase> c;
    // The room itself, turned by 60 degrees and shifted: the truth is on the
    // lattice.
    c.push_back({"same room", scan, moved(points_of(room(4, 2.5, 3), 600, 2), 60 * M_PI / 180, {0.3, 0.1, -0.2}), 0.0});
    // Another room's cloud: the best pose explains part of it only.
    c.push_back({"other room", scan, points_of(room(3, 2.2, 5), 600, 3), 0.0});
    // Scattered points, some far outside the scan and one not finite.
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-3, 3);
    std::vector<Vec3> scattered;
    for (int i = 0; i < 400; ++i) scattered.push_back({u(g), u(g) + 1, u(g)});
    scattered.push_back({1e6, 0, 0});
    scattered.push_back({NAN, 0, 0});
    c.push_back({"scattered", scan, scattered, 0.05});
    return c;
}

placement::SearchParams small_window() {
    placement::SearchParams p;
    p.cell = 0.1;
    p.tolerance = 0.12;
    p.yaw_step_deg = 30;
    p.search_radius = 0.7;
    p.vertical_steps = 1;
    p.max_source_points = 1000;
    return p;
}

struct Best {
    std::uint64_t hits = 0;
    bool any = false;
};

// Every lattice pose of one yaw, point by point.
Best brute(const placement::Search& s, const std::vector<Vec3>& pts, double ty, std::uint64_t j,
           const std::optional<placement::Exclusion>& ex) {
    Best b;
    const std::int64_t w = s.half_width(), V = static_cast<std::int64_t>(s.params().vertical_steps);
    const double c = s.params().cell;
    const double yaw = s.yaw_of(j);
    const bool excluding =
        ex && std::fabs(std::remainder(yaw - ex->yaw, 2 * M_PI)) < ex->angle;
    for (std::int64_t v = -V; v <= V; ++v)
        for (std::int64_t a = -w; a <= w; ++a)
            for (std::int64_t bb = -w; bb <= w; ++bb) {
                if (excluding && std::hypot(a * c - ex->tx, bb * c - ex->tz) < ex->radius) continue;
                const std::uint64_t h = s.hits_at(pts, ty, j, a, bb, v);
                if (!b.any || h > b.hits) b = {h, true};
            }
    return b;
}

void check_against_brute_force(const PlacementCase& k, const std::optional<placement::Exclusion>& ex) {
    auto s = placement::Search::build(k.scan, small_window());
    ASSERT_TRUE(s) << s.error();
    const auto pts = s->sample(k.cloud);
    workers::Pool pool;
    const auto found = s->best_per_yaw(pts, k.ty, pool, ex);
    ASSERT_EQ(found.size(), s->yaw_count());
    for (const auto& p : found) {
        SCOPED_TRACE(p.yaw_index);
        const Best want = brute(*s, pts, k.ty, p.yaw_index, ex);
        ASSERT_TRUE(want.any);
        EXPECT_EQ(p.hits, want.hits);
        EXPECT_EQ(s->hits_at(pts, k.ty, p.yaw_index, p.a, p.b, p.v), p.hits);
        EXPECT_EQ(p.scored, pts.size());
        EXPECT_DOUBLE_EQ(p.tx, 0.1 * static_cast<double>(p.a));
        EXPECT_DOUBLE_EQ(p.tz, 0.1 * static_cast<double>(p.b));
        EXPECT_DOUBLE_EQ(p.ty, k.ty + 0.1 * static_cast<double>(p.v));
        if (ex && std::fabs(std::remainder(p.yaw - ex->yaw, 2 * M_PI)) < ex->angle) {
            EXPECT_GE(std::hypot(p.tx - ex->tx, p.tz - ex->tz), ex->radius);
        }
    }
}

TEST(PlacementSearch, FindsTheBestOfEveryYawAsBruteForceDoes) {
    for (const auto& k : cases()) {
        SCOPED_TRACE(k.name);
        check_against_brute_force(k, std::nullopt);
    }
}

TEST(PlacementSearch, AnExcludedRegionIsPassedOverExactly) {
    const placement::Exclusion ex{60 * M_PI / 180, 0.3, -0.2, 20 * M_PI / 180, 0.5};
    for (const auto& k : cases()) {
        SCOPED_TRACE(k.name);
        check_against_brute_force(k, ex);
    }
    // Only the yaws near the excluded one, when asked.
    auto s = placement::Search::build(cases()[0].scan, small_window());
    ASSERT_TRUE(s);
    workers::Pool pool;
    const auto near = s->best_per_yaw(s->sample(cases()[0].cloud), 0.0, pool, ex, true);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].yaw_index, 2u);
}

// A floor passes over the yaws that cannot reach it and changes nothing
// about the others; the quick floor is a score some pose reaches, and with
// or without an exclusion never above the best.
TEST(PlacementSearch, AFloorKeepsExactlyTheYawsThatReachIt) {
    const placement::Exclusion ex{60 * M_PI / 180, 0.3, -0.2, 20 * M_PI / 180, 0.5};
    for (const auto& k : cases()) {
        SCOPED_TRACE(k.name);
        auto s = placement::Search::build(k.scan, small_window());
        ASSERT_TRUE(s);
        const auto pts = s->sample(k.cloud);
        workers::Pool pool;
        for (const auto& exclude : {std::optional<placement::Exclusion>{}, std::optional<placement::Exclusion>{ex}}) {
            const auto all = s->best_per_yaw(pts, std::vector<double>{k.ty}, pool, exclude);
            std::uint64_t best = 0;
            for (const auto& p : all) best = std::max(best, p.hits);
            const std::uint64_t quick = s->quick_floor(pts, std::vector<double>{k.ty}, pool, exclude);
            EXPECT_LE(quick, best);
            for (const std::uint64_t floor : {quick, quick / 2, best}) {
                const auto kept = s->best_per_yaw(pts, std::vector<double>{k.ty}, pool, exclude, false, floor);
                std::size_t i = 0;
                for (const auto& p : all) {
                    if (p.hits < floor) continue;
                    ASSERT_LT(i, kept.size());
                    EXPECT_EQ(kept[i].yaw_index, p.yaw_index);
                    EXPECT_EQ(kept[i].hits, p.hits);
                    ++i;
                }
                EXPECT_EQ(i, kept.size());
            }
        }
    }
}

TEST(PlacementSearch, TheRightPoseWinsAndAnotherRoomExplainsLess) {
    const auto all = cases();
    auto s = placement::Search::build(all[0].scan, small_window());
    ASSERT_TRUE(s);
    workers::Pool pool;
    auto best_of = [&](const PlacementCase& k) {
        placement::Placement b;
        for (const auto& p : s->best_per_yaw(s->sample(k.cloud), k.ty, pool))
            if (p.hits > b.hits) b = p;
        return b;
    };
    const auto right = best_of(all[0]);
    EXPECT_EQ(right.yaw_index, 2u);
    // Within a step of the truth: the surface cells are thicker than a step.
    EXPECT_NEAR(right.tx, 0.3, 0.1 + 1e-9);
    EXPECT_NEAR(right.tz, -0.2, 0.1 + 1e-9);
    EXPECT_GT(right.share(), 0.97);
    EXPECT_LT(best_of(all[1]).share(), 0.9);
}

TEST(PlacementSearch, ResultsDoNotDependOnTheThreads) {
    const auto k = cases()[1];
    placement::SearchParams p = small_window();
    p.yaw_step_deg = 5;
    p.search_radius = 2;
    auto s = placement::Search::build(k.scan, p);
    ASSERT_TRUE(s);
    const auto pts = s->sample(k.cloud);
    workers::Pool one(1), many(4);
    const auto a = s->best_per_yaw(pts, 0.0, one), b = s->best_per_yaw(pts, 0.0, many);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].hits, b[i].hits);
        EXPECT_EQ(a[i].a, b[i].a);
        EXPECT_EQ(a[i].b, b[i].b);
        EXPECT_EQ(a[i].v, b[i].v);
    }
}

TEST(PlacementSearch, OutOfScaleInputsAreRefused) {
    placement::SearchParams p;
    auto far = placement::Search::build({{0, 0, 0}, {1e5, 0, 1e5}}, p);
    ASSERT_FALSE(far);
    EXPECT_NE(far.error().find("too large"), std::string::npos) << far.error();
    p.search_radius = 1e6;
    auto wide = placement::Search::build({{0, 0, 0}}, p);
    ASSERT_FALSE(wide);
    EXPECT_NE(wide.error().find("too many translations"), std::string::npos) << wide.error();
    p = placement::SearchParams{};
    p.cell = 0;
    EXPECT_FALSE(placement::Search::build({{0, 0, 0}}, p));
    // A scan of no finite point gives a search that places nothing.
    auto empty = placement::Search::build({{NAN, 0, 0}}, placement::SearchParams{});
    ASSERT_TRUE(empty);
    workers::Pool pool;
    for (const auto& r : empty->best_per_yaw({{0, 0, 0}}, 0.0, pool)) EXPECT_EQ(r.hits, 0u);
}

}  // namespace
