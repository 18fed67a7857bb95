// The placement search against a brute force written from what a placement's
// score is, sharing nothing with the search but its parameters: its own
// surface grid, its own way of moving a point and finding its cell, its own
// test of the excluded region. Over a seeded family of clouds and windows
// (ranges up to 30 m, excluded regions, far and non-finite points, several
// heights and vertical steps) the search must find, at every yaw, the best
// score the brute force finds, at a pose the brute force scores the same,
// on 1, 2, 3 and 8 threads alike.
#include "core/placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/workers.hpp"
#include "support/sanitized.hpp"

namespace {

using placement::Vec3;

constexpr double kPi = 3.141592653589793;

// The room's surface cells, from the definition: the cell [i·c, (i+1)·c) ×
// [j·c, (j+1)·c) × [k·c, (k+1)·c) is surface when its centre lies within the
// tolerance of a scan sample. Samples that are not finite, or farther from
// the origin than any room (1e6 m on an axis), take no part. Stored as a
// dense box of flags over the cells that can be surface.
class SurfaceCells {
public:
    SurfaceCells(const std::vector<Vec3>& scan, double cell, double tolerance) : cell_(cell) {
        std::vector<Vec3> kept;
        for (const Vec3& p : scan) {
            bool ok = true;
            for (double v : p) ok = ok && std::fabs(v) <= 1e6;
            if (ok) kept.push_back(p);
        }
        if (kept.empty()) return;
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = hi[k] = kept[0][k];
            for (const Vec3& p : kept) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
            // Every cell whose centre can lie within the tolerance.
            first_[k] = static_cast<std::int64_t>(std::floor((lo[k] - tolerance) / cell)) - 1;
            size_[k] = static_cast<std::int64_t>(std::floor((hi[k] + tolerance) / cell)) + 2 - first_[k];
        }
        flags_.assign(static_cast<std::size_t>(size_[0] * size_[1] * size_[2]), 0);
        for (const Vec3& p : kept) {
            std::int64_t from[3], to[3];
            for (int k = 0; k < 3; ++k) {
                from[k] = static_cast<std::int64_t>(std::floor((p[k] - tolerance) / cell)) - 1;
                to[k] = static_cast<std::int64_t>(std::floor((p[k] + tolerance) / cell)) + 1;
            }
            for (std::int64_t i = from[0]; i <= to[0]; ++i)
                for (std::int64_t j = from[1]; j <= to[1]; ++j)
                    for (std::int64_t k = from[2]; k <= to[2]; ++k) {
                        const double cx = (static_cast<double>(i) + 0.5) * cell - p[0];
                        const double cy = (static_cast<double>(j) + 0.5) * cell - p[1];
                        const double cz = (static_cast<double>(k) + 0.5) * cell - p[2];
                        if (cx * cx + cy * cy + cz * cz <= tolerance * tolerance) set(i, j, k);
                    }
        }
    }

    // Whether the point lies in a surface cell.
    bool holds(const Vec3& q) const {
        if (flags_.empty()) return false;
        std::int64_t idx[3];
        for (int k = 0; k < 3; ++k) {
            const double f = std::floor(q[k] / cell_);
            // Not finite, or outside the box: no surface there.
            if (!(f >= static_cast<double>(first_[k]) && f < static_cast<double>(first_[k] + size_[k]))) return false;
            idx[k] = static_cast<std::int64_t>(f) - first_[k];
        }
        return flags_[static_cast<std::size_t>((idx[0] * size_[1] + idx[1]) * size_[2] + idx[2])] != 0;
    }

private:
    void set(std::int64_t i, std::int64_t j, std::int64_t k) {
        i -= first_[0], j -= first_[1], k -= first_[2];
        if (i < 0 || j < 0 || k < 0 || i >= size_[0] || j >= size_[1] || k >= size_[2]) return;
        flags_[static_cast<std::size_t>((i * size_[1] + j) * size_[2] + k)] = 1;
    }

    double cell_;
    std::int64_t first_[3] = {0, 0, 0};
    std::int64_t size_[3] = {0, 0, 0};
    std::vector<std::uint8_t> flags_;
};

// A pose carries (x, y, z) to (cos·x + sin·z + tx, y + ty, cos·z − sin·x + tz).
struct Pose {
    double yaw, tx, ty, tz;
};

std::uint64_t score(const SurfaceCells& surface, const std::vector<Vec3>& points, const Pose& pose) {
    const double c = std::cos(pose.yaw), s = std::sin(pose.yaw);
    std::uint64_t hits = 0;
    for (const Vec3& p : points) {
        const Vec3 q{c * p[0] + s * p[2] + pose.tx, p[1] + pose.ty, c * p[2] - s * p[0] + pose.tz};
        if (surface.holds(q)) ++hits;
    }
    return hits;
}

