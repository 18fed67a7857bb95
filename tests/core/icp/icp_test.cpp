#include "core/icp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using icp::Pose4Dof;
using icp::Vec3;
using bvh::OrientedPoint;

TEST(PointGrid, NearestMatchesBruteForce) {
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<OrientedPoint> pts;
    for (int i = 0; i < 2000; ++i) pts.push_back({{u(g), u(g), u(g)}, {0, 1, 0}});
    const double cell = 0.3;
    auto grid = icp::PointGrid::build(pts, cell);
    for (int q = 0; q < 500; ++q) {
        Vec3 p{u(g), u(g), u(g)};
        auto got = grid.nearest(p, cell);
        std::optional<std::pair<std::uint64_t, double>> want;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const double ex = pts[i].point[0] - p[0], ey = pts[i].point[1] - p[1], ez = pts[i].point[2] - p[2];
            const double d = std::sqrt((ex * ex + ey * ey) + ez * ez);
            if (d <= cell && (!want || d < want->second)) want = std::pair{std::uint64_t(i), d};
        }
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
            EXPECT_EQ(got->second, want->second);
        }
    }
    std::vector<OrientedPoint> none;
    EXPECT_FALSE(icp::PointGrid::build(none, 0.1).nearest({0, 0, 0}, 1));
}

// The k-d index must give exactly what the grid gives, ties included: points
// on a coarse lattice make many targets equally distant from a query.
TEST(NearestIndex, SameAnswersAsTheGrid) {
    std::mt19937_64 g(11);
    std::uniform_int_distribution<int> lattice(-20, 20);
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<OrientedPoint> pts;
    for (int i = 0; i < 3000; ++i) pts.push_back({{lattice(g) * 0.1, lattice(g) * 0.1, lattice(g) * 0.1}, {0, 1, 0}});
    for (int i = 0; i < 200; ++i) pts.push_back(pts[static_cast<std::size_t>(i) * 7]);  // exact duplicates
    const icp::NearestIndex index(pts);
    for (double cell : {0.05, 0.1, 0.3, 0.6}) {
        auto grid = icp::PointGrid::build(pts, cell);
        for (int q = 0; q < 2000; ++q) {
            Vec3 p = q % 2 ? Vec3{u(g), u(g), u(g)} : Vec3{lattice(g) * 0.05, lattice(g) * 0.05, lattice(g) * 0.05};
            auto a = grid.nearest(p, cell);
            auto b = index.nearest(p, cell, cell);
            ASSERT_EQ(a.has_value(), b.has_value()) << cell << " " << q;
            if (a) {
                EXPECT_EQ(a->first, b->first) << cell << " " << q;
                EXPECT_EQ(a->second, b->second);
            }
        }
    }
    std::vector<OrientedPoint> none;
    EXPECT_FALSE(icp::NearestIndex(none).nearest({0, 0, 0}, 1, 1));
}

// `tied` says whether another target lies exactly as far as the answer;
// without a tie, the answer of a large reach settles every smaller one.
TEST(NearestIndex, TiedWhenAnotherTargetIsExactlyAsFar) {
    std::mt19937_64 g(5);
    std::uniform_int_distribution<int> lattice(-15, 15);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    std::vector<OrientedPoint> pts;
    for (int i = 0; i < 2000; ++i) pts.push_back({{lattice(g) * 0.1, lattice(g) * 0.1, lattice(g) * 0.1}, {0, 1, 0}});
    for (int i = 0; i < 100; ++i) pts.push_back(pts[static_cast<std::size_t>(i) * 11]);  // exact duplicates
    const icp::NearestIndex index(pts);
    const double reach = 0.6;
    std::uint64_t ties = 0, lone = 0;
    for (int q = 0; q < 3000; ++q) {
        const Vec3 p = q % 2 ? Vec3{u(g), u(g), u(g)} : Vec3{lattice(g) * 0.05, lattice(g) * 0.05, lattice(g) * 0.05};
        bool tied = true;
        const auto hit = index.nearest(p, reach, reach, nullptr, &tied);
        std::uint64_t equal = 0;
        if (hit) {
            for (const auto& t : pts) {
                const double ex = t.point[0] - p[0], ey = t.point[1] - p[1], ez = t.point[2] - p[2];
                equal += std::sqrt((ex * ex + ey * ey) + ez * ez) == hit->second;
            }
        }
        ASSERT_EQ(tied, equal >= 2) << q;
        (tied ? ties : lone) += hit.has_value();
        if (tied) continue;
        for (const double r : {0.05, 0.1, 0.25, 0.35}) {
            const auto small = index.nearest(p, r, r);
            ASSERT_EQ(small.has_value(), hit && hit->second <= r) << q << " " << r;
            if (small) EXPECT_EQ(small->first, hit->first) << q << " " << r;
        }
    }
    // Both kinds were met.
    EXPECT_GT(ties, 100u);
    EXPECT_GT(lone, 100u);
}

