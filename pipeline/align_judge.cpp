#include "pipeline/align_judge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"

namespace align {

namespace {

using Vec3 = std::array<double, 3>;

constexpr double kToDeg = 57.29577951308232;

// The distance of `q` from the tangent plane of scan sample `t`.
double plane_offset(const Vec3& q, const bvh::OrientedPoint& t) {
    return ((q[0] - t.point[0]) * t.normal[0] + (q[1] - t.point[1]) * t.normal[1]) + (q[2] - t.point[2]) * t.normal[2];
}

// Whether a placed point lies near enough to count in a grid of cells a few
// centimetres wide: beyond a million metres a cell index would not fit, and
// no surface or near miss is there.
bool indexable(const Vec3& q) {
    constexpr double kFarthest = 1e6;
    return std::fabs(q[0]) < kFarthest && std::fabs(q[1]) < kFarthest && std::fabs(q[2]) < kFarthest;
}

// The judgement's passes over a cloud go in fixed blocks of points, each
// block's result kept in its own slot: sums and lists come out the same
// whatever the number of threads.
constexpr std::size_t kJudgedBlock = 16384;
std::size_t judged_blocks(std::size_t points) { return (points + kJudgedBlock - 1) / kJudgedBlock; }
// Calls `pass(block, first, end)` for every block of `points` points, on the
// pool.
template <class Pass>
void for_judged_blocks(std::size_t points, workers::Pool& pool, const Pass& pass) {
    pool.for_each_index(judged_blocks(points), [&](std::size_t b) {
        pass(b, b * kJudgedBlock, std::min(points, (b + 1) * kJudgedBlock));
    });
}

// The two ways a pass reaches a placed point and the scan sample nearest it:
// placing it and asking the index there and then, or reading what a
// PlacedCloud holds.
struct Direct {
    const std::vector<Vec3>& cloud;
    const icp::NearestIndex& at_index;
    const icp::Pose4Dof& pose;
    std::size_t size() const { return cloud.size(); }
    Vec3 point(std::size_t i) const { return pose.apply(cloud[i]); }
    std::optional<std::pair<std::uint64_t, double>> nearest(std::size_t, const Vec3& q, double reach) const {
        return at_index.nearest(q, reach, reach);
    }
    const icp::NearestIndex& index() const { return at_index; }
};
struct Shared {
    const PlacedCloud& placed;
    std::size_t size() const { return placed.size(); }
    const Vec3& point(std::size_t i) const { return placed.point(i); }
    std::optional<std::pair<std::uint64_t, double>> nearest(std::size_t i, const Vec3&, double reach) const {
        return placed.nearest(i, reach);
    }
    const icp::NearestIndex& index() const { return placed.index(); }
};

}  // namespace

PlacedCloud::PlacedCloud(const std::vector<Vec3>& cloud, const icp::NearestIndex& index, const icp::Pose4Dof& pose,
                         workers::Pool& pool)
    : index_(&index), points_(cloud.size()), sample_(cloud.size(), kNone), distance_(cloud.size(), 0.0),
      tied_(cloud.size(), 0) {
    for_judged_blocks(cloud.size(), pool, [&](std::size_t, std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            points_[i] = pose.apply(cloud[i]);
            bool tied = false;
            const auto hit = index.nearest(points_[i], kOffDistance, kOffDistance, nullptr, &tied);
            if (!hit) continue;
            sample_[i] = hit->first;
            distance_[i] = hit->second;
            tied_[i] = tied;
        }
    });
}

std::optional<std::pair<std::uint64_t, double>> PlacedCloud::nearest(std::size_t i, double reach) const {
    // Beyond what was asked, or a tie the smaller reach's order of visit
    // may settle otherwise: the index is asked again.
    if (reach > kOffDistance || tied_[i]) return index_->nearest(points_[i], reach, reach);
    // The nearest within kOffDistance is the nearest within any smaller
    // reach that holds it, and nothing lies within one that does not.
    if (sample_[i] == kNone || !(distance_[i] <= reach)) return std::nullopt;
    return std::pair{sample_[i], distance_[i]};
}

double wrap_yaw(double yaw) {
    constexpr double kTwoPi = 6.283185307179586;
    double w = std::remainder(yaw, kTwoPi);
    if (w <= -3.141592653589793) w += kTwoPi;
    return w;
}

double yaw_degrees(double yaw) {
    const double d = wrap_yaw(yaw) * kToDeg;
    // Six decimals are the most any report shows.
    return d < -180.0 + 5e-7 ? 180.0 : d;
}

std::optional<icp::IcpResult> polish(const std::vector<Vec3>& cloud, const std::vector<bvh::OrientedPoint>& samples,
                                     const icp::IcpResult& fit, const icp::NearestIndex& index, workers::Pool& pool) {
    auto again = icp::refine(cloud, samples, index, fit.pose, kPolishParams);
    if (!again || again->iterations == 0) return std::nullopt;
    if (!(explained_share(cloud, index, samples, again->pose, pool) >
          explained_share(cloud, index, samples, fit.pose, pool)))
        return std::nullopt;
    return again;
}

bool poorly_explained(double explained, double near_miss) {
    return !(explained >= kMinExplained) || near_miss > kMaxNearMiss;
}

bool holds_what_scan_lacks(double explained, double beyond, double level_area, double level_past) {
    return (explained < kWellExplained && (beyond > kMaxBeyond || level_area >= kMaxLevelArea)) ||
           level_past >= kMaxLevelArea;
}

bool rival_close(double explained, double off, double rival_explained, double rival_off, double unmet) {
    return rival_explained >= explained - kRivalMargin && (rival_off <= off + kRivalMargin || unmet >= kMaxUnmetContents);
}

bool furnished_otherwise(double unmet) { return unmet >= kMaxUnmetContents; }

bool distinct(const icp::Pose4Dof& a, const icp::Pose4Dof& b) {
    return std::fabs(wrap_yaw(a.yaw - b.yaw)) >= kDistinctYaw || std::hypot(a.tx - b.tx, a.tz - b.tz) >= kDistinctOffset;
}

