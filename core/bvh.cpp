#include "core/bvh.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <compare>
#include <limits>

#include "core/types.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bvh {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kReserveSamples = std::uint64_t{1} << 22;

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

// Folds the binary tree into `WideTree`: each wide node takes the children of
// a binary inner node, replacing each inner one of them by its own two
// children, left to right. Leaves are numbered in the order this meets them,
// which is the binary tree's left-to-right order.
struct WideBuilder {
    const Bvh& b;
    WideTree& w;

    void build_root() {
        w.nodes.clear();
        w.pairs.clear();
        if (b.triangles.empty() || b.nodes.empty()) return;
        w.nodes.reserve(b.nodes.size() / 3 + 1);
        w.pairs.reserve(b.triangles.size() / 2 + b.nodes.size() / 2 + 1);
        const BvhNode& root = b.nodes[0];
        // A root leaf becomes the only child of the wide root.
        if (root.count > 0)
            fill({0});
        else
            fold(0);
    }

    std::uint32_t fold(std::uint32_t inner) {
        const BvhNode& n = b.nodes[inner];
        std::vector<std::uint32_t> kids;
        for (std::uint32_t c : {n.first, n.right}) {
            if (b.nodes[c].count > 0) {
                kids.push_back(c);
            } else {
                kids.push_back(b.nodes[c].first);
                kids.push_back(b.nodes[c].right);
            }
        }
        return fill(kids);
    }

    std::uint32_t fill(const std::vector<std::uint32_t>& kids) {
        const auto pos = static_cast<std::uint32_t>(w.nodes.size());
        w.nodes.emplace_back();
        w.nodes[pos].used = static_cast<std::uint32_t>(kids.size());
        for (std::size_t k = 0; k < kids.size(); ++k) {
            const BvhNode& c = b.nodes[kids[k]];
            std::uint32_t index = 0;
            if (c.count > 0) {
                index = static_cast<std::uint32_t>(w.pairs.size());
                add_leaf(c);
            } else {
                index = fold(kids[k]);
            }
            WideNode& wn = w.nodes[pos];
            for (int a = 0; a < 3; ++a) {
                wn.lo[a][k] = c.min[a];
                wn.hi[a][k] = c.max[a];
            }
            wn.index[k] = index;
            wn.first[k] = c.first;
            wn.count[k] = c.count;
        }
        // Unused slots are never looked at (`used` says how many there are);
        // give them an empty box all the same.
        WideNode& wn = w.nodes[pos];
        for (std::size_t k = kids.size(); k < 4; ++k) {
            for (int a = 0; a < 3; ++a) {
                wn.lo[a][k] = kInf;
                wn.hi[a][k] = -kInf;
            }
            wn.index[k] = wn.first[k] = wn.count[k] = 0;
        }
        return pos;
    }