// An asymmetric room: floor, two walls and a box, sampled with normals.
std::vector<OrientedPoint> room(std::uint64_t n) {
    using T = bvh::Triangle;
    std::vector<T> tris;
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        tris.push_back(T{a, b, c});
        tris.push_back(T{a, c, d});
    };
    quad({0, 0, 0}, {0, 0, 3}, {4, 0, 3}, {4, 0, 0});        // floor
    quad({0, 0, 0}, {4, 0, 0}, {4, 2.5, 0}, {0, 2.5, 0});    // back wall
    quad({0, 0, 0}, {0, 2.5, 0}, {0, 2.5, 3}, {0, 0, 3});    // left wall
    quad({1, 0.8, 1}, {1.6, 0.8, 1}, {1.6, 0.8, 1.5}, {1, 0.8, 1.5});  // table top
    quad({1, 0, 1}, {1, 0.8, 1}, {1, 0.8, 1.5}, {1, 0, 1.5});
    quad({1, 0, 1}, {1.6, 0, 1}, {1.6, 0.8, 1}, {1, 0.8, 1});
    return bvh::sample_surface_oriented(tris, n, 20250420);
}

TEST(Icp, RecoversKnownPose) {
    auto target = room(6000);
    // The source is the target moved by the inverse of a known pose.
    const Pose4Dof truth{0.05, 0.12, -0.03, 0.08};
    std::vector<Vec3> source;
    const double c = std::cos(-truth.yaw), s = std::sin(-truth.yaw);
    for (auto& t : room(4000)) {
        const Vec3 p{t.point[0] - truth.tx, t.point[1] - truth.ty, t.point[2] - truth.tz};
        source.push_back({c * p[0] + s * p[2], p[1], c * p[2] - s * p[0]});
    }
    auto r = icp::refine(source, target, Pose4Dof{}, icp::IcpParams{});
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->pose.yaw, truth.yaw, 0.2 * M_PI / 180);
    EXPECT_NEAR(r->pose.tx, truth.tx, 0.01);
    EXPECT_NEAR(r->pose.ty, truth.ty, 0.01);
    EXPECT_NEAR(r->pose.tz, truth.tz, 0.01);
    EXPECT_LT(r->rms, 0.01);
}

TEST(Icp, EdgeCases) {
    std::vector<OrientedPoint> target;
    for (int i = 0; i < 12; ++i) target.push_back({{i * 0.01, 0, i * 0.02}, {0, 1, 0}});
    std::vector<Vec3> same;
    for (auto& t : target) same.push_back(t.point);
    auto r = icp::refine(same, target, Pose4Dof{}, icp::IcpParams{});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->iterations, 1u);
    EXPECT_EQ(r->rms, 0);
    EXPECT_EQ(r->median, 0);
    EXPECT_EQ(r->pose.yaw, 0);

    // A floor-only target moves ty alone.
    std::vector<Vec3> up;
    for (auto& t : target) up.push_back({t.point[0], 0.05, t.point[2]});
    auto f = icp::refine(up, target, Pose4Dof{}, icp::IcpParams{});
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->pose.ty, -0.05, 1e-6);
    EXPECT_NEAR(f->pose.tx, 0, 1e-9);
    EXPECT_NEAR(f->pose.yaw, 0, 1e-9);

    // Nine matches stop before any update.
    std::vector<Vec3> nine(same.begin(), same.begin() + 9);
    auto s = icp::refine(nine, target, Pose4Dof{0.1, 0, 0, 0}, icp::IcpParams{});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pose.yaw, 0.1);
    EXPECT_TRUE(std::isinf(s->rms));
    EXPECT_EQ(s->iterations, 0u);

    // A trim above 1 keeps all the correspondences found, never more.
    icp::IcpParams p;
    p.trim = 5;
    auto t = icp::refine(same, target, Pose4Dof{}, p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->correspondences, 12u);

    EXPECT_FALSE(icp::refine({}, target, Pose4Dof{}, p));
    EXPECT_FALSE(icp::refine(same, {}, Pose4Dof{}, p));
    p.iterations = 0;
    auto z = icp::refine(same, target, Pose4Dof{}, p);
    ASSERT_TRUE(z);
    EXPECT_TRUE(std::isinf(z->median));
    EXPECT_FALSE(z->converged);
}

}  // namespace

