/*
 * Builds the surface grid and its pooled levels once per scan, then scores cloud poses against
 * them by branch and bound. build marks each cell whose centre lies within the tolerance of a scan
 * sample, and derives level by level grids holding the maximum over ever larger squares of cells.
 * For a yaw and a height, project turns the sampled points into base cells once; bound then scores
 * a whole square of translations in one pass over them, and search_yaw descends from root squares
 * to single lattice poses. best_per_yaw and quick_floor run search_yaw for every yaw on a worker
 * pool, each yaw writing its own slot.
 */
#include "core/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"

namespace placement {

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Brings an angle into (−π, π]: remainder gives [−π, π], and −π is moved to π, so wrap(3π/2) is
// −π/2 and wrap(−π) is π.
double wrap(double a) {
    double w = std::remainder(a, kTwoPi);
    if (w <= -kPi) w += kTwoPi;
    return w;
}

// The index of the cell of edge `cell` holding v; floor keeps negative values right, so −0.05 with
// 0.1 m cells is cell −1, not 0.
std::int64_t cell_of(double v, double cell) { return sat::to_i64(std::floor(v / cell)); }

// Cell indices stay below this in magnitude, so that sums and differences of
// a few of them never overflow and convert to doubles exactly.
constexpr double kMaxIndex = 0x1p52;

// A scan sample the grid can hold: within reach, and its cell indices small
// enough to add and subtract. Any other is left out, as a NaN one is.
bool indexable(const Vec3& p, double cell) {
    if (!types::within_reach(p)) return false;
    for (double v : p)
        if (!(std::fabs(v / cell) < kMaxIndex)) return false;
    return true;
}

// A square of 2^level × 2^level lattice translations whose lowest corner is (a, b) in steps, with
// the score bound its pooled level gives.
struct Node {
    std::int64_t a, b;
    int level;
    std::uint64_t bound;
};

}  // namespace

