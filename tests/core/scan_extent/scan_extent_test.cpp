// The extent of a scan: every sample lies in it, and a point outside is
// never put farther out than it is, nor much nearer along a side, on
// seeded rooms of any size, turn and place.
#include "core/scan_extent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using scan_extent::Vec3;

struct Room {
    double w, h, d, yaw, x, z;  // size, turn about +Y and place of the centre; the floor at y = 0

    // From room coordinates (centred, axis-aligned) to the scan's.
    Vec3 place(const Vec3& p) const {
        const double c = std::cos(yaw), s = std::sin(yaw);
        return {c * p[0] + s * p[2] + x, p[1], -s * p[0] + c * p[2] + z};
    }
    Vec3 local(const Vec3& q) const {
        const double c = std::cos(yaw), s = std::sin(yaw);
        const double px = q[0] - x, pz = q[2] - z;
        return {c * px - s * pz, q[1], s * px + c * pz};
    }
    // How far past the room's walls, floor and ceiling q lies: along each
    // axis, and the true distance.
    double past_sides(const Vec3& q) const {
        const Vec3 p = local(q);
        return std::max({0.0, std::fabs(p[0]) - w / 2, std::fabs(p[2]) - d / 2, -p[1], p[1] - h});
    }
    double distance(const Vec3& q) const {
        const Vec3 p = local(q);
        const double a = std::max(0.0, std::fabs(p[0]) - w / 2), b = std::max(0.0, std::fabs(p[2]) - d / 2),
                     c = std::max({0.0, -p[1], p[1] - h});
        return std::sqrt(a * a + b * b + c * c);
    }
};

// Samples on the room's six faces.
std::vector<Vec3> surface(const Room& r, std::mt19937_64& rng, int n) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const double a = u(rng), b = u(rng);
        Vec3 p;
        switch (i % 6) {
            case 0: p = {(a - 0.5) * r.w, 0.0, (b - 0.5) * r.d}; break;
            case 1: p = {(a - 0.5) * r.w, r.h, (b - 0.5) * r.d}; break;
            case 2: p = {-r.w / 2, a * r.h, (b - 0.5) * r.d}; break;
            case 3: p = {r.w / 2, a * r.h, (b - 0.5) * r.d}; break;
            case 4: p = {(a - 0.5) * r.w, a * r.h, -r.d / 2}; break;
            default: p = {(b - 0.5) * r.w, a * r.h, r.d / 2}; break;
        }
        out.push_back(r.place(p));
    }
    return out;
}

TEST(ScanExtent, HoldsEverySampleAndMeasuresPointsOutsideOnSeededRooms) {
    // The hull is taken over the samples' lattice cells, so it may stand up
    // to a cell's diagonal beyond the samples, and its sides lean a little
    // against a turned room's walls.
    const double slack = 0.1;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const Room room{4 + 8 * u(rng), 2.2 + 2.3 * u(rng), 3 + 6 * u(rng), 2 * M_PI * u(rng),
                        (u(rng) - 0.5) * 5, (u(rng) - 0.5) * 5};
        auto samples = surface(room, rng, 6000);
        // A mesh's corners are among its samples' hull: with them the hull
        // holds the whole room.
        for (double cx : {-0.5, 0.5})
            for (double cz : {-0.5, 0.5})
                for (double cy : {0.0, 1.0}) samples.push_back(room.place({cx * room.w, cy * room.h, cz * room.d}));
        const auto e = scan_extent::of(samples);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        ASSERT_GE(e.hull.size(), 3u);
        EXPECT_LE(e.hull.size(), 64u) << "the lattice keeps a room's hull to a few corners";
        for (const auto& s : samples) ASSERT_EQ(scan_extent::outside(e, s), 0.0);
        for (int i = 0; i < 2000; ++i) {
            const Vec3 q = room.place({(u(rng) - 0.5) * (room.w + 4), -1.5 + (room.h + 3) * u(rng),
                                       (u(rng) - 0.5) * (room.d + 4)});
            const double got = scan_extent::outside(e, q);
            // Never farther out than the point is from the samples' room;
            // along a side, at most the hull's slack nearer.
            ASSERT_LE(got, room.distance(q) + 1e-9) << q[0] << " " << q[1] << " " << q[2];
            ASSERT_GE(got, room.past_sides(q) - slack) << q[0] << " " << q[1] << " " << q[2];
        }
    }
}

