#include "core/bvh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sanitized.hpp"

namespace {

using bvh::Bvh;
using bvh::Triangle;
using bvh::Vec3;

const Triangle kUnit = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};

TEST(Rng, GoldenDraws) {
    bvh::Rng a(20250420);
    EXPECT_EQ(a.draw(), 0.9778837096136176);
    EXPECT_EQ(a.draw(), 0.5431945588251639);
    EXPECT_EQ(a.draw(), 0.29716186974090464);
    bvh::Rng b(0);
    EXPECT_EQ(b.draw(), 0.17545975040345752);
    EXPECT_EQ(b.draw(), 0.6660226166951394);
    EXPECT_EQ(b.draw(), 0.7022180730538407);
}

TEST(Sampling, GoldenPointsAndFolding) {
    auto s = bvh::sample_surface({kUnit}, 1, 20250420);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (Vec3{0.5431945588251639, 0.29716186974090464, 0}));
    auto f = bvh::sample_surface({kUnit}, 1, 0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], (Vec3{0.3339773833048606, 0.29778192694615935, 0}));
}

TEST(Sampling, EmptyDegenerateAndNonFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(bvh::sample_surface({}, 10, 1).empty());
    EXPECT_TRUE(bvh::sample_surface({kUnit}, 0, 1).empty());
    const Triangle flat = {Vec3{0, 0, 0}, Vec3{1, 1, 1}, Vec3{2, 2, 2}};
    EXPECT_TRUE(bvh::sample_surface({flat, flat}, 10, 1).empty());
    // Only non-finite triangles: nothing to sample.
    const Triangle far = {Vec3{0, 0, 0}, Vec3{inf, 0, 0}, Vec3{0, 1, 0}};
    EXPECT_TRUE(bvh::sample_surface({far, far}, 10, 1).empty());
}

// Triangles with a non-finite vertex (or an area that overflows) are left
// out: the others give exactly the samples they give on their own.
TEST(Sampling, NonFiniteTrianglesAreSkipped) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Triangle big = {Vec3{0, 0, 5}, Vec3{3, 0, 5}, Vec3{0, 1, 5}};
    const Triangle with_nan = {Vec3{0, 0, 0}, Vec3{nan, 0, 0}, Vec3{0, 1, 0}};
    const Triangle with_inf = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, -inf, 0}};
    const Triangle overflowing = {Vec3{-1e300, 0, 0}, Vec3{1e300, 0, 0}, Vec3{0, 1e300, 0}};
    const std::vector<Triangle> good = {kUnit, big};
    const std::vector<Triangle> mixed = {with_nan, kUnit, with_inf, big, overflowing};
    EXPECT_EQ(bvh::count_nonfinite(mixed), 3u);
    EXPECT_EQ(bvh::count_nonfinite(good), 0u);
    EXPECT_EQ(bvh::sample_surface(mixed, 5000, 7), bvh::sample_surface(good, 5000, 7));
    const auto indexed = bvh::sample_surface_indexed(mixed, 5000, 7);
    for (const auto& [p, i] : indexed) ASSERT_TRUE(i == 1 || i == 3) << i;
    const auto oriented = bvh::sample_surface_oriented(mixed, 100, 7);
    EXPECT_EQ(oriented.size(), 100u);
    // A draw of exactly zero lands at the front, where a skipped triangle
    // may stand: the first triangle that counts is taken instead.
    for (std::uint64_t seed = 0; seed < 64; ++seed)
        for (const auto& p : bvh::sample_surface({with_nan, kUnit}, 4, seed))
            for (double c : p) ASSERT_TRUE(std::isfinite(c));
}

TEST(Sampling, AreaWeightingAndDeterminism) {
    // Second triangle has three times the area of the first.
    const Triangle big = {Vec3{0, 0, 5}, Vec3{3, 0, 5}, Vec3{0, 1, 5}};
    auto s = bvh::sample_surface_indexed({kUnit, big}, 20000, 7);
    ASSERT_EQ(s.size(), 20000u);
    std::size_t on_big = 0;
    for (auto& [p, i] : s) on_big += i == 1;
    EXPECT_NEAR(static_cast<double>(on_big) / 20000.0, 0.75, 0.02);
    auto again = bvh::sample_surface_indexed({kUnit, big}, 20000, 7);
    EXPECT_EQ(s, again);
    auto o = bvh::sample_surface_oriented({kUnit, big}, 50, 7);
    ASSERT_EQ(o.size(), 50u);
    for (auto& op : o) EXPECT_EQ(op.normal, (Vec3{0, 0, 1}));
}

TEST(Bvh, Structure) {
    std::vector<Triangle> tris;
    for (int i = 0; i < 9; ++i) tris.push_back({Vec3{double(i), 0, 0}, Vec3{i + 1.0, 0, 0}, Vec3{double(i), 1, 0}});
    auto eight = Bvh::build(std::vector<Triangle>(tris.begin(), tris.begin() + 8));
    ASSERT_EQ(eight.nodes.size(), 1u);
    EXPECT_EQ(eight.nodes[0].count, 8u);
    auto nine = Bvh::build(tris);
    ASSERT_EQ(nine.nodes.size(), 3u);
    EXPECT_EQ(nine.nodes[0].count, 0u);
    EXPECT_EQ(nine.nodes[0].first, 1u);
    EXPECT_EQ(nine.nodes[1].count, 4u);
    EXPECT_EQ(nine.nodes[2].count, 5u);
    EXPECT_EQ(nine.nodes[0].right, 2u);
}