std::expected<Search, std::string> Search::build(const std::vector<Vec3>& scan, const SearchParams& params) {
    Search s;
    s.params_ = params;
    const double c = params.cell;
    // Each test is negated so that a NaN parameter fails it along with a zero or negative one.
    if (!(c > 0) || !std::isfinite(c) || !(params.tolerance >= 0) || !std::isfinite(params.tolerance) ||
        !(params.yaw_step_deg > 0) || !std::isfinite(params.yaw_step_deg) || !(params.search_radius >= 0) ||
        !std::isfinite(params.search_radius))
        return std::unexpected(std::string("the placement search was given steps it cannot use"));
    // With the default 2° step this gives 180 yaws; a step above 720° rounds to 0, so at least one
    // yaw is kept.
    s.yaws_ = std::max<std::uint64_t>(sat::to_u64(std::round(360.0 / params.yaw_step_deg)), 1);
    // The window holds 2·w_ + 1 translations per axis: 8 m in 0.1 m steps gives w_ = 80, 161 per
    // axis and 25 921 in all.
    s.w_ = sat::to_i64(std::round(params.search_radius / c));
    // For side 161 the loop below stops at top_ = 5: 2^4·8 = 128 is below 161 but 2^5·8 = 256 is
    // not, so root squares are 32 steps wide.
    const double side = 2.0 * static_cast<double>(s.w_) + 1.0;
    if (side * side > static_cast<double>(kMaxTranslations) || s.yaws_ > 100000 || params.vertical_steps > 1000)
        return std::unexpected(fmt::format(
            "search range {} m in steps of {} m gives too many translations to search (at most {})",
            params.search_radius, c, kMaxTranslations));
    // Root squares of at most 2^7 steps: the pooled grids grow with the
    // square, and a few dozen roots per yaw cost next to nothing.
    while (s.top_ < 7 && (std::int64_t{1} << s.top_) * 8 < static_cast<std::int64_t>(side)) ++s.top_;

    // The cell-index bounding box of the usable samples, started at the extremes so that the first
    // sample sets it.
    std::int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    bool any = false;
    for (const Vec3& p : scan) {
        if (!indexable(p, c)) continue;
        for (int k = 0; k < 3; ++k) {
            const std::int64_t i = cell_of(p[k], c);
            lo[k] = std::min(lo[k], i);
            hi[k] = std::max(hi[k], i);
        }
        any = true;
    }
    // A cell whose centre lies within the tolerance of a sample is at most r cells from the
    // sample's own cell on each axis: 0.12 m in 0.1 m cells gives r = 2.
    const std::int64_t r = sat::to_i64(std::ceil(params.tolerance / c));
    // With no usable sample every level stays empty, and bound then scores every pose 0.
    if (!any) {
        s.levels_.assign(static_cast<std::size_t>(s.top_) + 1, {});
        return s;
    }
    // Each axis is padded by r on both sides, so every cell a sample can mark lies inside the
    // grid.
    const double span[3] = {static_cast<double>(hi[0]) - lo[0] + 2.0 * r + 1,
                            static_cast<double>(hi[1]) - lo[1] + 2.0 * r + 1,
                            static_cast<double>(hi[2]) - lo[2] + 2.0 * r + 1};
    // The top pooled level is the widest, 2^top_ − 1 cells more in X and in Z, so it is checked as
    // well: no level then outgrows kMaxCells.
    const double pad = static_cast<double>((std::int64_t{1} << s.top_) - 1);
    if (span[0] * span[1] * span[2] > static_cast<double>(kMaxCells) ||
        (span[0] + pad) * span[1] * (span[2] + pad) > static_cast<double>(kMaxCells))
        return std::unexpected(fmt::format(
            "the scan spans {} x {} x {} m, too large for a surface grid of {} m cells (is a coordinate far off, "
            "or are the units not metres?)",
            fmt::fixed(span[0] * c, 1), fmt::fixed(span[1] * c, 1), fmt::fixed(span[2] * c, 1), c));
    // The grid origin in cell indices: grid cell (x, y, z) is scan cell (x + ox_, y + oy_, z +
    // oz_).
    s.ox_ = lo[0] - r, s.oy_ = lo[1] - r, s.oz_ = lo[2] - r;
    s.nx_ = static_cast<std::int64_t>(span[0]), s.ny_ = static_cast<std::int64_t>(span[1]),
    s.nz_ = static_cast<std::int64_t>(span[2]);

    // The surface grid: every cell whose centre lies within the tolerance of
    // a sample. Setting a flag is the same in any order.
    std::vector<std::uint8_t> g(static_cast<std::size_t>(s.nx_ * s.ny_ * s.nz_), 0);
    const double tol2 = params.tolerance * params.tolerance;
    for (const Vec3& p : scan) {
        if (!indexable(p, c)) continue;
        // Grid indices of the sample's cell; ix ≥ r and ix + r ≤ nx_ − 1 by the padding, so the
        // loops below never leave the grid, likewise in y and z.
        const std::int64_t ix = cell_of(p[0], c) - s.ox_, iy = cell_of(p[1], c) - s.oy_, iz = cell_of(p[2], c) - s.oz_;
        for (std::int64_t x = ix - r; x <= ix + r; ++x) {
            // Offset in metres from the sample to the centre of cell x: index plus one half, times
            // the edge.
            const double dx = (static_cast<double>(x + s.ox_) + 0.5) * c - p[0];
            for (std::int64_t y = iy - r; y <= iy + r; ++y) {
                const double dy = (static_cast<double>(y + s.oy_) + 0.5) * c - p[1];
                for (std::int64_t z = iz - r; z <= iz + r; ++z) {
                    const double dz = (static_cast<double>(z + s.oz_) + 0.5) * c - p[2];
                    if ((dx * dx + dy * dy) + dz * dz <= tol2)
                        g[static_cast<std::size_t>((x * s.ny_ + y) * s.nz_ + z)] = 1;
                }
            }
        }
    }
    // Pooled levels: level h from level h − 1 by two shifted maxima along X,
    // then along Z.
    s.levels_.resize(static_cast<std::size_t>(s.top_) + 1);
    s.levels_[0] = std::move(g);
    for (int h = 1; h <= s.top_; ++h) {
        // Level h at x covers cells x to x + full − 1, the union of level h − 1 at x and at x +
        // half: for h = 1, cells x and x + 1.
        const std::int64_t half = std::int64_t{1} << (h - 1), full = std::int64_t{1} << h;
        const std::int64_t px = s.nx_ + half - 1, pz = s.nz_ + half - 1;  // previous level's widths
        const std::int64_t qx = s.nx_ + full - 1, qz = s.nz_ + full - 1;
        const auto& prev = s.levels_[static_cast<std::size_t>(h - 1)];
        // Along X: index X of the new width covers x = X − (full − 1); the
        // previous level holds x at x + half − 1.
        std::vector<std::uint8_t> mid(static_cast<std::size_t>(qx * s.ny_ * pz), 0);
        for (std::int64_t X = 0; X < qx; ++X) {
            const std::int64_t x = X - (full - 1);
            const std::int64_t i0 = x + half - 1, i1 = x + half + half - 1;
            for (std::int64_t y = 0; y < s.ny_; ++y)
                for (std::int64_t z = 0; z < pz; ++z) {
                    std::uint8_t m = 0;
                    // An index outside the previous level reads as 0, so cells off the grid never
                    // count as surface; at h = 1, X = 0 reads only cell 0.
                    if (i0 >= 0 && i0 < px) m = prev[static_cast<std::size_t>((i0 * s.ny_ + y) * pz + z)];
                    if (i1 >= 0 && i1 < px) m = std::max(m, prev[static_cast<std::size_t>((i1 * s.ny_ + y) * pz + z)]);
                    mid[static_cast<std::size_t>((X * s.ny_ + y) * pz + z)] = m;
                }
        }
        // The Z pass repeats the X pass on the half-pooled grid; Y is never pooled, as vertical
        // steps are scored one at a time.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(qx * s.ny_ * qz), 0);
        for (std::int64_t X = 0; X < qx; ++X)
            for (std::int64_t y = 0; y < s.ny_; ++y)
                for (std::int64_t Z = 0; Z < qz; ++Z) {
                    const std::int64_t z = Z - (full - 1);
                    const std::int64_t k0 = z + half - 1, k1 = z + half + half - 1;
                    std::uint8_t m = 0;
                    if (k0 >= 0 && k0 < pz) m = mid[static_cast<std::size_t>((X * s.ny_ + y) * pz + k0)];
                    if (k1 >= 0 && k1 < pz) m = std::max(m, mid[static_cast<std::size_t>((X * s.ny_ + y) * pz + k1)]);
                    out[static_cast<std::size_t>((X * s.ny_ + y) * qz + Z)] = m;
                }
        s.levels_[static_cast<std::size_t>(h)] = std::move(out);
    }
    return s;
}