namespace {

// A dense flat patch, as a scan of a table top or a floor gives: queries
// some way above it must open only the few nodes around their foot point,
// not every node whose split plane lies within reach, and must still find
// exactly what the grid finds.
TEST(NearestIndex, QueriesOffADenseFlatPatchStayCheap) {
    std::vector<OrientedPoint> pts;
    bvh::Rng rng(5);
    for (int i = 0; i < 100000; ++i) pts.push_back({{2 * rng.draw() - 1, 0.0, 2 * rng.draw() - 1}, {0, 1, 0}});
    const icp::NearestIndex index(pts);
    struct Case {
        Vec3 query;
        double reach;
        bool found;
    };
    const Case cases[] = {
        {{0.1, 0.3, -0.2}, 0.6, true},   // above the patch, within reach
        {{0.9, 0.45, 0.9}, 0.6, true},   // above a corner
        {{1.3, 0.2, 0.0}, 0.6, true},    // beside the patch, within reach
        {{0.0, 0.5, 0.0}, 0.3, false},   // above it, out of reach
        {{3.0, 0.0, 3.0}, 0.6, false},   // far off to the side
    };
    for (const Case& c : cases) {
        icp::QueryStats stats;
        const auto got = index.nearest(c.query, c.reach, c.reach, &stats);
        ASSERT_EQ(got.has_value(), c.found) << c.query[0] << " " << c.query[1] << " " << c.query[2];
        // A search pruned by the split planes alone measures tens of
        // thousands of targets here.
        EXPECT_LT(stats.points, 400u) << c.query[0] << " " << c.query[1] << " " << c.query[2];
        EXPECT_LT(stats.nodes, 400u);
        if (got) {
            const auto want = icp::PointGrid::build(pts, c.reach).nearest(c.query, c.reach);
            ASSERT_TRUE(want);
            EXPECT_EQ(got->first, want->first);
            EXPECT_EQ(got->second, want->second);
        }
    }
    // A query that is not a point finds nothing, as in the grid.
    EXPECT_FALSE(index.nearest({NAN, 0, 0}, 0.6, 0.6));
    EXPECT_FALSE(icp::PointGrid::build(pts, 0.6).nearest({NAN, 0, 0}, 0.6));
}

// The refinement reports each completed iteration, in order, on the calling
// thread, and its result does not depend on being watched.
TEST(Icp, ReportsEveryIteration) {
    auto target = room(3000);
    std::vector<Vec3> source;
    for (auto& t : room(2000)) source.push_back({t.point[0] + 0.05, t.point[1], t.point[2] - 0.04});
    std::vector<std::uint64_t> seen;
    auto watched = icp::refine(source, target, Pose4Dof{}, icp::IcpParams{}, [&](std::uint64_t j) { seen.push_back(j); });
    auto plain = icp::refine(source, target, Pose4Dof{}, icp::IcpParams{});
    ASSERT_TRUE(watched && plain);
    ASSERT_EQ(seen.size(), watched->iterations);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
    EXPECT_EQ(watched->pose.yaw, plain->pose.yaw);
    EXPECT_EQ(watched->pose.tx, plain->pose.tx);
    EXPECT_EQ(watched->pose.tz, plain->pose.tz);
}

// A corridor 12 m long, 2.5 m wide and 2.6 m high: floor, ceiling, both
// side walls and, `ends` given, its end walls; placed by `at`.
std::vector<bvh::Triangle> corridor(bool ends, const Pose4Dof& at = {}) {
    using T = bvh::Triangle;
    std::vector<T> tris;
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        tris.push_back(T{a, b, c});
        tris.push_back(T{a, c, d});
    };
    const double x = 6, z = 1.25, h = 2.6;
    quad({-x, 0, -z}, {x, 0, -z}, {x, 0, z}, {-x, 0, z});
    quad({-x, h, -z}, {x, h, -z}, {x, h, z}, {-x, h, z});
    quad({-x, 0, -z}, {x, 0, -z}, {x, h, -z}, {-x, h, -z});
    quad({-x, 0, z}, {x, 0, z}, {x, h, z}, {-x, h, z});
    if (ends) {
        quad({-x, 0, -z}, {-x, h, -z}, {-x, h, z}, {-x, 0, z});
        quad({x, 0, -z}, {x, h, -z}, {x, h, z}, {x, 0, z});
    }
    // Written to six decimals, as a mesh file holds it: a floor's normal
    // leans by a millionth.
    for (auto& t : tris)
        for (auto& v : t) {
            v = at.apply(v);
            for (double& c : v) c = std::round(c * 1e6) / 1e6;
        }
    return tris;
}