    void add_leaf(const BvhNode& leaf) {
        for (std::uint32_t k = 0; k < leaf.count; k += 2) {
            TrianglePair p{};
            for (std::uint32_t lane = 0; lane < 2 && k + lane < leaf.count; ++lane) {
                // The same subtractions the binary walk does, so the edges are
                // bit for bit the ones it would use.
                const Triangle& tr = b.triangles[b.order[leaf.first + k + lane]];
                const Vec3 e1 = sub(tr[1], tr[0]);
                const Vec3 e2 = sub(tr[2], tr[0]);
                for (int a = 0; a < 3; ++a) {
                    p.a[a][lane] = tr[0][a];
                    p.e1[a][lane] = e1[a];
                    p.e2[a][lane] = e2[a];
                }
            }
            w.pairs.push_back(p);
        }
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
    WideBuilder{b, b.wide}.build_root();
    return b;
}

std::optional<RayHit> Bvh::raycast_binary(const Vec3& origin, const Vec3& dir, double t_min, double t_max) const {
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

#if defined(__SSE2__)
namespace {

// A box that passed its test when its parent was looked at, waiting on the
// stack. `tnear` does not depend on the best hit, so when it is popped the
// test reduces to comparing the best hit found since with it.
struct Pending {
    double tnear;
    std::uint32_t index;  // inner: wide node; leaf: first pair
    std::uint32_t first;  // leaf: first entry of `order`
    std::uint32_t count;  // leaf: triangles; inner: 0
};

// With the binary tree's median split no list of 2^32 triangles comes near
// 30 levels; folded two by two that is at most 15 wide levels, each leaving
// at most three more entries on the stack.
constexpr int kWideStack = 64;

}  // namespace
#endif

// The four-wide walk gives exactly the answer of `raycast_binary`, bit for
// bit, because it takes the same decisions in the same order:
// - it visits the leaves left to right as the binary walk does, and tests
//   each leaf's triangles in `order` sequence with the same double
//   arithmetic (two at a time, each lane computing what the scalar code
//   would), accepting in lane order, so the best hit evolves identically;
// - a leaf is entered exactly when the binary walk would enter it: its own
//   box test is redone with the current best when it is popped, and the
//   binary ancestors folded away need no test of their own, since a box
//   that contains a passing box passes too (the slab arithmetic is
//   monotonic in the box bounds) and their best was never smaller;
// - the maximum and minimum of the slab test ignore a not-a-number operand
//   as the binary walk's do: SSE2's maxpd/minpd return the second operand
//   when either is not a number, and that operand is never one here.
std::optional<RayHit> Bvh::raycast(const Vec3& origin, const Vec3& dir, double t_min, double t_max) const {
    if (triangles.empty()) return std::nullopt;
#if defined(__SSE2__)
    bool nan = std::isnan(t_min) || std::isnan(t_max);
    for (int a = 0; a < 3; ++a) nan = nan || std::isnan(origin[a]) || std::isnan(dir[a]);
    if (wide.nodes.empty() || nan) return raycast_binary(origin, dir, t_min, t_max);

    __m128d o[3], d[3], iv[3];
    bool flip[3];
    for (int a = 0; a < 3; ++a) {
        const double inv = 1.0 / dir[a];
        o[a] = _mm_set1_pd(origin[a]);
        d[a] = _mm_set1_pd(dir[a]);
        iv[a] = _mm_set1_pd(inv);
        flip[a] = inv < 0;
    }
    const __m128d vtmin = _mm_set1_pd(t_min);
    const __m128d low = _mm_set1_pd(-1e-12);
    const __m128d high = _mm_set1_pd(1.000000000001);
    const __m128d parallel = _mm_set1_pd(1e-12);
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));

    // Where each axis's near and far planes sit in a `WideNode`: the near
    // plane is the box minimum unless the ray runs towards smaller values.
    std::size_t near_at[3], far_at[3];
    for (int a = 0; a < 3; ++a) {
        const std::size_t lo = offsetof(WideNode, lo) + a * sizeof(WideNode::lo[0]);
        const std::size_t hi = offsetof(WideNode, hi) + a * sizeof(WideNode::hi[0]);
        near_at[a] = flip[a] ? hi : lo;
        far_at[a] = flip[a] ? lo : hi;
    }
    const std::size_t n0 = near_at[0], n1 = near_at[1], n2 = near_at[2];
    const std::size_t f0 = far_at[0], f1 = far_at[1], f2 = far_at[2];

