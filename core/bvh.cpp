#include "core/bvh.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace bvh {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Minimum and maximum that ignore a NaN operand.
double nmin(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
double nmax(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

struct Builder {
    std::vector<std::uint32_t>& order;
    std::vector<BvhNode>& nodes;
    std::vector<Vec3> centroid;
    std::vector<Vec3> bmin;
    std::vector<Vec3> bmax;

    std::uint32_t build(std::uint32_t start, std::uint32_t count) {
        BvhNode node;
        node.min = {kInf, kInf, kInf};
        node.max = {-kInf, -kInf, -kInf};
        for (std::uint32_t k = start; k < start + count; ++k) {
            const std::uint32_t t = order[k];
            for (int a = 0; a < 3; ++a) {
                node.min[a] = nmin(node.min[a], bmin[t][a]);
                node.max[a] = nmax(node.max[a], bmax[t][a]);
            }
        }
        node.first = start;
        node.count = count;
        const auto pos = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back(node);
        if (count <= kLeafSize) return pos;

        int axis = 0;
        double best = node.max[0] - node.min[0];
        for (int a = 1; a < 3; ++a) {
            const double e = node.max[a] - node.min[a];
            // Equal extents go to the later axis.
            if (std::strong_order(e, best) >= 0) {
                best = e;
                axis = a;
            }
        }
        const std::uint32_t m = count / 2;
        auto begin = order.begin() + start;
        std::nth_element(begin, begin + m, begin + count, [&](std::uint32_t x, std::uint32_t y) {
            return std::strong_order(centroid[x][axis], centroid[y][axis]) < 0;
        });
        const std::uint32_t left = build(start, m);
        const std::uint32_t right = build(start + m, count - m);
        nodes[pos].count = 0;
        nodes[pos].first = left;
        nodes[pos].right = right;
        return pos;
    }
};

}  // namespace

Bvh Bvh::build(std::vector<Triangle> triangles) {
    Bvh b;
    b.triangles = std::move(triangles);
    const auto n = static_cast<std::uint32_t>(b.triangles.size());
    b.order.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) b.order[i] = i;
    if (n == 0) {
        b.nodes.push_back(BvhNode{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}, 0, 0, 0});
        return b;
    }
    Builder bu{b.order, b.nodes, {}, {}, {}};
    bu.centroid.resize(n);
    bu.bmin.resize(n);
    bu.bmax.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Triangle& t = b.triangles[i];
        for (int a = 0; a < 3; ++a) {
            bu.centroid[i][a] = (t[0][a] + t[1][a] + t[2][a]) / 3.0;
            double lo = kInf, hi = -kInf;
            for (int v = 0; v < 3; ++v) {
                lo = nmin(lo, t[v][a]);
                hi = nmax(hi, t[v][a]);
            }
            bu.bmin[i][a] = lo;
            bu.bmax[i][a] = hi;
        }
    }
    b.nodes.reserve(2 * (n / kLeafSize + 1));
    bu.build(0, n);
    return b;
}

std::optional<RayHit> Bvh::raycast(const Vec3& origin, const Vec3& dir, double t_min, double t_max) const {
    if (triangles.empty()) return std::nullopt;
    const Vec3 inv = {1.0 / dir[0], 1.0 / dir[1], 1.0 / dir[2]};
    double best = t_max;
    std::optional<RayHit> hit;
    std::uint32_t stack[64];
    int sp = 0;
    stack[sp++] = 0;
    while (sp > 0) {
        const BvhNode& node = nodes[stack[--sp]];
        double tnear = t_min, tfar = best;
        for (int a = 0; a < 3; ++a) {
            const double t1 = (node.min[a] - origin[a]) * inv[a];
            const double t2 = (node.max[a] - origin[a]) * inv[a];
            const bool flip = inv[a] < 0;
            tnear = nmax(tnear, flip ? t2 : t1);
            tfar = nmin(tfar, flip ? t1 : t2);
        }
        if (tfar < tnear) continue;
        if (node.count == 0) {
            if (sp + 2 > 64) continue;  // cannot happen with the median split
            stack[sp++] = node.right;
            stack[sp++] = node.first;
            continue;
        }
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            const std::uint32_t ti = order[k];
            const Triangle& tr = triangles[ti];
            const Vec3 e1 = sub(tr[1], tr[0]);
            const Vec3 e2 = sub(tr[2], tr[0]);
            const Vec3 p = cross(dir, e2);
            const double det = dot(e1, p);
            if (std::fabs(det) < 1e-12) continue;
            const double f = 1.0 / det;
            const Vec3 s = sub(origin, tr[0]);
            const double u = dot(s, p) * f;
            const Vec3 q = cross(s, e1);
            const double v = dot(dir, q) * f;
            const double t = dot(e2, q) * f;
            if (u >= -1e-12 && u <= 1.000000000001 && v >= -1e-12 && u + v <= 1.000000000001 && t > t_min &&
                t < best) {
                best = t;
                hit = RayHit{t, ti, u, v};
            }
        }
    }
    return hit;
}

std::vector<std::pair<Vec3, std::uint64_t>> sample_surface_indexed(const std::vector<Triangle>& triangles,
                                                                   std::uint64_t n, std::uint64_t seed) {
    std::vector<std::pair<Vec3, std::uint64_t>> out;
    if (triangles.empty() || n == 0) return out;
    std::vector<double> cum(triangles.size());
    double sum = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const Triangle& t = triangles[i];
        sum += norm(cross(sub(t[1], t[0]), sub(t[2], t[0])));
        cum[i] = sum;
    }
    const double total = cum.back();
    // A non-finite total (a coordinate at infinity) cannot weight anything.
    if (!(total > 0) || !std::isfinite(total)) return out;
    Rng rng(seed);
    out.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double r = rng.draw() * total;
        auto it = std::lower_bound(cum.begin(), cum.end(), r);
        std::size_t i = static_cast<std::size_t>(it - cum.begin());
        if (i >= cum.size()) i = cum.size() - 1;
        double a = rng.draw();
        double b = rng.draw();
        if (a + b > 1) {
            a = 1 - a;
            b = 1 - b;
        }
        const Triangle& t = triangles[i];
        Vec3 p;
        for (int c = 0; c < 3; ++c) p[c] = t[0][c] + a * (t[1][c] - t[0][c]) + b * (t[2][c] - t[0][c]);
        out.emplace_back(p, i);
    }
    return out;
}

std::vector<Vec3> sample_surface(const std::vector<Triangle>& triangles, std::uint64_t n, std::uint64_t seed) {
    std::vector<Vec3> out;
    for (auto& [p, i] : sample_surface_indexed(triangles, n, seed)) out.push_back(p);
    return out;
}

std::vector<OrientedPoint> sample_surface_oriented(const std::vector<Triangle>& triangles, std::uint64_t n,
                                                   std::uint64_t seed) {
    std::vector<OrientedPoint> out;
    for (auto& [p, i] : sample_surface_indexed(triangles, n, seed)) {
        const Triangle& t = triangles[i];
        const Vec3 nrm = cross(sub(t[1], t[0]), sub(t[2], t[0]));
        const double l = norm(nrm);
        if (l < 1e-12) continue;
        out.push_back({p, {nrm[0] / l, nrm[1] / l, nrm[2] / l}});
    }
    return out;
}

}  // namespace bvh