std::vector<Vec3> Search::sample(const std::vector<Vec3>& cloud) const {
    const std::uint64_t n = cloud.size(), m = std::max<std::uint64_t>(params_.max_source_points, 1);
    // Step is ⌈n / m⌉: 4000 points with m = 1500 give step 3 and 1334 sampled points; m is at
    // least 1, so nothing divides by zero.
    const std::uint64_t step = std::max<std::uint64_t>(n / m + (n % m != 0 ? 1 : 0), 1);
    std::vector<Vec3> out;
    out.reserve(n / step + 1);
    for (std::uint64_t i = 0; i < n; i += step) out.push_back(cloud[i]);
    return out;
}

double Search::yaw_of(std::uint64_t index) const {
    return (params_.yaw_step_deg * static_cast<double>(index)) * kDeg;
}

// Turns and lifts each point by the map of Pose4Dof::apply with no horizontal translation, then
// keeps its cell relative to the grid origin.
Search::Projected Search::project(const std::vector<Vec3>& points, double ty, double yaw) const {
    Projected p;
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double cell = params_.cell;
    const std::int64_t V = static_cast<std::int64_t>(params_.vertical_steps);
    for (const Vec3& q : points) {
        const double x = c * q[0] + s * q[2], y = ty + q[1], z = c * q[2] - s * q[0];
        // Points that are not finite after the turn are dropped here, yet search_yaw still counts
        // them among those scored.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
        // The cells relative to the grid are found in doubles, which hold
        // them exactly for any point near enough to matter and cannot
        // overflow for one that is not.
        const double by = std::floor(y / cell) - static_cast<double>(oy_);
        // A point no vertical step brings into the grid never lands on the
        // surface: it counts as scored, never as a hit.
        if (!(by + static_cast<double>(V) >= 0 && by - static_cast<double>(V) < static_cast<double>(ny_))) continue;
        const double bx = std::floor(x / cell) - static_cast<double>(ox_),
                     bz = std::floor(z / cell) - static_cast<double>(oz_);
        // Far beyond any window: never on the surface either.
        const double reach = static_cast<double>(w_ + (std::int64_t{1} << top_) + 1);
        if (!(bx + reach >= 0 && bx - reach < static_cast<double>(nx_) && bz + reach >= 0 &&
              bz - reach < static_cast<double>(nz_)))
            continue;
        // The checks above keep bx and bz within the grid widths plus reach, which build keeps far
        // inside the int32 range.
        p.x.push_back(static_cast<std::int32_t>(bx));
        p.y.push_back(static_cast<std::int32_t>(by));
        p.z.push_back(static_cast<std::int32_t>(bz));
    }
    return p;
}