double explained_share(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                       const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                       workers::Pool& pool, double* off) {
    if (cloud.empty()) {
        if (off) *off = 0.0;
        return 0.0;
    }
    const std::size_t blocks = judged_blocks(cloud.size());
    std::vector<std::uint64_t> near(blocks, 0), far(blocks, 0);
    const double reach = off ? kOffDistance : 2 * kExplainedDistance;
    for_judged_blocks(cloud.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        std::uint64_t n = 0, f = 0;
        for (std::size_t i = first; i < end; ++i) {
            const Vec3 q = pose.apply(cloud[i]);
            const auto hit = index.nearest(q, reach, reach);
            if (!hit) {
                ++f;
                continue;
            }
            if (hit->second > 2 * kExplainedDistance) continue;
            if (std::fabs(plane_offset(q, samples[hit->first])) <= kExplainedDistance) ++n;
        }
        near[b] = n;
        far[b] = f;
    });
    std::uint64_t total = 0, away = 0;
    for (std::size_t b = 0; b < blocks; ++b) total += near[b], away += far[b];
    if (off) *off = static_cast<double>(away) / static_cast<double>(cloud.size());
    return static_cast<double>(total) / static_cast<double>(cloud.size());
}

namespace {

// Points by cell of kNoiseRadius, sorted so that the points of a cell stand
// together in point order and every mean over a neighbourhood sums them in
// one order, whatever the threads.
using Cell = std::array<std::int64_t, 3>;
struct Entry {
    Cell cell;
    std::size_t point;
    auto operator<=>(const Entry&) const = default;
};

Cell cell_at(const Vec3& q) {
    const auto cell_of = [](double v) { return static_cast<std::int64_t>(std::floor(v / kNoiseRadius)); };
    return Cell{cell_of(q[0]), cell_of(q[1]), cell_of(q[2])};
}

// The surfaces a set of placed points make: cubes kOpenCell wide holding at
// least kLevelMinPoints of them, cubes that touch (across a face, an edge or
// a corner) joined.
struct Surfaces {
    std::vector<std::uint64_t> cubes;  // of every surface, numbered by its first cube
    std::vector<std::int64_t> of;      // every point's surface, -1 for none
};

Surfaces touching_cubes(const std::vector<Vec3>& points) {
    using Cube = std::array<std::int64_t, 3>;
    const auto cube_of = [](double v) { return static_cast<std::int64_t>(std::floor(v / kOpenCell)); };
    const auto cube_at = [&](const Vec3& q) { return Cube{cube_of(q[0]), cube_of(q[1]), cube_of(q[2])}; };
    std::vector<Cube> all;
    all.reserve(points.size());
    for (const Vec3& q : points)
        if (indexable(q)) all.push_back(cube_at(q));
    std::sort(all.begin(), all.end());
    std::vector<Cube> cubes;
    for (std::size_t i = 0; i < all.size();) {
        std::size_t j = i;
        while (j < all.size() && all[j] == all[i]) ++j;
        if (j - i >= kLevelMinPoints) cubes.push_back(all[i]);
        i = j;
    }
    // Touching cubes joined, each to the smallest-numbered of its group.
    std::vector<std::size_t> parent(cubes.size());
    for (std::size_t i = 0; i < cubes.size(); ++i) parent[i] = i;
    const auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t i = 0; i < cubes.size(); ++i)
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const Cube n{cubes[i][0] + dx, cubes[i][1] + dy, cubes[i][2] + dz};
                    if (!(cubes[i] < n)) continue;  // each pair once
                    const auto it = std::lower_bound(cubes.begin(), cubes.end(), n);
                    if (it == cubes.end() || *it != n) continue;
                    const std::size_t a = root(i), b = root(static_cast<std::size_t>(it - cubes.begin()));
                    if (a != b) parent[std::max(a, b)] = std::min(a, b);
                }
    Surfaces out;
    std::vector<std::int64_t> number(cubes.size(), -1);
    for (std::size_t i = 0; i < cubes.size(); ++i) {
        const std::size_t r = root(i);
        if (number[r] < 0) {
            number[r] = static_cast<std::int64_t>(out.cubes.size());
            out.cubes.push_back(0);
        }
        ++out.cubes[static_cast<std::size_t>(number[r])];
    }
    out.of.assign(points.size(), -1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!indexable(points[i])) continue;
        const auto it = std::lower_bound(cubes.begin(), cubes.end(), cube_at(points[i]));
        if (it != cubes.end() && *it == cube_at(points[i]))
            out.of[i] = number[root(static_cast<std::size_t>(it - cubes.begin()))];
    }
    return out;
}

}  // namespace

