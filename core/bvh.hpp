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

struct Bvh {
    std::vector<Triangle> triangles;
    std::vector<std::uint32_t> order;
    std::vector<BvhNode> nodes;

    static Bvh build(std::vector<Triangle> triangles);
    // The hit with the smallest t in the open interval (t_min, t_max).
    std::optional<RayHit> raycast(const Vec3& origin, const Vec3& direction, double t_min, double t_max) const;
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

std::vector<std::pair<Vec3, std::uint64_t>> sample_surface_indexed(const std::vector<Triangle>& triangles,
                                                                   std::uint64_t n, std::uint64_t seed);
std::vector<Vec3> sample_surface(const std::vector<Triangle>& triangles, std::uint64_t n, std::uint64_t seed);
std::vector<OrientedPoint> sample_surface_oriented(const std::vector<Triangle>& triangles, std::uint64_t n,
                                                   std::uint64_t seed);

}  // namespace bvh