// The points of `tris` with x in [x0, x1], each moved by seeded noise of
// `sigma` metres along every axis.
std::vector<Vec3> section(const std::vector<bvh::Triangle>& tris, double x0, double x1, double sigma,
                          std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> noise(0, sigma);
    std::vector<Vec3> out;
    for (const auto& p : bvh::sample_surface(tris, 40000, seed))
        if (p[0] >= x0 && p[0] <= x1) out.push_back({p[0] + noise(g), p[1] + noise(g), p[2] + noise(g)});
    return out;
}

// A section from the middle of a corridor fixes nothing along it: the
// refinement must not move the cloud along the axis, however the noise
// leans, while it still settles across, vertically and in yaw. A step along
// a direction nothing holds once took clouds like this hundreds of metres
// off in one iteration.
TEST(Icp, NoStepAlongADirectionNothingFixes) {
    // Turned and moved off the origin, as a scan is: the normals' rounding
    // and the turn about the origin leave the axis nearly, not exactly, free.
    const Pose4Dof at{-0.9294, 3.0, 0.0, -4.0};
    const auto target = bvh::sample_surface_oriented(corridor(true, at), 60000, 20250420);
    const double ax = std::cos(at.yaw), az = -std::sin(at.yaw);  // the corridor's axis
    for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
        std::vector<Vec3> source;
        for (const Vec3& p : section(corridor(false), -2.5, 2.5, 0.01, seed)) source.push_back(at.apply(p));
        const Pose4Dof start{0.02, 0.3 * ax + 0.05 * az, 0.04, 0.3 * az - 0.05 * ax};
        const auto r = icp::refine(source, target, start, icp::IcpParams{});
        ASSERT_TRUE(r);
        // How far the refinement moved the section's middle along the axis.
        const Vec3 mid0 = start.apply(at.apply({0, 1.3, 0})), mid1 = r->pose.apply(at.apply({0, 1.3, 0}));
        const double along = (mid1[0] - mid0[0]) * ax + (mid1[2] - mid0[2]) * az;
        EXPECT_LT(std::fabs(along), 0.05) << seed;
        EXPECT_NEAR(r->pose.ty, 0, 0.02) << seed;
        EXPECT_NEAR(r->pose.yaw, 0, 0.2 * M_PI / 180) << seed;
        EXPECT_LT(r->median, 0.03) << seed;
        EXPECT_GT(r->overlap, 0.95) << seed;
    }
}