// Every step-th point, step = ⌈n / most⌉.
std::vector<Vec3> every_step(const std::vector<Vec3>& cloud, std::uint64_t most) {
    std::uint64_t step = (cloud.size() + most - 1) / most;
    if (step == 0) step = 1;
    std::vector<Vec3> out;
    for (std::size_t i = 0; i < cloud.size(); i += step) out.push_back(cloud[i]);
    return out;
}

bool excluded(const std::optional<placement::Exclusion>& ex, double yaw, double tx, double tz) {
    if (!ex) return false;
    double d = std::fmod(yaw - ex->yaw, 2 * kPi);
    if (d > kPi) d -= 2 * kPi;
    if (d < -kPi) d += 2 * kPi;
    return std::fabs(d) < ex->angle && std::hypot(tx - ex->tx, tz - ex->tz) < ex->radius;
}

struct Family {
    placement::SearchParams params;
    std::vector<Vec3> scan;
    std::vector<Vec3> cloud;
    std::vector<double> heights;
    std::optional<placement::Exclusion> exclude;
};

// Samples on the faces of a box room w × h × d standing on y = 0 and centred
// on the origin, with a block on its floor so that it looks different turned.
std::vector<Vec3> room_samples(std::mt19937_64& g, double w, double h, double d, int n) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const double a = u(g), b = u(g);
        switch (i % 7) {
            case 0: out.push_back({(a - 0.5) * w, 0, (b - 0.5) * d}); break;
            case 1: out.push_back({(a - 0.5) * w, h, (b - 0.5) * d}); break;
            case 2: out.push_back({-w / 2, a * h, (b - 0.5) * d}); break;
            case 3: out.push_back({w / 2, a * h, (b - 0.5) * d}); break;
            case 4: out.push_back({(a - 0.5) * w, a * h, -d / 2}); break;
            case 5: out.push_back({(b - 0.5) * w, a * h, d / 2}); break;
            default: out.push_back({w / 5 + 0.8 * a, 0.9, -d / 4 + 0.5 * b}); break;
        }
    }
    return out;
}

Family make_family(std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Family f;
    auto& p = f.params;
    // Windows of 0 to 30 m; the lattice grows with the window so that the
    // brute force stays affordable.
    const double range = (seed % 5 == 0) ? 0.0 : 30.0 * u(g) * u(g);
    p.cell = std::max(0.1, range / 9.0) * (0.8 + 0.4 * u(g));
    p.tolerance = p.cell * (0.5 + 1.5 * u(g));
    const double steps[] = {20, 30, 40, 45, 60, 72, 90};
    p.yaw_step_deg = steps[g() % 7];
    p.search_radius = range;
    p.vertical_steps = g() % 3;
    p.max_source_points = 60 + g() % 200;

    const double w = 2 + 6 * u(g), h = 2 + 1.5 * u(g), d = 2 + 6 * u(g);
    f.scan = room_samples(g, w, h, d, 1500 + static_cast<int>(g() % 2000));
    // The cloud: the same room or another, turned and shifted by anything up
    // to beyond the window, with some noise and some strays.
    const bool same = g() % 3 != 0;
    const double cw = same ? w : 2 + 6 * u(g), ch = same ? h : 2 + 1.5 * u(g), cd = same ? d : 2 + 6 * u(g);
    auto cloud = room_samples(g, cw, ch, cd, 200 + static_cast<int>(g() % 800));
    const double yaw = 2 * kPi * u(g);
    const double reach = range + 2;
    const double tx = (2 * u(g) - 1) * reach, tz = (2 * u(g) - 1) * reach, ty = (u(g) - 0.5) * 2;
    const double c = std::cos(yaw), s = std::sin(yaw);
    for (Vec3& q : cloud) {
        const Vec3 r{q[0] - tx, q[1] - ty, q[2] - tz};
        q = {c * r[0] - s * r[2] + 0.02 * (u(g) - 0.5), r[1], s * r[0] + c * r[2]};
    }
    std::uniform_int_distribution<std::size_t> at(0, cloud.size());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double strays[] = {nan, inf, -inf, 1e18, 1e30, 3.4e38, -3.4e38, 2e6, -1.5e6, 60.0};
    for (int i = 0; i < 6; ++i) {
        Vec3 q{u(g) * 3, u(g) * 2, u(g) * 3};
        q[g() % 3] = strays[g() % 10];
        cloud.insert(cloud.begin() + static_cast<std::ptrdiff_t>(at(g)), q);
    }
    f.cloud = std::move(cloud);
    // Far and non-finite scan samples too: the search leaves them out.
    for (int i = 0; i < 3; ++i) {
        Vec3 q{u(g), u(g), u(g)};
        q[g() % 3] = strays[g() % 9];
        f.scan.insert(f.scan.begin() + static_cast<std::ptrdiff_t>(g() % f.scan.size()), q);
    }
    // The floor's offset, and sometimes another height.
    f.heights.push_back(-ty + p.cell * (u(g) - 0.5) * 4);
    if (g() % 3 == 0) f.heights.push_back(f.heights[0] + (u(g) - 0.5) * 3);
    if (g() % 2 == 0)
        f.exclude = placement::Exclusion{yaw + (u(g) - 0.5) * 0.5, tx + (u(g) - 0.5), tz + (u(g) - 0.5),
                                         (5 + 40 * u(g)) * kPi / 180, 0.2 + range * u(g)};
    return f;
}