    double best = t_max;
    std::optional<RayHit> hit;
    auto leaf = [&](const Pending& e) {
        // All pairs are tested first, without a branch between them, and
        // the hits taken afterwards in `order` sequence.
        alignas(16) double tt[kLeafSize + 1], uu[kLeafSize + 1], vv[kLeafSize + 1];
        unsigned hits = 0;
        const __m128d vbest = _mm_set1_pd(best);
        const TrianglePair* p = &wide.pairs[e.index];
        for (std::uint32_t k = 0; k < e.count; k += 2, ++p) {
            const __m128d e1x = _mm_load_pd(p->e1[0]), e1y = _mm_load_pd(p->e1[1]), e1z = _mm_load_pd(p->e1[2]);
            const __m128d e2x = _mm_load_pd(p->e2[0]), e2y = _mm_load_pd(p->e2[1]), e2z = _mm_load_pd(p->e2[2]);
            const __m128d px = _mm_sub_pd(_mm_mul_pd(d[1], e2z), _mm_mul_pd(d[2], e2y));
            const __m128d py = _mm_sub_pd(_mm_mul_pd(d[2], e2x), _mm_mul_pd(d[0], e2z));
            const __m128d pz = _mm_sub_pd(_mm_mul_pd(d[0], e2y), _mm_mul_pd(d[1], e2x));
            const __m128d det =
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(e1x, px), _mm_mul_pd(e1y, py)), _mm_mul_pd(e1z, pz));
            const __m128d f = _mm_div_pd(_mm_set1_pd(1.0), det);
            const __m128d sx = _mm_sub_pd(o[0], _mm_load_pd(p->a[0]));
            const __m128d sy = _mm_sub_pd(o[1], _mm_load_pd(p->a[1]));
            const __m128d sz = _mm_sub_pd(o[2], _mm_load_pd(p->a[2]));
            const __m128d u = _mm_mul_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(sx, px), _mm_mul_pd(sy, py)), _mm_mul_pd(sz, pz)), f);
            const __m128d qx = _mm_sub_pd(_mm_mul_pd(sy, e1z), _mm_mul_pd(sz, e1y));
            const __m128d qy = _mm_sub_pd(_mm_mul_pd(sz, e1x), _mm_mul_pd(sx, e1z));
            const __m128d qz = _mm_sub_pd(_mm_mul_pd(sx, e1y), _mm_mul_pd(sy, e1x));
            const __m128d v = _mm_mul_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(d[0], qx), _mm_mul_pd(d[1], qy)), _mm_mul_pd(d[2], qz)), f);
            const __m128d t = _mm_mul_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(e2x, qx), _mm_mul_pd(e2y, qy)), _mm_mul_pd(e2z, qz)), f);
            // |det| < 1e-12 is parallel; a not-a-number det leaves u not a
            // number, which fails below as it does in the scalar test.
            __m128d ok = _mm_cmpnlt_pd(_mm_and_pd(det, abs_mask), parallel);
            ok = _mm_and_pd(ok, _mm_cmpge_pd(u, low));
            ok = _mm_and_pd(ok, _mm_cmple_pd(u, high));
            ok = _mm_and_pd(ok, _mm_cmpge_pd(v, low));
            ok = _mm_and_pd(ok, _mm_cmple_pd(_mm_add_pd(u, v), high));
            ok = _mm_and_pd(ok, _mm_cmpgt_pd(t, vtmin));
            ok = _mm_and_pd(ok, _mm_cmplt_pd(t, vbest));
            _mm_store_pd(tt + k, t);
            _mm_store_pd(uu + k, u);
            _mm_store_pd(vv + k, v);
            hits |= static_cast<unsigned>(_mm_movemask_pd(ok)) << k;
        }
        // (A padding lane cannot hit, its determinant being 0 or not a
        // number; masked all the same.) A later triangle must beat a hit an
        // earlier one just made.
        hits &= (1u << e.count) - 1;
        for (; hits != 0; hits &= hits - 1) {
            const int k = std::countr_zero(hits);
            if (tt[k] < best) {
                best = tt[k];
                hit = RayHit{tt[k], order[e.first + k], uu[k], vv[k]};
            }
        }
    };

    Pending stack[kWideStack];
    int sp = 0;
    Pending e{-kInf, 0, 0, 0};
    for (;;) {
        if (e.count == 0) {
            const WideNode& n = wide.nodes[e.index];
            const char* base = reinterpret_cast<const char*>(&n);
            const __m128d vbest = _mm_set1_pd(best);
            // t of a plane for two children: (plane − origin) × inv.
            auto slab = [base](std::size_t at, int h, __m128d org, __m128d inv) {
                const __m128d plane = _mm_loadu_pd(reinterpret_cast<const double*>(base + at) + 2 * h);
                return _mm_mul_pd(_mm_sub_pd(plane, org), inv);
            };
            auto half = [&](int h, double* tn) {
                __m128d tnear = _mm_max_pd(slab(n0, h, o[0], iv[0]), vtmin);
                __m128d tfar = _mm_min_pd(slab(f0, h, o[0], iv[0]), vbest);
                tnear = _mm_max_pd(slab(n1, h, o[1], iv[1]), tnear);
                tfar = _mm_min_pd(slab(f1, h, o[1], iv[1]), tfar);
                tnear = _mm_max_pd(slab(n2, h, o[2], iv[2]), tnear);
                tfar = _mm_min_pd(slab(f2, h, o[2], iv[2]), tfar);
                _mm_store_pd(tn, tnear);
                // Skipped only when tfar < tnear: a ray that just touches a box enters it.
                return _mm_movemask_pd(_mm_cmpnlt_pd(tfar, tnear));
            };
            alignas(16) double tn[4];
            int pass = half(0, tn);
            if (n.used > 2) pass |= half(1, tn + 2) << 2;
            pass &= (1 << n.used) - 1;
            if (pass != 0) {
                // The leftmost passing child is searched next; the others wait,
                // pushed right to left so they come back left to right.
                const int next = std::countr_zero(static_cast<unsigned>(pass));
                if (sp + 3 > kWideStack) return raycast_binary(origin, dir, t_min, t_max);  // cannot happen
                for (int k = static_cast<int>(n.used) - 1; k > next; --k)
                    if (pass >> k & 1) stack[sp++] = Pending{tn[k], n.index[k], n.first[k], n.count[k]};
                e = Pending{tn[next], n.index[next], n.first[next], n.count[next]};
                continue;
            }
        } else {
            leaf(e);
        }
        // Next: the most recently deferred box the best hit has not moved
        // in front of since it was tested.
        bool more = false;
        while (sp > 0) {
            e = stack[--sp];
            if (!(best < e.tnear)) {
                more = true;
                break;
            }
        }
        if (!more) break;
    }
    return hit;