// Sums over the points the level's value at each point's cell shifted by (a, v, b): the maximum
// over the square's translations per point, so the sum is at least the hits of any one
// translation; at level 0 it is exactly the score.
std::uint64_t Search::bound(const Projected& p, int level, std::int64_t a, std::int64_t b, std::int64_t v) const {
    if (levels_[static_cast<std::size_t>(level)].empty()) return 0;
    const std::int64_t pad = (std::int64_t{1} << level) - 1;
    const std::int64_t wx = nx_ + pad, wz = nz_ + pad;
    const std::uint8_t* grid = levels_[static_cast<std::size_t>(level)].data();
    const std::int64_t ox = a + pad, oz = b + pad;
    std::uint64_t sum = 0;
    const std::size_t n = p.x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t X = p.x[i] + ox, Y = p.y[i] + v, Z = p.z[i] + oz;
        // The unsigned casts reject negative indices and those past the width in one comparison
        // each.
        if (static_cast<std::uint64_t>(X) >= static_cast<std::uint64_t>(wx) ||
            static_cast<std::uint64_t>(Y) >= static_cast<std::uint64_t>(ny_) ||
            static_cast<std::uint64_t>(Z) >= static_cast<std::uint64_t>(wz))
            continue;
        sum += grid[static_cast<std::size_t>((X * ny_ + Y) * wz + Z)];
    }
    return sum;
}

std::uint64_t Search::hits_at(const std::vector<Vec3>& points, double ty, std::uint64_t yaw_index, std::int64_t a,
                              std::int64_t b, std::int64_t v) const {
    // Level 0 holds single cells, so the bound of a one-translation square is its exact hit count.
    return bound(project(points, ty, yaw_of(yaw_index)), 0, a, b, v);
}