namespace {

template <class At>
NearMisses near_misses_at(const At& at, const std::vector<bvh::OrientedPoint>& samples, workers::Pool& pool,
                          double band) {
    NearMisses out;
    const std::size_t n = at.size();
    if (n == 0) return out;
    const icp::NearestIndex& index = at.index();
    const auto on_surface = [&](const Vec3& q) {
        const auto hit = index.nearest(q, 2 * band, 2 * band);
        return hit && std::fabs(plane_offset(q, samples[hit->first])) <= band;
    };
    // The cloud placed, the normal of the scan each point within kOffDistance
    // of it meets, and which of them lie off the band.
    std::vector<Vec3> placed(n), normal(n);
    std::vector<char> near(n, 0);
    std::vector<std::vector<std::size_t>> found(judged_blocks(n));
    for_judged_blocks(n, pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            placed[i] = at.point(i);
            const auto hit = at.nearest(i, placed[i], kOffDistance);
            if (!hit) continue;
            near[i] = 1;
            normal[i] = samples[hit->first].normal;
            const auto there = at.nearest(i, placed[i], 2 * band);
            if (!(there && std::fabs(plane_offset(placed[i], samples[there->first])) <= band)) found[b].push_back(i);
        }
    });
    std::vector<std::size_t> candidates;
    for (const auto& f : found) candidates.insert(candidates.end(), f.begin(), f.end());
    if (candidates.empty()) return out;

    // The points near the scan by cell of kNoiseRadius, in point order
    // within a cell, so that every mean sums its points in one order.
    std::vector<Entry> grid;
    for (std::size_t i = 0; i < n; ++i)
        if (near[i] && indexable(placed[i])) grid.push_back({cell_at(placed[i]), i});
    std::sort(grid.begin(), grid.end());

    // A candidate's surface is the points of the cloud within kNoiseRadius of
    // it across the scan's normal there, as far as kOffDistance either way
    // along it, that meet the scan where it faces the same way. Their mean
    // lies on the scan when the candidate is depth noise, however far it
    // strayed: the whole thickness of the noisy surface is taken, not the
    // part nearest the candidate.
    constexpr std::int64_t kReach = 2;  // cells of kNoiseRadius: kOffDistance and more
    // Within 30 degrees, either way round: a scan whose triangles are wound
    // either way faces both ways on one wall.
    std::vector<std::vector<std::size_t>> kept(judged_blocks(candidates.size()));
    for_judged_blocks(candidates.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        for (std::size_t c = first; c < end; ++c) {
            const std::size_t pi = candidates[c];
            const Vec3& p = placed[pi];
            const Vec3& nn = normal[pi];
            Vec3 sum{0, 0, 0};
            std::uint64_t k = 0;
            if (indexable(p)) {
                const Cell home = cell_at(p);
                for (std::int64_t x = home[0] - kReach; x <= home[0] + kReach; ++x)
                    for (std::int64_t y = home[1] - kReach; y <= home[1] + kReach; ++y) {
                        auto it = std::lower_bound(grid.begin(), grid.end(), Cell{x, y, home[2] - kReach},
                                                   [](const Entry& e, const Cell& key) { return e.cell < key; });
                        for (; it != grid.end() && it->cell[0] == x && it->cell[1] == y &&
                               it->cell[2] <= home[2] + kReach;
                             ++it) {
                            const std::size_t qi = it->point;
                            const Vec3& q = placed[qi];
                            const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                            const double along = (d[0] * nn[0] + d[1] * nn[1]) + d[2] * nn[2];
                            if (std::fabs(along) > kOffDistance) continue;
                            const double across = ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) - along * along;
                            if (across > kNoiseRadius * kNoiseRadius) continue;
                            const Vec3& qn = normal[qi];
                            if (std::fabs((qn[0] * nn[0] + qn[1] * nn[1]) + qn[2] * nn[2]) < kSameFacing) continue;
                            sum = {sum[0] + q[0], sum[1] + q[1], sum[2] + q[2]};
                            ++k;
                        }
                    }
            }
            // The candidate itself is always among them.
            const double w = static_cast<double>(std::max<std::uint64_t>(k, 1));
            const Vec3 mean = k == 0 ? p : Vec3{sum[0] / w, sum[1] / w, sum[2] / w};
            if (!on_surface(mean)) kept[b].push_back(pi);
        }
    });
    std::vector<Vec3> misses;
    for (const auto& k : kept)
        for (const std::size_t i : k) misses.push_back(placed[i]);
    const double total = static_cast<double>(n);
    out.share = static_cast<double>(misses.size()) / total;
    const Surfaces s = touching_cubes(misses);
    std::uint64_t largest = 0;
    for (const std::uint64_t c : s.cubes) largest = std::max(largest, c);
    out.largest = static_cast<double>(largest) * kOpenCell * kOpenCell;
    std::uint64_t wide = 0;
    for (const std::int64_t id : s.of)
        if (id >= 0 && static_cast<double>(s.cubes[static_cast<std::size_t>(id)]) * kOpenCell * kOpenCell >= kMinMissArea)
            ++wide;
    out.wide = static_cast<double>(wide) / total;
    return out;
}

}  // namespace

NearMisses near_misses(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                       const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose, workers::Pool& pool,
                       double band) {
    return near_misses_at(Direct{cloud, index, pose}, samples, pool, band);
}

NearMisses near_misses(const PlacedCloud& placed, const std::vector<bvh::OrientedPoint>& samples,
                       workers::Pool& pool, double band) {
    return near_misses_at(Shared{placed}, samples, pool, band);
}

double surface_near_miss(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                         const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                         workers::Pool& pool) {
    return near_misses(cloud, index, samples, pose, pool, kExplainedDistance).share;
}

namespace {

template <class At>
double explained_within_at(const At& at, const std::vector<bvh::OrientedPoint>& samples, workers::Pool& pool,
                           double band) {
    if (at.size() == 0) return 0.0;
    std::vector<std::uint64_t> near(judged_blocks(at.size()), 0);
    for_judged_blocks(at.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        std::uint64_t k = 0;
        for (std::size_t i = first; i < end; ++i) {
            const Vec3 q = at.point(i);
            const auto hit = at.nearest(i, q, 2 * band);
            if (hit && std::fabs(plane_offset(q, samples[hit->first])) <= band) ++k;
        }
        near[b] = k;
    });
    std::uint64_t total = 0;
    for (const auto k : near) total += k;
    return static_cast<double>(total) / static_cast<double>(at.size());
}

}  // namespace

double explained_within(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                        const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose, workers::Pool& pool,
                        double band) {
    return explained_within_at(Direct{cloud, index, pose}, samples, pool, band);
}

double explained_within(const PlacedCloud& placed, const std::vector<bvh::OrientedPoint>& samples,
                        workers::Pool& pool, double band) {
    return explained_within_at(Shared{placed}, samples, pool, band);
}