#else
    return raycast_binary(origin, dir, t_min, t_max);
#endif
}

namespace {

// The sampling weight of a triangle: twice its area, or none when a vertex
// is not finite or lies out of reach (no placement could use a sample
// there, and one giant triangle would draw nearly every sample), or the area
// itself is not finite.
std::optional<double> weight(const Triangle& t) {
    for (const Vec3& v : t)
        if (!types::within_reach(v)) return std::nullopt;
    const double w = norm(cross(sub(t[1], t[0]), sub(t[2], t[0])));
    if (!std::isfinite(w)) return std::nullopt;
    return w;
}

}  // namespace

bool finite_triangle(const Triangle& t) { return weight(t).has_value(); }

std::uint64_t count_nonfinite(const std::vector<Triangle>& triangles) {
    std::uint64_t n = 0;
    for (const Triangle& t : triangles)
        if (!finite_triangle(t)) ++n;
    return n;
}

std::vector<std::pair<Vec3, std::uint64_t>> sample_surface_indexed(const std::vector<Triangle>& triangles,
                                                                   std::uint64_t n, std::uint64_t seed) {
    std::vector<std::pair<Vec3, std::uint64_t>> out;
    if (triangles.empty() || n == 0) return out;
    std::vector<double> cum(triangles.size());
    std::vector<bool> skipped(triangles.size(), false);
    double sum = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        // A triangle with a non-finite vertex has no area to weight: it is
        // left out rather than making the whole total non-finite.
        const auto w = weight(triangles[i]);
        if (w)
            sum += *w;
        else
            skipped[i] = true;
        cum[i] = sum;
    }
    const double total = cum.back();
    // A total that overflows cannot weight anything.
    if (!(total > 0) || !std::isfinite(total)) return out;
    Rng rng(seed);
    // The count is the caller's; room for more than a few million samples
    // is made as they come, so an absurd count runs out of memory the
    // ordinary way instead of failing to reserve.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReserveSamples)));
    for (std::uint64_t k = 0; k < n; ++k) {
        const double r = rng.draw() * total;
        auto it = std::lower_bound(cum.begin(), cum.end(), r);
        std::size_t i = static_cast<std::size_t>(it - cum.begin());
        if (i >= cum.size()) i = cum.size() - 1;
        // A skipped triangle adds no weight, so only a draw of exactly 0 can
        // land on one (at the front): move on to the first that counts.
        while (skipped[i] && i + 1 < cum.size()) ++i;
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