// A scan's faces never face exactly one way: a finely divided mesh written
// to a few decimals leans each triangle a little, this way or that. Along a
// corridor's axis the leans hold the section by next to nothing, and the
// least-squares step there is the depth noise divided by that next to
// nothing: it must not be taken. From the true placement the section stays
// where it is along the axis.
TEST(Icp, NoStepFollowsNoiseAlongADirectionHeldByNextToNothing) {
    const Pose4Dof at{0.4, -1.0, 0.0, 2.0};
    const double ax = std::cos(at.yaw), az = -std::sin(at.yaw);  // the corridor's axis
    auto target = bvh::sample_surface_oriented(corridor(false, at), 60000, 77);
    std::mt19937_64 g(78);
    std::normal_distribution<double> lean(0, 1e-4);
    for (auto& t : target) {
        const double l = lean(g);
        Vec3 n{t.normal[0] + l * ax, t.normal[1], t.normal[2] + l * az};
        const double len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
        t.normal = {n[0] / len, n[1] / len, n[2] / len};
    }
    for (std::uint64_t seed : {12, 13}) {
        std::vector<Vec3> source;
        for (const Vec3& p : section(corridor(false), -2.5, 2.5, 0.01, seed)) source.push_back(at.apply(p));
        const auto r = icp::refine(source, target, Pose4Dof{}, icp::IcpParams{});
        ASSERT_TRUE(r);
        const Vec3 mid = r->pose.apply(at.apply({0, 1.3, 0})), home = at.apply({0, 1.3, 0});
        const double along = (mid[0] - home[0]) * ax + (mid[2] - home[2]) * az;
        EXPECT_LT(std::fabs(along), 0.02) << seed;
        EXPECT_LT(r->median, 0.02) << seed;
    }
}

// A direction held weakly, yet held: a corridor whose walls close in by a
// degree each, and a cloud of it 6 cm narrower than the scan (another
// scale, a scan of the walls' other face). Sliding towards the narrow end
// brings both walls onto the cloud's, and the least-squares step says to go
// nearly two metres in one; the correspondences, matched within the
// step's distance, tell nothing of what lies that far. No single step moves
// the cloud farther than that distance.
TEST(Icp, OneStepReachesNoFartherThanItsCorrespondences) {
    const double tilt = std::tan(M_PI / 180.0);
    const auto wall_z = [&](double x, double inset) { return 1.25 + tilt * x - inset; };
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> ux(-6, 6), uy(0, 2.6), uz(-1, 1);
    // The floor, the ceiling and both walls; the walls' normals lean with
    // them.
    const auto surface = [&](double x0, double x1, double inset, std::size_t n) {
        std::vector<OrientedPoint> out;
        const double wn = 1 / std::sqrt(1 + tilt * tilt);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = x0 + (ux(g) + 6) / 12 * (x1 - x0);
            switch (i % 4) {
                case 0: out.push_back({{x, 0, uz(g) * wall_z(x, inset)}, {0, 1, 0}}); break;
                case 1: out.push_back({{x, 2.6, uz(g) * wall_z(x, inset)}, {0, -1, 0}}); break;
                case 2: out.push_back({{x, uy(g), wall_z(x, inset)}, {tilt * wn, 0, -wn}}); break;
                default: out.push_back({{x, uy(g), -wall_z(x, inset)}, {tilt * wn, 0, wn}}); break;
            }
        }
        return out;
    };
    const auto target = surface(-6, 6, 0, 60000);
    std::vector<Vec3> source;
    for (const auto& p : surface(-2.5, 2.5, 0.03, 20000)) source.push_back(p.point);
    icp::IcpParams p;
    p.iterations = 1;
    p.trim = 1.0;
    const auto r = icp::refine(source, target, Pose4Dof{}, p);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->iterations, 1u);
    const double moved = std::sqrt((r->pose.tx * r->pose.tx + r->pose.ty * r->pose.ty) + r->pose.tz * r->pose.tz);
    // It does step towards the narrow end, as far as it may.
    EXPECT_LT(r->pose.tx, -0.1);
    EXPECT_LE(moved, p.start_distance * (1 + 1e-9));
}

