// The four-wide walk the ray cast uses must give exactly the answer of the
// plain walk over `nodes`: the same t, u and v to the bit and the same
// triangle, also where several triangles are hit at the same t (shared
// edges, shared vertices, duplicates) and the search order decides.
#include "core/bvh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using bvh::Bvh;
using bvh::RayHit;
using bvh::Triangle;
using bvh::Vec3;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const std::optional<RayHit>& h) {
    if (!h) return "none";
    char buf[160];
    std::snprintf(buf, sizeof buf, "t=%a tri=%llu u=%a v=%a", h->t, static_cast<unsigned long long>(h->triangle), h->u,
                  h->v);
    return buf;
}

struct Ray {
    Vec3 o, d;
    double t_min = 0, t_max = kInf;
};

// Casts every ray both ways; returns how many hit, and fails on the first
// difference.
int expect_same(const Bvh& b, const std::vector<Ray>& rays) {
    int hits = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const Ray& r = rays[i];
        const auto wide = b.raycast(r.o, r.d, r.t_min, r.t_max);
        const auto plain = b.raycast_binary(r.o, r.d, r.t_min, r.t_max);
        const bool same = wide.has_value() == plain.has_value() &&
                          (!wide || (same_bits(wide->t, plain->t) && wide->triangle == plain->triangle &&
                                     same_bits(wide->u, plain->u) && same_bits(wide->v, plain->v)));
        EXPECT_TRUE(same) << "ray " << i << ": wide " << describe(wide) << ", plain " << describe(plain);
        if (!same) return hits;
        hits += wide.has_value();
    }
    return hits;
}

// The leaves of the binary tree, left to right.
void leaves_in_order(const Bvh& b, std::uint32_t at, std::vector<std::uint32_t>& out) {
    const bvh::BvhNode& n = b.nodes[at];
    if (n.count > 0) {
        out.push_back(at);
        return;
    }
    leaves_in_order(b, n.first, out);
    leaves_in_order(b, n.right, out);
}

// The leaves the wide tree reaches, left to right, as (first, count), and a
// check of every child's box and triangle data against the binary tree.
void wide_leaves(const Bvh& b, std::uint32_t at, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    const bvh::WideNode& n = b.wide.nodes[at];
    ASSERT_GE(n.used, 1u);
    ASSERT_LE(n.used, 4u);
    for (std::uint32_t k = 0; k < n.used; ++k) {
        if (n.count[k] == 0) {
            ASSERT_LT(n.index[k], b.wide.nodes.size());
            ASSERT_GT(n.index[k], at);  // children come after their parent
            wide_leaves(b, n.index[k], out);
            continue;
        }
        out.emplace_back(n.first[k], n.count[k]);
        ASSERT_LE(n.index[k] + (n.count[k] + 1) / 2, b.wide.pairs.size());
        for (std::uint32_t j = 0; j < n.count[k] + n.count[k] % 2; ++j) {
            const bvh::TrianglePair& p = b.wide.pairs[n.index[k] + j / 2];
            const std::uint32_t lane = j % 2;
            for (int a = 0; a < 3; ++a) {
                if (j < n.count[k]) {
                    const Triangle& t = b.triangles[b.order[n.first[k] + j]];
                    EXPECT_TRUE(same_bits(p.a[a][lane], t[0][a]));
                    EXPECT_TRUE(same_bits(p.e1[a][lane], t[1][a] - t[0][a]));
                    EXPECT_TRUE(same_bits(p.e2[a][lane], t[2][a] - t[0][a]));
                } else {  // padding: all zero, parallel to every ray
                    EXPECT_EQ(p.a[a][lane], 0.0);
                    EXPECT_EQ(p.e1[a][lane], 0.0);
                    EXPECT_EQ(p.e2[a][lane], 0.0);
                }
            }
        }
    }
}