struct YawBest {
    std::uint64_t hits = 0;
    bool any = false;  // some pose of the yaw is not excluded
};

// Every pose of one yaw: the lattice ±w steps in X and Z, and each height
// with its vertical steps.
YawBest brute(const Family& f, const SurfaceCells& surface, const std::vector<Vec3>& points, std::uint64_t j) {
    const auto& p = f.params;
    const double yaw = (p.yaw_step_deg * static_cast<double>(j)) * (kPi / 180);
    const auto w = static_cast<std::int64_t>(std::llround(p.search_radius / p.cell));
    const auto V = static_cast<std::int64_t>(p.vertical_steps);
    YawBest best;
    for (double height : f.heights)
        for (std::int64_t v = -V; v <= V; ++v)
            for (std::int64_t a = -w; a <= w; ++a)
                for (std::int64_t b = -w; b <= w; ++b) {
                    const Pose pose{yaw, p.cell * static_cast<double>(a), height + p.cell * static_cast<double>(v),
                                    p.cell * static_cast<double>(b)};
                    if (excluded(f.exclude, yaw, pose.tx, pose.tz)) continue;
                    const std::uint64_t h = score(surface, points, pose);
                    if (!best.any || h > best.hits) best = {h, true};
                }
    return best;
}

TEST(PlacementBruteForce, TheSearchFindsTheBestScoreOfEveryYaw) {
    const std::uint64_t families = test_support::kSanitized ? 30 : 160;
    for (std::uint64_t seed = 1; seed <= families; ++seed) {
        SCOPED_TRACE(::testing::Message() << "family " << seed);
        const Family f = make_family(seed);
        auto search = placement::Search::build(f.scan, f.params);
        ASSERT_TRUE(search) << search.error();
        const std::vector<Vec3> points = every_step(f.cloud, f.params.max_source_points);
        {
            // NaN is never equal to itself: compared as bits.
            const auto sampled = search->sample(f.cloud);
            ASSERT_EQ(sampled.size(), points.size());
            ASSERT_EQ(std::memcmp(sampled.data(), points.data(), points.size() * sizeof(Vec3)), 0);
        }
        const SurfaceCells surface(f.scan, f.params.cell, f.params.tolerance);
        const std::uint64_t yaws =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(360.0 / f.params.yaw_step_deg)), 1);
        ASSERT_EQ(search->yaw_count(), yaws);

        std::vector<YawBest> want(yaws);
        std::uint64_t overall = 0;
        for (std::uint64_t j = 0; j < yaws; ++j) {
            want[j] = brute(f, surface, points, j);
            if (want[j].any) overall = std::max(overall, want[j].hits);
        }

        for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            workers::Pool pool(threads);
            const auto found = search->best_per_yaw(points, f.heights, pool, f.exclude);
            std::size_t i = 0;
            for (std::uint64_t j = 0; j < yaws; ++j) {
                SCOPED_TRACE(::testing::Message() << "yaw " << j);
                if (!want[j].any) continue;  // wholly excluded: no entry
                ASSERT_LT(i, found.size());
                const auto& r = found[i++];
                ASSERT_EQ(r.yaw_index, j);
                EXPECT_EQ(r.hits, want[j].hits);
                EXPECT_EQ(r.scored, points.size());
                // The pose reported scores what the search says, and lies
                // outside the excluded region.
                ASSERT_LT(r.height, f.heights.size());
                EXPECT_DOUBLE_EQ(r.ty, f.heights[r.height] + f.params.cell * static_cast<double>(r.v));
                EXPECT_EQ(score(surface, points, Pose{r.yaw, r.tx, r.ty, r.tz}), r.hits);
                EXPECT_FALSE(excluded(f.exclude, r.yaw, r.tx, r.tz));
            }
            EXPECT_EQ(i, found.size());
            // A floor at the best score keeps exactly the yaws that reach it.
            const auto top = search->best_per_yaw(points, f.heights, pool, f.exclude, false, overall);
            std::size_t reaching = 0;
            for (std::uint64_t j = 0; j < yaws; ++j) reaching += want[j].any && want[j].hits >= overall;
            EXPECT_EQ(top.size(), reaching);
            for (const auto& r : top) EXPECT_EQ(r.hits, overall);
            EXPECT_LE(search->quick_floor(points, f.heights, pool, f.exclude), overall);
        }
    }
}

}  // namespace