double depth_spread(const std::vector<Vec3>& cloud, workers::Pool& pool) {
    const std::size_t n = cloud.size();
    std::vector<Entry> grid;
    grid.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (indexable(cloud[i])) grid.push_back({cell_at(cloud[i]), i});
    std::sort(grid.begin(), grid.end());
    // The points in grid order: a neighbourhood reads them in runs.
    std::vector<Vec3> placed(grid.size());
    for (std::size_t g = 0; g < grid.size(); ++g) placed[g] = cloud[grid[g].point];
    // Every kSpreadEvery-th point is a probe: its neighbours within
    // kNoiseRadius make a patch of surface, whose thickness is the spread of
    // the patch across its own plane (the square root of the least
    // eigenvalue of the patch's covariance).
    const std::size_t probes = (n + kSpreadEvery - 1) / kSpreadEvery;
    std::vector<double> thickness(probes, -1.0);
    for_judged_blocks(probes, pool, [&](std::size_t, std::size_t first, std::size_t end) {
        for (std::size_t pi = first; pi < end; ++pi) {
            const Vec3& p = cloud[pi * kSpreadEvery];
            if (!indexable(p)) continue;
            double s[3] = {0, 0, 0}, ss[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
            std::uint64_t k = 0;
            const Cell home = cell_at(p);
            for (std::int64_t x = home[0] - 1; x <= home[0] + 1; ++x)
                for (std::int64_t y = home[1] - 1; y <= home[1] + 1; ++y) {
                    auto it = std::lower_bound(grid.begin(), grid.end(), Cell{x, y, home[2] - 1},
                                               [](const Entry& e, const Cell& key) { return e.cell < key; });
                    for (; it != grid.end() && it->cell[0] == x && it->cell[1] == y && it->cell[2] <= home[2] + 1;
                         ++it) {
                        const Vec3& q = placed[static_cast<std::size_t>(it - grid.begin())];
                        const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                        if ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] > kNoiseRadius * kNoiseRadius) continue;
                        // The upper triangle only: a product is the same
                        // either way round, so the lower one is its mirror.
                        for (int a = 0; a < 3; ++a) {
                            s[a] += d[a];
                            for (int c = a; c < 3; ++c) ss[a][c] += d[a] * d[c];
                        }
                        ++k;
                    }
                }
            for (int a = 1; a < 3; ++a)
                for (int c = 0; c < a; ++c) ss[a][c] = ss[c][a];
            if (k < kSpreadMinPoints) continue;
            const double w = static_cast<double>(k);
            // The 3×3 covariance in a 4×4 whose last direction stands
            // apart from the rest, for the symmetric solver at hand.
            double m[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c) m[a][c] = ss[a][c] / w - (s[a] / w) * (s[c] / w);
            std::array<double, 4> values{};
            std::array<std::array<double, 4>, 4> vectors{};
            icp::eigen_sym4(m, values, vectors);
            thickness[pi] = std::sqrt(std::max(values[0], 0.0));
        }
    });
    std::vector<double> t;
    for (const double v : thickness)
        if (v >= 0) t.push_back(v);
    if (t.empty()) return 0.0;
    const auto mid = t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2);
    std::nth_element(t.begin(), mid, t.end());
    return *mid;
}

std::string cm_text(double metres) {
    std::string t = fmt::format("{:.1}", metres * 100.0);
    if (t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

double noise_band(double spread) {
    return std::clamp(kSpreadBands * spread, kExplainedDistance, kMaxNoiseBand);
}

double beyond_share(const std::vector<Vec3>& cloud, const scan_extent::Extent& extent, const icp::Pose4Dof& pose,
                    workers::Pool& pool) {
    if (cloud.empty()) return 0.0;
    std::vector<std::uint64_t> out(judged_blocks(cloud.size()), 0);
    for_judged_blocks(cloud.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        std::uint64_t n = 0;
        for (std::size_t i = first; i < end; ++i)
            if (scan_extent::outside(extent, pose.apply(cloud[i])) > kOffDistance) ++n;
        out[b] = n;
    });
    std::uint64_t total = 0;
    for (const auto n : out) total += n;
    return static_cast<double>(total) / static_cast<double>(cloud.size());
}

namespace {

// The largest level surface of the points off the scan that `keep` takes.
template <class At, class Keep>
double level_area_of(const At& at, workers::Pool& pool, const Keep& keep) {
    // The columns of the points off the scan, each block's in point order.
    struct Column {
        std::int64_t layer, x, z;
        auto operator<=>(const Column&) const = default;
    };
    std::vector<std::vector<Column>> found(judged_blocks(at.size()));
    for_judged_blocks(at.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const Vec3 q = at.point(i);
            if (!indexable(q) || !keep(q)) continue;
            if (at.nearest(i, q, kOffDistance)) continue;
            found[b].push_back({static_cast<std::int64_t>(std::floor(q[1] / kLevelLayer)),
                                static_cast<std::int64_t>(std::floor(q[0] / kLevelColumn)),
                                static_cast<std::int64_t>(std::floor(q[2] / kLevelColumn))});
        }
    });
    // Every point counts in the pair of layers it is the lower of and in the
    // pair it is the upper of; a pair is named by its lower layer.
    std::vector<Column> pairs;
    for (const auto& f : found)
        for (const auto& c : f) {
            pairs.push_back(c);
            pairs.push_back({c.layer - 1, c.x, c.z});
        }
    std::sort(pairs.begin(), pairs.end());
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < pairs.size();) {
        const std::int64_t layer = pairs[i].layer;
        std::uint64_t columns = 0;
        while (i < pairs.size() && pairs[i].layer == layer) {
            std::size_t j = i;
            while (j < pairs.size() && pairs[j].layer == layer && pairs[j].x == pairs[i].x && pairs[j].z == pairs[i].z)
                ++j;
            if (j - i >= kLevelMinPoints) ++columns;
            i = j;
        }
        most = std::max(most, columns);
    }
    return static_cast<double>(most) * kLevelColumn * kLevelColumn;
}

}  // namespace

namespace {

// Past the scan's floor or ceiling, within kOffDistance of its footprint.
auto past_floor_or_ceiling(const scan_extent::Extent& extent) {
    return [&extent](const Vec3& q) {
        if (!(q[1] > extent.high + kOffDistance || q[1] < extent.low - kOffDistance)) return false;
        // Within the scan's footprint: the point brought to the scan's
        // height range lies inside its extent.
        const Vec3 level{q[0], std::clamp(q[1], extent.low, extent.high), q[2]};
        return scan_extent::outside(extent, level) <= kOffDistance;
    };
}

}  // namespace