// The wide tree covers the binary tree's leaves, left to right, each once,
// with the binary boxes unchanged.
void expect_faithful(const Bvh& b) {
    ASSERT_FALSE(b.wide.nodes.empty());
    std::vector<std::uint32_t> plain;
    leaves_in_order(b, 0, plain);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wide;
    wide_leaves(b, 0, wide);
    ASSERT_EQ(wide.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(wide[i].first, b.nodes[plain[i]].first) << i;
        EXPECT_EQ(wide[i].second, b.nodes[plain[i]].count) << i;
    }
    // Every wide child's box is the box of some binary node.
    for (const bvh::WideNode& n : b.wide.nodes)
        for (std::uint32_t k = 0; k < n.used; ++k) {
            bool found = false;
            for (const bvh::BvhNode& bn : b.nodes) {
                bool eq = true;
                for (int a = 0; a < 3; ++a)
                    eq = eq && same_bits(n.lo[a][k], bn.min[a]) && same_bits(n.hi[a][k], bn.max[a]);
                if (eq && (n.count[k] == 0 || (bn.first == n.first[k] && bn.count == n.count[k]))) {
                    found = true;
                    break;
                }
            }
            EXPECT_TRUE(found);
        }
}

// An n × n grid of unit squares, two triangles each, in the plane through
// `o` spanned by `u` and `v`; every interior edge is shared.
void grid(std::vector<Triangle>& out, const Vec3& o, const Vec3& u, const Vec3& v, int n) {
    auto at = [&](int i, int j) {
        return Vec3{o[0] + i * u[0] + j * v[0], o[1] + i * u[1] + j * v[1], o[2] + i * u[2] + j * v[2]};
    };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            out.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            out.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
}

// Rays aimed at the grid's vertices, edge midpoints and cell centres, from
// a few origins, straight and slanted.
std::vector<Ray> rays_at_grid(const Vec3& o, const Vec3& u, const Vec3& v, const Vec3& normal, int n) {
    std::vector<Ray> rays;
    const Vec3 origins[] = {{0.3, 0.2, 1.0}, {0.5, 0.5, 0.5}, {-2, 3, 4}};
    for (int j = 0; j <= 2 * n; ++j)
        for (int i = 0; i <= 2 * n; ++i) {
            const double a = i / 2.0, b = j / 2.0;
            const Vec3 p{o[0] + a * u[0] + b * v[0], o[1] + a * u[1] + b * v[1], o[2] + a * u[2] + b * v[2]};
            // Straight down the normal, from above.
            rays.push_back({{p[0] + 2 * normal[0], p[1] + 2 * normal[1], p[2] + 2 * normal[2]},
                            {-normal[0], -normal[1], -normal[2]}});
            for (const Vec3& q : origins) {
                const Vec3 s{q[0] + p[0] + 3 * normal[0], q[1] + p[1] + 3 * normal[1], q[2] + p[2] + 3 * normal[2]};
                rays.push_back({s, {p[0] - s[0], p[1] - s[1], p[2] - s[2]}});
            }
        }
    return rays;
}

TEST(WideTree, EmptyAndSingleLeaf) {
    const Bvh none = Bvh::build({});
    EXPECT_TRUE(none.wide.nodes.empty());
    EXPECT_TRUE(none.wide.pairs.empty());
    EXPECT_FALSE(none.raycast({0, 0, 1}, {0, 0, -1}, 0, 10));

    // Up to 8 triangles: a root leaf, the only child of the wide root.
    std::vector<Triangle> tris;
    for (int i = 0; i < 7; ++i) tris.push_back({Vec3{double(i), 0, 0}, Vec3{i + 1.0, 0, 0}, Vec3{double(i), 1, 0}});
    const Bvh seven = Bvh::build(tris);
    ASSERT_EQ(seven.wide.nodes.size(), 1u);
    EXPECT_EQ(seven.wide.nodes[0].used, 1u);
    EXPECT_EQ(seven.wide.nodes[0].count[0], 7u);
    EXPECT_EQ(seven.wide.pairs.size(), 4u);  // the seventh triangle is padded
    expect_faithful(seven);
    const auto h = seven.raycast({3.25, 0.25, 1}, {0, 0, -1}, 0, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->triangle, 3u);
    EXPECT_EQ(h->t, 1);
}