Placement Search::search_yaw(const std::vector<Vec3>& points, std::uint64_t yaw_index,
                             const std::vector<double>& heights, const std::optional<Exclusion>& exclude,
                             std::uint64_t floor, bool first_only) const {
    const std::uint64_t scored = points.size();
    const double c = params_.cell;
    const double yaw = yaw_of(yaw_index);
    // The exclusion applies only to yaws within its angle, compared through wrap so that 359° and
    // 1° are 2° apart.
    const bool excluding = exclude && std::fabs(wrap(yaw - exclude->yaw)) < exclude->angle;
    // The horizontal distance from the excluded centre to the nearest and
    // farthest translation of a square of 2^level steps from (a, b).
    auto far_corner = [&](const Node& n) {
        const double size = static_cast<double>((std::int64_t{1} << n.level) - 1) * c;
        const double x0 = static_cast<double>(n.a) * c - exclude->tx, z0 = static_cast<double>(n.b) * c - exclude->tz;
        const double dx = std::max(std::fabs(x0), std::fabs(x0 + size));
        const double dz = std::max(std::fabs(z0), std::fabs(z0 + size));
        return std::sqrt(dx * dx + dz * dz);
    };
    // A disc is convex, so a square whose farthest corner lies inside it has every translation
    // inside; any other square is searched and its leaves are tested one by one.
    auto wholly_excluded = [&](const Node& n) { return excluding && far_corner(n) < exclude->radius; };

    Placement best;
    best.yaw = yaw;
    best.scored = scored;
    best.yaw_index = yaw_index;
    bool found = false;
    std::uint64_t best_hits = 0;
    // `>=` against the floor lets a pose scoring exactly the floor through; `>` against best_hits
    // means a later tie never replaces the best, across heights and vertical steps too, since
    // best_hits carries over.
    auto beats = [&](std::uint64_t bound) { return found ? bound > best_hits : bound >= floor; };
    const std::int64_t V = static_cast<std::int64_t>(params_.vertical_steps);
    const std::int64_t root = std::int64_t{1} << top_;
    std::vector<Node> stack, children;
    std::uint64_t best_height = 0;
    // Every height in turn, and about each the vertical steps in the order
    // 0, −1, +1, −2, +2, ...: the given height first, as the likeliest.
    const std::uint64_t per_height = 2 * static_cast<std::uint64_t>(V) + 1;
    Projected p;
    for (std::uint64_t step = 0; step < heights.size() * per_height; ++step) {
        const std::uint64_t hi = step / per_height;
        const std::int64_t k = static_cast<std::int64_t>(step % per_height);
        // A height is projected once, at its first step; v is applied in bound, so its vertical
        // steps reuse the projection.
        if (k == 0) p = project(points, heights[hi], yaw);
        // k = 0, 1, 2, 3, 4 give v = 0, −1, 1, −2, 2.
        const std::int64_t v = (k % 2 == 1) ? -(k + 1) / 2 : k / 2;
        children.clear();
        // Root squares start every 2^top_ steps from −w_: with w_ = 80 and roots of 32 steps, a
        // runs −80, −48, −16, 16, 48, 80, six per axis.
        for (std::int64_t a = -w_; a <= w_; a += root)
            for (std::int64_t b = -w_; b <= w_; b += root) {
                Node n{a, b, top_, 0};
                if (wholly_excluded(n)) continue;
                n.bound = bound(p, top_, a, b, v);
                if (beats(n.bound)) children.push_back(n);
            }
        // Sorted by bound descending, stably so that equal bounds keep quadrant order, then pushed
        // in reverse so that the highest bound is popped first.
        auto push_sorted = [&]() {
            std::stable_sort(children.begin(), children.end(),
                             [](const Node& x, const Node& y) { return x.bound > y.bound; });
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        };
        push_sorted();
        while (!stack.empty()) {
            const Node n = stack.back();
            stack.pop_back();
            // A node's bound is checked again when popped, as the best may have risen since it was
            // pushed.
            if (!beats(n.bound)) continue;
            // At level 0 the bound is the exact score of translation (a, b), so a leaf that still
            // beats the best becomes it.
            if (n.level == 0) {
                if (excluding) {
                    const double dx = static_cast<double>(n.a) * c - exclude->tx,
                                 dz = static_cast<double>(n.b) * c - exclude->tz;
                    if (std::sqrt(dx * dx + dz * dz) < exclude->radius) continue;
                }
                found = true;
                best_hits = n.bound;
                best.a = n.a, best.b = n.b, best.v = v;
                best_height = hi;
                // With first_only the greedy descent ends at its first leaf, and the check after
                // the loop then stops the remaining heights as well.
                if (first_only) break;
                continue;
            }
            const std::int64_t half = std::int64_t{1} << (n.level - 1);
            children.clear();
            for (int q = 0; q < 4; ++q) {
                Node ch{n.a + ((q & 1) ? half : 0), n.b + ((q & 2) ? half : 0), n.level - 1, 0};
                // A child starting past w_ holds no window translation and is dropped; a kept
                // square may still reach past w_, which can only raise its bound.
                if (ch.a > w_ || ch.b > w_ || wholly_excluded(ch)) continue;
                ch.bound = bound(p, ch.level, ch.a, ch.b, v);
                if (beats(ch.bound)) children.push_back(ch);
            }
            push_sorted();
        }
        if (first_only && found) break;
    }
    if (!found) {
        best.scored = 0;
        return best;
    }
    best.hits = best_hits;
    // Lattice steps back to metres: a = −3 with 0.1 m cells is tx = −0.3.
    best.tx = c * static_cast<double>(best.a);
    best.tz = c * static_cast<double>(best.b);
    best.height = best_height;
    best.ty = heights[best_height] + c * static_cast<double>(best.v);
    return best;
}