double off_scan_level_area(const std::vector<Vec3>& cloud, const icp::NearestIndex& index, const icp::Pose4Dof& pose,
                           workers::Pool& pool) {
    return level_area_of(Direct{cloud, index, pose}, pool, [](const Vec3&) { return true; });
}

double off_scan_level_area(const PlacedCloud& placed, workers::Pool& pool) {
    return level_area_of(Shared{placed}, pool, [](const Vec3&) { return true; });
}

double level_area_past_floor_or_ceiling(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                                        const scan_extent::Extent& extent, const icp::Pose4Dof& pose,
                                        workers::Pool& pool) {
    return level_area_of(Direct{cloud, index, pose}, pool, past_floor_or_ceiling(extent));
}

double level_area_past_floor_or_ceiling(const PlacedCloud& placed, const scan_extent::Extent& extent,
                                        workers::Pool& pool) {
    return level_area_of(Shared{placed}, pool, past_floor_or_ceiling(extent));
}

bool stands_in_the_open(double largest) { return largest >= kMaxOpenArea; }

namespace {

template <class At>
OpenSurfaces open_surfaces_at(const At& at, const scan_extent::Extent& extent, workers::Pool& pool) {
    // The points off the scan within its extent, each block's in point
    // order.
    std::vector<std::vector<Vec3>> found(judged_blocks(at.size()));
    for_judged_blocks(at.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const Vec3 q = at.point(i);
            if (!indexable(q)) continue;
            if (scan_extent::outside(extent, q) > kOffDistance) continue;
            if (at.nearest(i, q, kOffDistance)) continue;
            found[b].push_back(q);
        }
    });
    std::vector<Vec3> all;
    for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
    OpenSurfaces out;
    const double cube_area = kOpenCell * kOpenCell;
    for (const std::uint64_t n : touching_cubes(all).cubes) {
        if (n < kOpenMinCubes) continue;
        out.largest = std::max(out.largest, static_cast<double>(n) * cube_area);
        out.total += static_cast<double>(n) * cube_area;
    }
    return out;
}

}  // namespace

OpenSurfaces open_surfaces(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                           const scan_extent::Extent& extent, const icp::Pose4Dof& pose, workers::Pool& pool) {
    return open_surfaces_at(Direct{cloud, index, pose}, extent, pool);
}

OpenSurfaces open_surfaces(const PlacedCloud& placed, const scan_extent::Extent& extent, workers::Pool& pool) {
    return open_surfaces_at(Shared{placed}, extent, pool);
}

Rival weigh(const Judge& judge, const icp::IcpResult& fit, double score, workers::Pool& pool) {
    Rival w;
    w.refined = fit;
    w.refined->pose.yaw = wrap_yaw(w.refined->pose.yaw);
    w.pose = w.refined->pose;
    w.score = score;
    w.explained = explained_share(judge.judged, judge.index, judge.samples, w.pose, pool, &w.off_scan);
    return w;
}

std::optional<icp::IcpResult> refine_and_polish(const Judge& judge, const icp::Pose4Dof& start, workers::Pool& pool) {
    auto fit = icp::refine(judge.thinned, judge.samples, judge.index, start, kIcpParams);
    if (fit)
        if (auto p = polish(judge.thinned, judge.samples, *fit, judge.index, pool)) fit = p;
    return fit;
}

std::vector<placement::Placement> rival_starts(const RivalSearch& rs, const icp::Pose4Dof& around, bool wide,
                                               workers::Pool& pool) {
    // The best of every yaw far enough from `around`, and, at the yaws near
    // it, the best translation far enough from it.
    const placement::Exclusion ex{around.yaw, around.tx, around.tz, kDistinctYaw, kDistinctOffset};
    const std::uint64_t quick = rs.search.quick_floor(rs.points, rs.heights, pool, ex);
    const std::uint64_t floor =
        wide ? sat::to_u64(std::floor(kCloseRival * static_cast<double>(quick))) : quick;
    auto ranked = rs.search.best_per_yaw(rs.points, rs.heights, pool, ex, false, floor);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const placement::Placement& a, const placement::Placement& b) { return a.hits > b.hits; });
    std::vector<placement::Placement> kept;
    for (const auto& p : ranked) {
        const icp::Pose4Dof pose{p.yaw, p.tx, p.ty, p.tz};
        bool near = !distinct(pose, around);
        for (const auto& k : kept) near = near || !distinct(icp::Pose4Dof{k.yaw, k.tx, k.ty, k.tz}, pose);
        if (!near) kept.push_back(p);
    }
    return kept;
}

std::optional<Rival> find_rival(const RivalSearch& rs, const Judge& judge, const icp::Pose4Dof& around,
                                workers::Pool& pool, const std::function<void()>& alongside) {
    const auto narrow = rival_starts(rs, around, false, pool);
    // The first start is refined beside `alongside`, each on a thread of
    // its own.
    std::optional<icp::IcpResult> first;
    workers::Pool(std::min(2u, workers::thread_count())).for_each_index(2, [&](std::size_t task) {
        if (task == 0) {
            if (alongside) alongside();
        } else if (!narrow.empty()) {
            workers::Pool inline_pool(1);
            const auto& p = narrow.front();
            first = refine_and_polish(judge, icp::Pose4Dof{p.yaw, p.tx, p.ty, p.tz}, inline_pool);
        }
    });
    if (narrow.empty()) return std::nullopt;
    const auto start_share = [](const placement::Placement& p) { return p.share(); };
    if (first && distinct(first->pose, around)) return weigh(judge, *first, start_share(narrow.front()), pool);

    // It slid back. The placements the search ranks next, a wider choice of
    // them, are tried side by side, passing over those next to a start
    // tried already: they would slide back the same way. The first in rank
    // that stays distinct is taken, whichever thread finished first.
    std::vector<icp::Pose4Dof> tried{icp::Pose4Dof{narrow.front().yaw, narrow.front().tx, narrow.front().ty,
                                                   narrow.front().tz}};
    std::vector<double> start_shares;
    for (const auto& p : rival_starts(rs, around, true, pool)) {
        if (tried.size() >= kRivalTries) break;
        const icp::Pose4Dof start{p.yaw, p.tx, p.ty, p.tz};
        bool near = false;
        for (const auto& t : tried) near = near || !distinct(t, start);
        if (near) continue;
        tried.push_back(start);
        start_shares.push_back(start_share(p));
    }
    std::vector<std::optional<icp::IcpResult>> fits(start_shares.size());
    workers::Pool(std::min<unsigned>(workers::thread_count(), static_cast<unsigned>(std::max<std::size_t>(fits.size(), 1))))
        .for_each_index(fits.size(), [&](std::size_t i) {
            workers::Pool inline_pool(1);
            fits[i] = refine_and_polish(judge, tried[i + 1], inline_pool);
        });
    for (std::size_t i = 0; i < fits.size(); ++i)
        if (fits[i] && distinct(fits[i]->pose, around)) return weigh(judge, *fits[i], start_shares[i], pool);
    return std::nullopt;
}