TEST(WideTree, FaithfulToTheBinaryTree) {
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> u(-5, 5);
    // Sizes around the leaf size and around the points where a level of the
    // wide tree is half used.
    for (std::size_t n : {1, 2, 8, 9, 16, 17, 33, 64, 65, 100, 257, 1000, 4099}) {
        std::vector<Triangle> tris;
        for (std::size_t i = 0; i < n; ++i)
            tris.push_back({Vec3{u(g), u(g), u(g)}, Vec3{u(g), u(g), u(g)}, Vec3{u(g), u(g), u(g)}});
        SCOPED_TRACE(n);
        expect_faithful(Bvh::build(tris));
    }
}

// A hierarchy assembled by hand, without `build`, has no wide tree: the
// ray cast then walks `nodes` as they are.
TEST(WideTree, HandMadeHierarchyFallsBack) {
    Bvh b;
    b.triangles = {{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}};
    b.order = {0};
    b.nodes = {bvh::BvhNode{{0, 0, 0}, {1, 1, 0}, 0, 1, 0}};
    const auto h = b.raycast({0.25, 0.25, 1}, {0, 0, -1}, 0, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->t, 1);
    EXPECT_EQ(h->u, 0.25);
}

TEST(WideTree, SameAnswersOnARandomSoup) {
    std::mt19937_64 g(42);
    std::uniform_real_distribution<double> u(-5, 5), s(-0.5, 0.5);
    std::vector<Triangle> tris;
    for (int i = 0; i < 3000; ++i) {
        const Vec3 c{u(g), u(g), u(g)};
        tris.push_back({Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)}, Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)},
                        Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)}});
    }
    const Bvh b = Bvh::build(tris);
    std::vector<Ray> rays;
    for (int r = 0; r < 3000; ++r) {
        Ray ray{{u(g), u(g), u(g)}, {u(g), u(g), u(g)}};
        switch (r % 6) {
            case 0: ray.d = {0, 0, 1}; break;          // parallel to two axes
            case 1: ray.d[1] = 0; break;               // parallel to one
            case 2: ray.t_max = 1e9; break;
            case 3: ray.t_min = 2; ray.t_max = 6; break;  // a window
            case 4: ray.t_min = -kInf; break;
            default: break;
        }
        rays.push_back(ray);
    }
    EXPECT_GT(expect_same(b, rays), 1000);
}

// Flat grids of triangles sharing edges and vertices, axis-aligned (so that
// their boxes are flat) and tilted, with rays through the shared edges and
// vertices: the triangle reported is the one the search order finds first.
TEST(WideTree, SameAnswersOnSharedEdgesAndVertices) {
    struct Plane {
        Vec3 o, u, v, normal;
    };
    const double s = 1 / std::sqrt(2.0);
    const Plane planes[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{-3, 0, 2}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
        {{0, 0, 0}, {0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 1}},   // steps not exact in binary
        {{1, 1, 1}, {s, s, 0}, {0, 0, 1}, {s, -s, 0}},      // tilted
        {{0, 0, 0}, {1, 0.3, 0.2}, {-0.2, 1, 0.7}, {0, 0, 1}},  // skewed; normal only for aiming
    };
    for (const Plane& p : planes) {
        std::vector<Triangle> tris;
        grid(tris, p.o, p.u, p.v, 12);
        const Bvh b = Bvh::build(tris);
        SCOPED_TRACE(p.o[0]);
        const auto rays = rays_at_grid(p.o, p.u, p.v, p.normal, 12);
        // Every ray is aimed at a point of the grid, edges and corners
        // included: a shared edge or vertex is hit by one of its triangles,
        // never by none.
        EXPECT_EQ(expect_same(b, rays), static_cast<int>(rays.size()));
    }
}