TEST(ScanExtent, CasesByHand) {
    // A 4 × 2.5 × 3 room on the lattice, unturned: the hull is the room.
    const Room room{4, 2.5, 3, 0, 0, 0};
    std::mt19937_64 rng(7);
    auto samples = surface(room, rng, 3000);
    // Corners of the room, so that the hull reaches them exactly.
    for (double x : {-2.0, 2.0})
        for (double z : {-1.5, 1.5}) samples.push_back({x, 0.0, z});
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    samples.push_back({nan, 1.0, 0.0});  // passed over, not a corner at nowhere
    samples.push_back({0.0, inf, 0.0});
    const auto e = scan_extent::of(samples);
    EXPECT_DOUBLE_EQ(e.low, 0.0);
    EXPECT_NEAR(e.high, 2.5, 1e-9);
    const struct {
        const char* what;
        Vec3 p;
        double lo, hi;
    } cases[] = {
        {"centre", {0, 1.2, 0}, 0, 0},
        {"on a wall", {2.0, 1.0, 0.3}, 0, 0},
        {"30 cm past a side wall", {2.3, 1.0, 0.3}, 0.3, 0.3},
        {"1 m past an end wall", {0.5, 1.0, -2.5}, 1.0, 1.0},
        {"50 cm above the ceiling", {0, 3.0, 0}, 0.5, 0.5},
        {"40 cm below the floor", {1, -0.4, 1}, 0.4, 0.4},
        {"past a corner: the larger of the two", {2.3, 1.0, 1.9}, 0.4, 0.4},
        {"past a wall and above the ceiling", {2.2, 3.1, 0}, 0.6, 0.6},
    };
    for (const auto& c : cases) {
        const double got = scan_extent::outside(e, c.p);
        EXPECT_GE(got, c.lo - 0.06) << c.what;  // the hull's cells may stand a little out
        EXPECT_LE(got, c.hi + 1e-9) << c.what;
    }
    EXPECT_EQ(scan_extent::outside(e, {nan, 1, 0}), inf);
    EXPECT_EQ(scan_extent::outside(e, {0, 1, inf}), inf);
}

TEST(ScanExtent, NoSamplesAndOneSample) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto none = scan_extent::of({});
    EXPECT_TRUE(none.hull.empty());
    EXPECT_EQ(scan_extent::outside(none, {0, 0, 0}), inf);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(scan_extent::of({{nan, nan, nan}}).hull.empty());

    // One sample is a cell: the point itself is in it, one a metre off is
    // about a metre out.
    const auto one = scan_extent::of({{1.02, 0.5, -3.01}});
    ASSERT_GE(one.hull.size(), 3u);
    EXPECT_EQ(scan_extent::outside(one, {1.02, 0.5, -3.01}), 0.0);
    EXPECT_NEAR(scan_extent::outside(one, {2.02, 0.5, -3.01}), 1.0, 0.06);
    EXPECT_NEAR(scan_extent::outside(one, {1.02, 1.5, -3.01}), 1.0, 1e-12);
}

// Samples out of reach bound nothing; a far point is measured without
// overflow as far outside.
TEST(ScanExtent, FarSamplesArePassedOver) {
    std::mt19937_64 rng(5);
    const auto samples = surface(Room{4, 2.5, 3, 0.4, 1, -2}, rng, 3000);
    const auto e = scan_extent::of(samples);
    for (const double far : {1000000.5, 1e18, 1e30, 3.4e38, -3.4e38}) {
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(::testing::Message() << far << " axis " << axis);
            Vec3 q{1, 1, -2};
            q[axis] = far;
            auto with = samples;
            with.insert(with.begin() + 10, q);
            const auto f = scan_extent::of(with);
            EXPECT_EQ(f.hull, e.hull);
            EXPECT_EQ(f.low, e.low);
            EXPECT_EQ(f.high, e.high);
            const double d = scan_extent::outside(e, q);
            EXPECT_GT(d, 1e5);
        }
    }
}

}  // namespace