std::optional<Rival> choose_rival(const Judge& judge, const icp::Pose4Dof& chosen, const std::vector<Rival>& fits,
                                  std::size_t skip, const std::vector<FirstRefinement>& first_round,
                                  workers::Pool& pool) {
    std::optional<Rival> best;
    const auto consider = [&](const Rival& f) {
        if (!distinct(f.pose, chosen)) return;
        if (!best || f.explained > best->explained) best = f;
    };
    for (std::size_t i = 0; i < fits.size(); ++i)
        if (i != skip) consider(fits[i]);
    for (const auto& f : first_round) {
        if (!distinct(f.fit.pose, chosen)) continue;
        if (best && f.share < best->explained - kShareSlack) continue;
        consider(weigh(judge, f.fit, f.score, pool));
    }
    return best;
}

std::vector<double> surface_areas(const std::vector<bvh::OrientedPoint>& samples) {
    using Cube = std::array<std::int64_t, 3>;
    const auto cube_of = [](double v) { return static_cast<std::int64_t>(std::floor(v / kOpenCell)); };
    struct Entry {
        Cube cube;
        std::size_t sample;
        auto operator<=>(const Entry&) const = default;
    };
    std::vector<Entry> order;
    order.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Vec3& p = samples[i].point;
        if (!indexable(p)) continue;
        order.push_back({Cube{cube_of(p[0]), cube_of(p[1]), cube_of(p[2])}, i});
    }
    std::sort(order.begin(), order.end());
    // Within a cube, the samples facing alike on one plane make a node; a
    // node's first sample stands for it.
    const auto alike = [](const bvh::OrientedPoint& a, const bvh::OrientedPoint& b) {
        const Vec3& n = a.normal;
        if (std::fabs((n[0] * b.normal[0] + n[1] * b.normal[1]) + n[2] * b.normal[2]) < kSameFacing) return false;
        const double across = ((b.point[0] - a.point[0]) * n[0] + (b.point[1] - a.point[1]) * n[1]) +
                              (b.point[2] - a.point[2]) * n[2];
        return std::fabs(across) <= kSurfaceGap;
    };
    struct Node {
        Cube cube;
        std::size_t first;  // the sample that stands for it
    };
    std::vector<Node> nodes;
    std::vector<std::size_t> node_of(samples.size(), 0);
    std::vector<bool> placed(samples.size(), false);
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j < order.size() && order[j].cube == order[i].cube) ++j;
        const std::size_t cube_first = nodes.size();
        for (std::size_t k = i; k < j; ++k) {
            const std::size_t s = order[k].sample;
            std::size_t found = nodes.size();
            for (std::size_t m = cube_first; m < nodes.size() && found == nodes.size(); ++m)
                if (alike(samples[nodes[m].first], samples[s])) found = m;
            if (found == nodes.size()) nodes.push_back({order[i].cube, s});
            node_of[s] = found;
            placed[s] = true;
        }
        i = j;
    }
    // Nodes in touching cubes that face alike on one plane are joined.
    std::vector<std::size_t> parent(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) parent[i] = i;
    const auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t a = 0; a < nodes.size(); ++a)
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const Cube c{nodes[a].cube[0] + dx, nodes[a].cube[1] + dy, nodes[a].cube[2] + dz};
                    if (!(nodes[a].cube < c)) continue;  // each pair of cubes once
                    auto it = std::lower_bound(nodes.begin(), nodes.end(), c,
                                               [](const Node& n, const Cube& key) { return n.cube < key; });
                    for (; it != nodes.end() && it->cube == c; ++it) {
                        const std::size_t b = static_cast<std::size_t>(it - nodes.begin());
                        if (!alike(samples[nodes[a].first], samples[nodes[b].first])) continue;
                        const std::size_t ra = root(a), rb = root(b);
                        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
                    }
                }
    // A plane facing n crosses cubes of side c at one per c² / (|nx| + |ny|
    // + |nz|) of its area, on average over where it lies.
    std::vector<double> area(nodes.size(), 0.0);
    for (std::size_t a = 0; a < nodes.size(); ++a) {
        const Vec3& n = samples[nodes[a].first].normal;
        const double l1 = (std::fabs(n[0]) + std::fabs(n[1])) + std::fabs(n[2]);
        area[root(a)] += kOpenCell * kOpenCell / std::max(l1, 1.0);
    }
    std::vector<double> out(samples.size(), 0.0);
    for (std::size_t s = 0; s < samples.size(); ++s)
        if (placed[s]) out[s] = area[root(node_of[s])];
    return out;
}