// Duplicates of one triangle spread over many leaves, among others: every
// copy is hit at the same t, and the first copy in the search order wins.
TEST(WideTree, DuplicatesGoToTheFirstInSearchOrder) {
    std::mt19937_64 g(9);
    std::uniform_real_distribution<double> u(-4, 4);
    const Triangle dup = {Vec3{-1, -1, 0}, Vec3{1, -1, 0}, Vec3{0, 1, 0}};
    std::vector<Triangle> tris;
    for (int i = 0; i < 400; ++i) {
        if (i % 5 == 0) {
            tris.push_back(dup);
        } else {
            const Vec3 c{u(g), u(g), u(g) + 5};  // the others float above the duplicates' plane
            tris.push_back({c, Vec3{c[0] + 0.3, c[1], c[2]}, Vec3{c[0], c[1] + 0.3, c[2] + 0.1}});
        }
    }
    const Bvh b = Bvh::build(tris);
    ASSERT_GT(b.nodes.size(), 40u);

    // Search-order position of every triangle: leaves left to right, each
    // in `order` sequence.
    std::vector<std::uint32_t> leaves;
    leaves_in_order(b, 0, leaves);
    std::vector<std::size_t> position(tris.size());
    std::size_t pos = 0;
    for (std::uint32_t l : leaves)
        for (std::uint32_t k = 0; k < b.nodes[l].count; ++k) position[b.order[b.nodes[l].first + k]] = pos++;
    std::size_t first_copy = tris.size();
    for (std::size_t i = 0; i < tris.size(); i += 5)
        if (first_copy == tris.size() || position[i] < position[first_copy]) first_copy = i;

    std::vector<Ray> rays;
    for (double x : {-0.25, 0.0, 0.25}) {
        for (double y : {-0.5, 0.0, 0.25}) {
            rays.push_back({{x, y, -1}, {0, 0, 1}});                 // from below: nothing else in front
            rays.push_back({{x, y, -2}, {0.05, -0.05, 1}, 0, 10});    // slanted
            rays.push_back({{x, y, -1}, {0, 0, 1}, 0.5, 1.5});       // a window around the plane
        }
    }
    for (const Ray& r : rays) {
        const auto h = b.raycast(r.o, r.d, r.t_min, r.t_max);
        ASSERT_TRUE(h) << r.o[0] << " " << r.o[1] << " " << r.o[2] << " / " << r.d[0] << " " << r.d[1] << " " << r.d[2];
        EXPECT_EQ(h->triangle, first_copy);
    }
    expect_same(b, rays);
}

// Triangles crossing each other and touching at vertices in one small
// cluster, hit by rays through those points from every side.
TEST(WideTree, SameAnswersThroughCrossingsAndCorners) {
    std::vector<Triangle> tris;
    // Two axis-aligned boxes' faces sharing a face plane, and a fan around
    // the origin whose triangles meet at one vertex.
    for (double z : {0.0, 1.0})
        grid(tris, {0, 0, z}, {0.5, 0, 0}, {0, 0.5, 0}, 4);
    grid(tris, {0, 0, 0}, {0.5, 0, 0}, {0, 0, 0.5}, 2);
    grid(tris, {0, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}, 2);
    for (int k = 0; k < 16; ++k) {
        const double a0 = k * M_PI / 8, a1 = (k + 1) * M_PI / 8;
        tris.push_back({Vec3{0.5, 0.5, 0.5}, Vec3{0.5 + std::cos(a0), 0.5 + std::sin(a0), 0.5},
                        Vec3{0.5 + std::cos(a1), 0.5 + std::sin(a1), 0.5}});
    }
    tris.push_back(tris[3]);  // and a duplicate in a different leaf
    const Bvh b = Bvh::build(tris);
    std::vector<Ray> rays;
    const double q[] = {-0.1, 0, 0.25, 0.5, 1, 1.5, 2, 2.1};
    for (double x : q)
        for (double y : q)
            for (double z : q) {
                const Vec3 target{x, y, z};
                for (const Vec3& from : {Vec3{5, 4, 3}, Vec3{-2, 0.5, 0.5}, Vec3{0.5, 0.5, 7}, Vec3{0.5, -3, 0.25}}) {
                    rays.push_back({from, {target[0] - from[0], target[1] - from[1], target[2] - from[2]}});
                    // From the target itself, on every plane through it.
                    rays.push_back({target, {from[0] - target[0], from[1] - target[1], from[2] - target[2]}, -1, 5});
                }
            }
    EXPECT_GT(expect_same(b, rays), 500);
}