std::vector<Placement> Search::best_per_yaw(const std::vector<Vec3>& points, double ty, workers::Pool& pool,
                                            const std::optional<Exclusion>& exclude, bool near_only) const {
    // A single height, so only the vertical steps about ty are searched.
    return best_per_yaw(points, std::vector<double>{ty}, pool, exclude, near_only);
}

std::uint64_t Search::quick_floor(const std::vector<Vec3>& points, const std::vector<double>& heights,
                                  workers::Pool& pool, const std::optional<Exclusion>& exclude) const {
    if (heights.empty()) return 0;
    std::vector<std::uint64_t> first(yaws_, 0);
    // Each yaw writes only its own slot, so the workers share no state and the maximum does not
    // depend on their order.
    pool.for_each_index(static_cast<std::size_t>(yaws_), [&](std::size_t j) {
        // Floor 0 with first_only: the first leaf reached is a score some pose attains, so as a
        // floor the maximum over yaws is met by at least the best yaw's entry.
        const Placement r = search_yaw(points, j, heights, exclude, 0, true);
        if (r.scored > 0) first[j] = r.hits;
    });
    std::uint64_t best = 0;
    for (std::uint64_t h : first) best = std::max(best, h);
    return best;
}

std::vector<Placement> Search::best_per_yaw(const std::vector<Vec3>& points, const std::vector<double>& heights,
                                            workers::Pool& pool, const std::optional<Exclusion>& exclude,
                                            bool near_only, std::uint64_t floor) const {
    if (heights.empty()) return {};
    std::vector<std::optional<Placement>> per(yaws_);
    pool.for_each_index(static_cast<std::size_t>(yaws_), [&](std::size_t j) {
        // With near_only, yaws the exclusion does not reach are left as empty slots.
        if (near_only && (!exclude || !(std::fabs(wrap(yaw_of(j) - exclude->yaw)) < exclude->angle))) return;
        Placement r = search_yaw(points, j, heights, exclude, floor, false);
        // An empty sample gives scored = 0 even at a found pose, so it is kept explicitly;
        // otherwise scored = 0 means no pose met the floor or all were excluded.
        if (r.scored > 0 || points.empty()) per[j] = r;
    });
    std::vector<Placement> out;
    // Slots are collected in index order, so the result is in yaw order whatever the thread count.
    for (auto& r : per)
        if (r) out.push_back(*r);
    return out;
}

}  // namespace placement
