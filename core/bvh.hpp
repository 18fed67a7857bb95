// A bounding-volume hierarchy over a triangle list with a nearest-hit ray
// cast, and seeded area-weighted surface sampling whose output depends only
// on the triangles, the count and the seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace bvh {

using Vec3 = std::array<double, 3>;
using Triangle = std::array<Vec3, 3>;

struct BvhNode {
    Vec3 min;
    Vec3 max;
    std::uint32_t first = 0;  // leaf: first entry of `order`; inner: left child
    std::uint32_t count = 0;  // leaf: number of triangles (>= 1); inner: 0
    std::uint32_t right = 0;  // inner: right child
};

struct RayHit {
    double t = 0;
    std::uint64_t triangle = 0;
    double u = 0;
    double v = 0;
};

struct OrientedPoint {
    Vec3 point;
    Vec3 normal;
};

inline constexpr std::uint32_t kLeafSize = 8;

// A node of the four-wide copy of the tree the ray cast walks: the binary
// tree with every other level folded away, so that one step tests up to four
// boxes at once. Its children are, left to right, the binary grandchildren
// (or a child itself where that child is a leaf), so the left-to-right order
// of the leaves is the binary tree's. The boxes are the binary nodes' own
// double boxes, so a box test here decides exactly as one on `nodes` would.
struct WideNode {
    double lo[3][4];  // [axis][child]
    double hi[3][4];
    std::uint32_t index[4];  // inner child: its wide node; leaf child: its first pair in `WideTree::pairs`
    std::uint32_t first[4];  // leaf child: its first entry of `order`
    std::uint32_t count[4];  // leaf child: number of triangles; inner child: 0
    std::uint32_t used = 0;  // children present, from the left
};

// Two leaf triangles side by side (lane = triangle), as vertex A and the
// edges B − A and C − A, so that the ray cast tests them two at a time. A
// leaf of odd size is padded with an all-zero triangle, which no ray hits
// (its determinant is 0, or not a number for an infinite direction).
struct alignas(16) TrianglePair {
    double a[3][2];
    double e1[3][2];
    double e2[3][2];
};

struct WideTree {
    std::vector<WideNode> nodes;  // root at 0; empty when there is no triangle
    std::vector<TrianglePair> pairs;  // the leaves' triangles in leaf order, then `order` sequence
};

struct Bvh {
    std::vector<Triangle> triangles;
    std::vector<std::uint32_t> order;
    std::vector<BvhNode> nodes;
    // Derived from the three fields above by `build`, for the ray cast; it
    // must be rebuilt (or cleared) if they change.
    WideTree wide;

    static Bvh build(std::vector<Triangle> triangles);
    // The hit with the smallest t in the open interval (t_min, t_max); of
    // several at exactly the same t, the first in the search order (left
    // subtree before right, a leaf's triangles in `order` sequence).
    std::optional<RayHit> raycast(const Vec3& origin, const Vec3& direction, double t_min, double t_max) const;
    // The same answer by walking `nodes` one box at a time. The ray cast
    // falls back on it where the four-wide walk does not apply (no wide
    // tree, a not-a-number argument, a machine without SSE2).
    std::optional<RayHit> raycast_binary(const Vec3& origin, const Vec3& direction, double t_min,
                                         double t_max) const;
};

// The samplers' random sequence: a 64-bit LCG, 53-bit doubles in [0, 1).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {}
    double draw() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state_ >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t state_;
};

// The samplers leave out triangles with a vertex that is not finite or lies
// out of reach (types::within_reach), or with a non-finite area; these say
// which they are and how many.
bool finite_triangle(const Triangle& t);
std::uint64_t count_nonfinite(const std::vector<Triangle>& triangles);

std::vector<std::pair<Vec3, std::uint64_t>> sample_surface_indexed(const std::vector<Triangle>& triangles,
                                                                   std::uint64_t n, std::uint64_t seed);
std::vector<Vec3> sample_surface(const std::vector<Triangle>& triangles, std::uint64_t n, std::uint64_t seed);
std::vector<OrientedPoint> sample_surface_oriented(const std::vector<Triangle>& triangles, std::uint64_t n,
                                                   std::uint64_t seed);

}  // namespace bvh