// Small triangles far from the coordinate origin, where the slab and
// triangle arithmetic loses most of its digits to the offset.
TEST(WideTree, SameAnswersFarFromTheOrigin) {
    for (double offset : {1e4, 1e6, 3e7, -2e9}) {
        std::mt19937_64 g(17);
        std::uniform_real_distribution<double> u(0, 1), s(-1e-3, 1e-3);
        std::vector<Triangle> tris;
        for (int i = 0; i < 600; ++i) {
            const Vec3 c{offset + u(g), offset + u(g), offset + u(g)};
            tris.push_back({Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)}, Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)},
                            Vec3{c[0] + s(g), c[1] + s(g), c[2] + s(g)}});
        }
        grid(tris, {offset, offset, offset + 0.5}, {0.125, 0, 0}, {0, 0.125, 0}, 8);
        const Bvh b = Bvh::build(tris);
        std::vector<Ray> rays;
        for (int r = 0; r < 4000; ++r) {
            // Aimed at a triangle's vertex or a grid vertex, from nearby.
            const Vec3 target = r % 2 ? tris[static_cast<std::size_t>(r) % 600][r % 3]
                                      : Vec3{offset + (r % 9) * 0.125, offset + (r / 9 % 9) * 0.125, offset + 0.5};
            const Vec3 from{target[0] + 0.3 * s(g) * 1e3, target[1] + 0.3 * s(g) * 1e3, target[2] + 1 + u(g)};
            rays.push_back({from, {target[0] - from[0], target[1] - from[1], target[2] - from[2]}});
        }
        SCOPED_TRACE(offset);
        EXPECT_GT(expect_same(b, rays), 1000);
    }
}

// Arguments the slab test meets rarely: origins on box planes, zero and
// infinite direction components, infinite limits, not-a-number values.
TEST(WideTree, SameAnswersForUnusualArguments) {
    std::vector<Triangle> tris;
    grid(tris, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 6);
    grid(tris, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 6);
    tris.push_back({Vec3{0, 0, 0}, Vec3{1e300, 0, 0}, Vec3{0, 1e300, 1}});
    tris.push_back({Vec3{kNaN, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}});
    tris.push_back({Vec3{kInf, 0, 0}, Vec3{1, 2, 3}, Vec3{0, 1, 0}});
    const Bvh b = Bvh::build(tris);
    std::vector<Ray> rays = {
        {{0, 0.5, 1}, {0, 0, -1}},        {{0.5, 0, 1}, {0, 0, -1}},  {{3, 3, 3}, {0, 0, 0}},
        {{3, 3, 3}, {0, 0, -kInf}},       {{3, 3, 3}, {kNaN, 0, -1}}, {{kNaN, 3, 3}, {0, 0, -1}},
        {{3, 3, 3}, {0, 0, -1}, kNaN, 9}, {{3, 3, 3}, {0, 0, -1}, 0, kNaN},
        {{3, 3, 3}, {0, 0, -1}, 0, 3},    {{3, 3, 3}, {0, 0, -1}, 3, kInf},
        {{3, 3, 3}, {0, 0, -1}, kInf, kInf}, {{3, 3, 3}, {0, 0, -1}, -kInf, kInf},
        {{3, 3, -kInf}, {0, 0, 1}},       {{3, 3, 1e300}, {0, 0, -1}},
        {{3, 3, 3}, {0, 0, -1e-300}},     {{3, 3, 3}, {1e-300, 1e-300, -1}},
        {{-1, 3, 0}, {1, 0, 0}},          {{3, 0, 3}, {0, 0, -1}},  // along a grid's plane
        {{3, 3, 3}, {-0.0, 0.0, -1}},
    };
    // Every grid vertex from a corner, and straight down onto it.
    for (int i = 0; i <= 6; ++i)
        for (int j = 0; j <= 6; ++j) {
            rays.push_back({{i + 0.0, j + 0.0, 5}, {0, 0, -1}});
            rays.push_back({{-1, -1, 4}, {i + 1.0, j + 1.0, -4}});
            rays.push_back({{i + 0.0, 5, j + 0.0}, {0, -1, 0}});
        }
    expect_same(b, rays);
}

}  // namespace