double unmet_contents(const std::vector<Vec3>& cloud, const std::vector<bvh::OrientedPoint>& samples,
                      const std::vector<double>& areas, const scan_extent::Extent& extent, const icp::Pose4Dof& pose) {
    using Column = std::array<std::int64_t, 2>;
    using Cube = std::array<std::int64_t, 3>;
    const auto step = [](double v, double size) { return static_cast<std::int64_t>(std::floor(v / size)); };
    const auto cube_of = [&](const Vec3& q, double size) { return Cube{step(q[0], size), step(q[1], size), step(q[2], size)}; };
    // The scan's contents; without any, nothing of the cloud is looked at.
    std::vector<std::size_t> contents;
    for (std::size_t s = 0; s < samples.size(); ++s)
        if (areas[s] > 0 && areas[s] < kMinRoomSurface) contents.push_back(s);
    if (contents.empty()) return 0.0;
    // The columns where the cloud, placed, saw the scan's floor.
    std::vector<Column> floor;
    for (const Vec3& p : cloud) {
        const Vec3 q = pose.apply(p);
        if (indexable(q) && q[1] <= extent.low + kOffDistance) floor.push_back({step(q[0], kOpenCell), step(q[2], kOpenCell)});
    }
    std::sort(floor.begin(), floor.end());
    floor.erase(std::unique(floor.begin(), floor.end()), floor.end());
    // The contents samples standing over that floor.
    std::vector<std::size_t> over;
    for (const std::size_t s : contents) {
        const Vec3& p = samples[s].point;
        if (std::binary_search(floor.begin(), floor.end(), Column{step(p[0], kOpenCell), step(p[2], kOpenCell)}))
            over.push_back(s);
    }
    if (over.empty()) return 0.0;
    // The placed points in the cubes of kOffDistance next to those samples,
    // by cube: every point within kOffDistance of a sample lies in its cube
    // or a touching one.
    std::vector<Cube> homes;
    homes.reserve(over.size());
    for (const std::size_t s : over) homes.push_back(cube_of(samples[s].point, kOffDistance));
    std::sort(homes.begin(), homes.end());
    homes.erase(std::unique(homes.begin(), homes.end()), homes.end());
    std::vector<Cube> wanted;
    wanted.reserve(27 * homes.size());
    for (const Cube& c : homes)
        for (std::int64_t x = -1; x <= 1; ++x)
            for (std::int64_t y = -1; y <= 1; ++y)
                for (std::int64_t z = -1; z <= 1; ++z) wanted.push_back({c[0] + x, c[1] + y, c[2] + z});
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    struct Entry {
        Cube cube;
        Vec3 point;
    };
    std::vector<Entry> grid;
    for (const Vec3& p : cloud) {
        const Vec3 q = pose.apply(p);
        if (!indexable(q)) continue;
        const Cube c = cube_of(q, kOffDistance);
        if (std::binary_search(wanted.begin(), wanted.end(), c)) grid.push_back({c, q});
    }
    // Only whether a cube holds a point near enough counts, not which.
    std::sort(grid.begin(), grid.end(), [](const Entry& a, const Entry& b) { return a.cube < b.cube; });
    const auto met = [&](const Vec3& p) {
        const Cube home = cube_of(p, kOffDistance);
        for (std::int64_t x = -1; x <= 1; ++x)
            for (std::int64_t y = -1; y <= 1; ++y)
                for (std::int64_t z = -1; z <= 1; ++z) {
                    const Cube c{home[0] + x, home[1] + y, home[2] + z};
                    auto it = std::lower_bound(grid.begin(), grid.end(), c,
                                               [](const Entry& e, const Cube& key) { return e.cube < key; });
                    for (; it != grid.end() && it->cube == c; ++it) {
                        const Vec3& q = it->point;
                        const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
                        if ((dx * dx + dy * dy) + dz * dz <= kOffDistance * kOffDistance) return true;
                    }
                }
        return false;
    };
    // The unmet samples by cube of kOpenCell; a cube counts from
    // kLevelMinPoints of them, so that a stray sample makes none.
    std::vector<Cube> unmet;
    for (const std::size_t s : over)
        if (!met(samples[s].point)) unmet.push_back(cube_of(samples[s].point, kOpenCell));
    std::sort(unmet.begin(), unmet.end());
    std::uint64_t cubes = 0;
    for (std::size_t i = 0; i < unmet.size();) {
        std::size_t j = i;
        while (j < unmet.size() && unmet[j] == unmet[i]) ++j;
        cubes += j - i >= kLevelMinPoints;
        i = j;
    }
    return static_cast<double>(cubes) * kOpenCell * kOpenCell;
}

namespace {

// The direction of an eigenvector of the point-to-plane system (yaw·radius,
// tx, ty, tz), with the share of the surface facing it.
FreeDirection direction_of(const std::array<double, 4>& v, double share, bool walls) {
    FreeDirection f;
    f.share = share;
    if (v[0] * v[0] >= 0.5) {
        f.yaw = true;
        return f;
    }
    const double tn = std::sqrt((v[1] * v[1] + v[2] * v[2]) + v[3] * v[3]);
    Vec3 d{v[1] / tn, v[2] / tn, v[3] / tn};
    // A direction's sign is arbitrary: the larger horizontal component is
    // shown positive.
    const double lead = std::fabs(d[0]) >= std::fabs(d[2]) ? d[0] : d[2];
    if (lead < 0) d = {-d[0], -d[1], -d[2]};
    f.direction = d;
    f.along_walls = walls && std::fabs(d[1]) < 0.5;
    return f;
}

}  // namespace

namespace {

// The explained points of `cloud` placed by `pose` and the normals they
// meet, each block's in point order, so that the sums come out the same on
// any number of threads; with `areas`, those meeting the room's own surfaces
// apart as well.
struct Explained {
    std::vector<Vec3> points, normals, room_points, room_normals;
};
template <class At>
Explained explained_points(const At& at, const std::vector<bvh::OrientedPoint>& samples, workers::Pool& pool,
                           const std::vector<double>* areas) {
    struct Block {
        std::vector<Vec3> points, normals;
        std::vector<char> room;
    };
    std::vector<Block> found(judged_blocks(at.size()));
    for_judged_blocks(at.size(), pool, [&](std::size_t b, std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const Vec3 q = at.point(i);
            const auto hit = at.nearest(i, q, 2 * kExplainedDistance);
            if (!hit || !(std::fabs(plane_offset(q, samples[hit->first])) <= kExplainedDistance)) continue;
            found[b].points.push_back(q);
            found[b].normals.push_back(samples[hit->first].normal);
            found[b].room.push_back(areas && (*areas)[hit->first] >= kMinRoomSurface);
        }
    });
    Explained e;
    for (auto& f : found) {
        e.points.insert(e.points.end(), f.points.begin(), f.points.end());
        e.normals.insert(e.normals.end(), f.normals.begin(), f.normals.end());
        for (std::size_t i = 0; i < f.room.size(); ++i)
            if (f.room[i]) {
                e.room_points.push_back(f.points[i]);
                e.room_normals.push_back(f.normals[i]);
            }
    }
    return e;
}

}  // namespace