TEST(Bvh, NamedRayCases) {
    auto b = Bvh::build({kUnit});
    auto h = b.raycast({0.25, 0.25, 1}, {0, 0, -1}, 0, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->t, 1);
    EXPECT_EQ(h->u, 0.25);
    EXPECT_EQ(h->v, 0.25);
    EXPECT_FALSE(b.raycast({0.25, 0.25, 1}, {0, 0, -1}, 0, 1));
    EXPECT_FALSE(b.raycast({0.25, 0.25, 1}, {0, 0, -1}, 1, 10));
    // Parallel to the plane.
    EXPECT_FALSE(b.raycast({-1, 0.25, 0}, {1, 0, 0}, 0, 10));
    EXPECT_FALSE(Bvh::build({}).raycast({0, 0, 1}, {0, 0, -1}, 0, 10));
    // Shared edge of two coplanar triangles: one of them, never neither.
    const Triangle other = {Vec3{1, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}};
    auto two = Bvh::build({kUnit, other});
    auto e = two.raycast({0.5, 0.5, 1}, {0, 0, -1}, 0, 10);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->triangle, 0u);
    // A ray starting on a slab plane of an axis it runs parallel to.
    auto flatbox = Bvh::build({kUnit});
    EXPECT_TRUE(flatbox.raycast({0, 0.5, 1}, {0, 0, -1}, 0, 10));
}

// Brute force over the same triangles gives the same nearest t.
TEST(Bvh, MatchesBruteForce) {
    std::mt19937_64 g(42);
    std::uniform_real_distribution<double> u(-5, 5), s(-0.5, 0.5);
    std::vector<Triangle> tris;
    for (int i = 0; i < 3000; ++i) {
        Vec3 c{u(g), u(g), u(g)};
        tris.push_back({Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)}, Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)},
                        Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)}});
    }
    auto all = Bvh::build(tris);
    // One tree per triangle, built once: the reference is each triangle
    // alone, and rebuilding it for every ray only churns the allocator.
    std::vector<Bvh> singles;
    singles.reserve(tris.size());
    for (const auto& t : tris) singles.push_back(Bvh::build({t}));
    int hits = 0;
    for (int r = 0; r < 2000; ++r) {
        Vec3 o{u(g), u(g), u(g)}, d{u(g), u(g), u(g)};
        if (r % 10 == 0) d = {0, 0, 1};  // axis-parallel rays too
        auto h = all.raycast(o, d, 0, 1e9);
        std::optional<double> best;
        for (std::size_t i = 0; i < tris.size(); ++i) {
            auto hi = singles[i].raycast(o, d, 0, best.value_or(1e9));
            if (hi) best = hi->t;
        }
        ASSERT_EQ(h.has_value(), best.has_value()) << r;
        if (h) {
            EXPECT_EQ(h->t, *best);
            ++hits;
        }
    }
    EXPECT_GT(hits, 100);
}

// A vertex farther out than any room (1e6 m) leaves its triangle out, and it
// is counted with the non-finite ones: one giant triangle would otherwise
// draw nearly every sample.
TEST(Sampling, TrianglesWithAFarVertexAreSkippedAndCounted) {
    const Triangle big = {Vec3{0, 0, 5}, Vec3{3, 0, 5}, Vec3{0, 1, 5}};
    const std::vector<Triangle> good = {kUnit, big};
    for (const double far : {1000000.5, 1e18, 1e30, 3.4e38, -3.4e38}) {
        for (int corner = 0; corner < 3; ++corner)
            for (int axis = 0; axis < 3; ++axis) {
                SCOPED_TRACE(::testing::Message() << far << " corner " << corner << " axis " << axis);
                Triangle t = {Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{0, 2, 0}};
                t[corner][axis] = far;
                EXPECT_FALSE(bvh::finite_triangle(t));
                const std::vector<Triangle> mixed = {t, kUnit, big, t};
                EXPECT_EQ(bvh::count_nonfinite(mixed), 2u);
                EXPECT_EQ(bvh::sample_surface(mixed, 500, 3), bvh::sample_surface(good, 500, 3));
                const auto a = bvh::sample_surface_oriented(mixed, 200, 3), b = bvh::sample_surface_oriented(good, 200, 3);
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) {
                    EXPECT_EQ(a[i].point, b[i].point);
                    EXPECT_EQ(a[i].normal, b[i].normal);
                }
            }
    }
    // At the limit itself a vertex is still in reach.
    const Triangle edge = {Vec3{0, 0, 0}, Vec3{1e6, 0, 0}, Vec3{0, -1e6, 0}};
    EXPECT_TRUE(bvh::finite_triangle(edge));
    EXPECT_EQ(bvh::sample_surface({edge}, 10, 1).size(), 10u);
}

// A count far beyond memory is not refused up front: room is made as the
// samples come, and the run ends as any other that runs out of memory
// (std::bad_alloc, which the program's entry reports), never with a
// std::length_error. Run in a child under a small address-space limit.
TEST(Sampling, AHugeCountRunsOutOfMemoryOrdinarily) {
    if (test_support::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit lim{512u << 20, 512u << 20};
        ::setrlimit(RLIMIT_AS, &lim);
        int code = 3;
        try {
            (void)bvh::sample_surface_oriented({kUnit}, std::uint64_t{1} << 61, 1);
            code = 4;
        } catch (const std::bad_alloc&) {
            code = 0;
        } catch (const std::length_error&) {
            code = 1;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: length_error, 2: another exception, 4: returned";
}

}  // namespace