// The figures returned are those of the pose returned: after one step from
// a start 8 cm off, the median, overlap, count and rms are what the
// correspondences at the new pose give (found here by brute force), not
// those measured before the step.
TEST(Icp, FiguresAreMeasuredAtThePoseReturned) {
    const auto target = room(6000);
    std::vector<Vec3> source;
    for (const auto& t : room(3000)) source.push_back({t.point[0] + 0.06, t.point[1], t.point[2] - 0.05});
    icp::IcpParams p;
    p.iterations = 1;
    p.trim = 0.7;
    const auto r = icp::refine(source, target, Pose4Dof{}, p);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->iterations, 1u);
    EXPECT_GT(std::hypot(r->pose.tx, r->pose.tz), 0.03);
    const double d = p.start_distance;
    struct Hit {
        double distance, residual;
    };
    std::vector<Hit> hits;
    for (const Vec3& s : source) {
        const Vec3 q = r->pose.apply(s);
        std::optional<Hit> best;
        for (const auto& t : target) {
            const double ex = t.point[0] - q[0], ey = t.point[1] - q[1], ez = t.point[2] - q[2];
            const double dist = std::sqrt((ex * ex + ey * ey) + ez * ez);
            if (dist <= d && (!best || dist < best->distance))
                best = Hit{dist, ((q[0] - t.point[0]) * t.normal[0] + (q[1] - t.point[1]) * t.normal[1]) +
                                     (q[2] - t.point[2]) * t.normal[2]};
        }
        if (best) hits.push_back(*best);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    const std::size_t keep = static_cast<std::size_t>(0.7 * static_cast<double>(hits.size()));
    double r2 = 0;
    for (std::size_t i = 0; i < keep; ++i) r2 += hits[i].residual * hits[i].residual;
    EXPECT_EQ(r->correspondences, keep);
    EXPECT_DOUBLE_EQ(r->overlap, static_cast<double>(hits.size()) / static_cast<double>(source.size()));
    EXPECT_NEAR(r->median, hits[keep / 2].distance, 1e-12);
    EXPECT_NEAR(r->rms, std::sqrt(r2 / static_cast<double>(keep)), 1e-9);
}

// The stiffness of a cloud's correspondences, as the share of its surface
// facing each direction: a corridor section without its end walls leaves
// its axis free, a patch of floor and ceiling every horizontal direction
// and yaw; a corner of a room with a box fixes all four.
TEST(Stiffness, NamesTheDirectionsNothingFixes) {
    struct Case {
        const char* name;
        std::vector<bvh::OrientedPoint> surface;
        int free;
    };
    std::vector<bvh::OrientedPoint> patch;
    for (const auto& p : bvh::sample_surface_oriented(corridor(false), 40000, 7))
        if (std::fabs(p.normal[1]) > 0.5 && p.point[0] > -1 && p.point[0] < 1) patch.push_back(p);
    std::vector<bvh::OrientedPoint> section;
    for (const auto& p : bvh::sample_surface_oriented(corridor(false), 40000, 7))
        if (p.point[0] > -2.5 && p.point[0] < 2.5) section.push_back(p);
    const Case cases[] = {{"corridor section", section, 1}, {"floor and ceiling", patch, 3}, {"room corner", room(20000), 0}};
    for (const Case& c : cases) {
        std::vector<Vec3> pts, normals;
        for (const auto& p : c.surface) pts.push_back(p.point), normals.push_back(p.normal);
        const auto st = icp::stiffness(pts, normals);
        int free = 0;
        for (int i = 0; i < 4; ++i) free += st.values[i] / static_cast<double>(st.count) < 0.01;
        EXPECT_EQ(free, c.free) << c.name << " " << st.values[0] << " " << st.values[1];
        if (c.free == 1) {
            // The corridor's axis, x.
            EXPECT_GT(std::fabs(st.vectors[0][1]), 0.99) << c.name;
        }
        for (int i = 1; i < 4; ++i) EXPECT_LE(st.values[i - 1], st.values[i]);
    }
}

// The eigen-decomposition gives back the matrix it was given.
TEST(Stiffness, EigenDecompositionReconstructs) {
    const double a[4][4] = {{4, 1, 0.5, 0}, {1, 3, 0, 0.2}, {0.5, 0, 2, 0.1}, {0, 0.2, 0.1, 1e-9}};
    std::array<double, 4> values{};
    std::array<std::array<double, 4>, 4> vectors{};
    icp::eigen_sym4(a, values, vectors);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double m = 0;
            for (int k = 0; k < 4; ++k) m += values[k] * vectors[k][i] * vectors[k][j];
            EXPECT_NEAR(m, a[i][j], 1e-12) << i << " " << j;
        }
    for (int i = 1; i < 4; ++i) EXPECT_LE(values[i - 1], values[i]);
}

}  // namespace