namespace {

template <class At>
Fixing fixing_at(const std::vector<Vec3>& cloud, const At& placed, const std::vector<bvh::OrientedPoint>& samples,
                 const icp::Pose4Dof& pose, workers::Pool& pool, const std::vector<double>* areas) {
    const icp::NearestIndex& index = placed.index();
    const Explained e = explained_points(placed, samples, pool, areas);
    Fixing out;
    out.points = e.points.size();
    if (e.points.empty()) return out;
    const icp::Stiffness st = icp::stiffness(e.points, e.normals);
    const double n = static_cast<double>(st.count);
    for (int i = 0; i < 4; ++i) out.shares[static_cast<std::size_t>(i)] = std::max(st.values[static_cast<std::size_t>(i)], 0.0) / n;
    out.least = out.shares[0];

    std::uint64_t on_walls = 0;
    for (const Vec3& nrm : e.normals) on_walls += std::fabs(nrm[1]) < 0.3;
    const bool walls = static_cast<double>(on_walls) >= kWallShare * n;

    for (int i = 0; i < 4; ++i) {
        const double share = out.shares[static_cast<std::size_t>(i)];
        if (share < kMinFixedShare) out.free.push_back(direction_of(st.vectors[static_cast<std::size_t>(i)], share, walls));
    }
    if (!areas) return out;
    // The room's own surfaces alone: a scan with none (an object, a piece
    // of a wall) holds no room whose contents could have moved. A direction
    // the whole leaves free is warned as free already.
    if (e.room_points.empty()) return out;
    const icp::Stiffness rs = icp::stiffness(e.room_points, e.room_normals);
    out.room_least = std::max(rs.values[0], 0.0) / n;
    if (!out.free.empty() || !(out.room_least < kMinRoomFixedShare)) return out;
    // A slide the room's surfaces face little. Where the cloud never saw
    // the room's walls that way (a room longer than the camera reaches),
    // its furniture is all there is, and nothing says it moved. Where it
    // saw them, and they meet the scan's far more with the placement slid
    // along that way, the furniture holds it off them.
    const FreeDirection held = direction_of(rs.vectors[0], out.room_least, walls);
    if (held.yaw) return out;
    // The slides are weighed over an even sample of at most kRoomSlidePoints
    // of the cloud, the placement itself too, so that like is compared with
    // like: a share to a tenth of a point is all the rule needs. The slide
    // that brings the most wins, the nearest of equal ones.
    const std::size_t every = (cloud.size() + kRoomSlidePoints - 1) / kRoomSlidePoints;
    std::vector<Vec3> probe;
    for (std::size_t i = 0; i < cloud.size(); i += std::max<std::size_t>(every, 1)) probe.push_back(cloud[i]);
    const auto room_share = [&](const icp::Pose4Dof& at) {
        const Explained there = explained_points(Direct{probe, index, at}, samples, pool, areas);
        if (there.room_points.empty() || there.points.empty()) return 0.0;
        const icp::Stiffness ts = icp::stiffness(there.room_points, there.room_normals);
        return std::max(ts.values[0], 0.0) / static_cast<double>(there.points.size());
    };
    const double here = room_share(pose);
    double best = 0, best_slide = 0;
    for (int k = 1; k <= kRoomSlideSteps; ++k)
        for (const double sign : {-1.0, 1.0}) {
            const double s = sign * static_cast<double>(k) * kExplainedDistance;
            icp::Pose4Dof slid = pose;
            slid.tx += s * held.direction[0];
            slid.tz += s * held.direction[2];
            const double share = room_share(slid);
            if (share > best) best = share, best_slide = s;
        }
    if (best >= kRoomSlideGain * here && best >= here + kMinRoomFixedShare) {
        out.held_by_contents.push_back(held);
        out.room_slide = best_slide;
        out.room_slid_share = best;
    }
    return out;
}

}  // namespace

Fixing fixing(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
              const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose, workers::Pool& pool,
              const std::vector<double>* areas) {
    return fixing_at(cloud, Direct{cloud, index, pose}, samples, pose, pool, areas);
}

Fixing fixing(const std::vector<Vec3>& cloud, const PlacedCloud& placed,
              const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose, workers::Pool& pool,
              const std::vector<double>* areas) {
    return fixing_at(cloud, Shared{placed}, samples, pose, pool, areas);
}

namespace {

std::string directions_text(const std::vector<FreeDirection>& free) {
    std::vector<std::string> parts;
    std::vector<const FreeDirection*> slides;
    bool yaw = false;
    for (const auto& d : free) {
        if (d.yaw) yaw = true;
        else slides.push_back(&d);
    }
    std::size_t horizontal = 0;
    for (const auto* d : slides) horizontal += std::fabs(d->direction[1]) < 0.5;
    if (horizontal >= 2) {
        parts.push_back("in any horizontal direction");
    }
    for (const auto* d : slides) {
        if (std::fabs(d->direction[1]) >= 0.5) {
            parts.push_back("vertically");
        } else if (horizontal < 2) {
            parts.push_back(fmt::format("along the horizontal direction [{:+.2} {:+.2} {:+.2}] of the scan{}",
                                        d->direction[0], d->direction[1], d->direction[2],
                                        d->along_walls ? " (along the walls it saw, as along a corridor)" : ""));
        }
    }
    if (yaw) parts.push_back("in yaw (turned about the vertical)");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? " or " : ", ";
        text += parts[i];
    }
    return text;
}

}  // namespace

std::string free_directions_text(const Fixing& f) { return directions_text(f.free); }

std::string held_directions_text(const Fixing& f) { return directions_text(f.held_by_contents); }

}  // namespace align
