#include "core/icp.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "core/types.hpp"

namespace icp {

Vec3 Pose4Dof::apply(const Vec3& p) const {
    const double c = std::cos(yaw), s = std::sin(yaw);
    return {tx + (c * p[0] + s * p[2]), ty + p[1], tz + (c * p[2] - s * p[0])};
}

CellKey PointGrid::key_of(const Vec3& p) const {
    return {sat::to_i32(std::floor(p[0] / cell)), sat::to_i32(std::floor(p[1] / cell)),
            sat::to_i32(std::floor(p[2] / cell))};
}

PointGrid PointGrid::build(const std::vector<OrientedPoint>& targets, double cell) {
    PointGrid g;
    g.points = &targets;
    g.cell = std::isnan(cell) ? 1e-6 : std::max(cell, 1e-6);
    g.cells.reserve(targets.size() / 2 + 1);
    for (std::size_t i = 0; i < targets.size(); ++i)
        g.cells[g.key_of(targets[i].point)].push_back(static_cast<std::uint32_t>(i));
    return g;
}

std::optional<std::pair<std::uint64_t, double>> PointGrid::nearest(const Vec3& q, double max_distance) const {
    if (cells.empty()) return std::nullopt;
    const CellKey k = key_of(q);
    std::optional<std::pair<std::uint64_t, double>> best;
    // Offsets saturate like the keys, so a query at the end of the range
    // looks at its own cell again rather than wrapping around.
    auto step = [](std::int32_t v, int d) -> std::int32_t {
        const std::int64_t r = static_cast<std::int64_t>(v) + d;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
    };
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                auto it = cells.find(CellKey{step(k.x, dx), step(k.y, dy), step(k.z, dz)});
                if (it == cells.end()) continue;
                for (std::uint32_t idx : it->second) {
                    const Vec3& p = (*points)[idx].point;
                    const double ex = p[0] - q[0], ey = p[1] - q[1], ez = p[2] - q[2];
                    const double d = std::sqrt((ex * ex + ey * ey) + ez * ez);
                    if (d <= max_distance && (!best || d < best->second)) best = std::pair{std::uint64_t{idx}, d};
                }
            }
    return best;
}

NearestIndex::NearestIndex(const std::vector<OrientedPoint>& targets) : points_(&targets) {
    order_.resize(targets.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    nodes_.reserve(2 * (targets.size() / 8 + 1));
    if (!targets.empty()) build(0, static_cast<std::uint32_t>(targets.size()));
    placed_.resize(order_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) placed_[k] = targets[order_[k]].point;
}

// Targets a leaf holds at most: a leaf's targets lie side by side, and
// measuring a few more of them costs less than opening more boxes.
constexpr std::uint32_t kNearestLeaf = 16;

std::uint32_t NearestIndex::build(std::uint32_t begin, std::uint32_t end) {
    const auto pos = static_cast<std::uint32_t>(nodes_.size());
    // Not-a-number coordinates stay out of the box: such a target is never
    // within reach of a query, so its box need not cover it.
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (std::uint32_t k = begin; k < end; ++k)
        for (int a = 0; a < 3; ++a) {
            const double v = (*points_)[order_[k]].point[a];
            if (v < lo[a]) lo[a] = v;
            if (v > hi[a]) hi[a] = v;
        }
    nodes_.push_back(Node{lo, hi, begin, end, 0, 0, true});
    if (end - begin <= kNearestLeaf) return pos;
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    if (!(hi[axis] > lo[axis])) return pos;  // all equal (or not finite): one leaf
    const std::uint32_t mid = begin + (end - begin) / 2;
    std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                     [&](std::uint32_t x, std::uint32_t y) {
                         return (*points_)[x].point[axis] < (*points_)[y].point[axis];
                     });
    const std::uint32_t left = build(begin, mid);
    const std::uint32_t right = build(mid, end);
    nodes_[pos].left = left;
    nodes_[pos].right = right;
    nodes_[pos].leaf = false;
    return pos;
}

// The squared distance from q to the nearest point of the node's box, summed
// in the order a target's squared distance is, so that it never exceeds that
// of any target inside the box: each per-axis gap is at most that target's
// coordinate difference, and rounding keeps the order of sums.
inline double NearestIndex::box_gap2(const Node& n, const Vec3& q) const {
    double g[3];
    for (int a = 0; a < 3; ++a) g[a] = std::max({n.lo[a] - q[a], q[a] - n.hi[a], 0.0});
    return (g[0] * g[0] + g[1] * g[1]) + g[2] * g[2];
}

std::optional<std::pair<std::uint64_t, double>> NearestIndex::nearest(const Vec3& q, double max_distance,
                                                                      double cell, QueryStats* stats,
                                                                      bool* tied) const {
    if (tied) *tied = false;
    if (nodes_.empty()) return std::nullopt;
    // A query with a coordinate that is not finite has no finite distance
    // to any target: nothing is within reach.
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) return std::nullopt;
    const double c = std::isnan(cell) ? 1e-6 : std::max(cell, 1e-6);
    auto key = [c](double v) { return static_cast<std::int64_t>(sat::to_i32(std::floor(v / c))); };
    const std::int64_t kq[3] = {key(q[0]), key(q[1]), key(q[2])};
    // The grid visits cell offsets x outermost, then y, then z, and a cell's
    // targets in index order; this rank reproduces that order.
    auto rank = [&](std::uint32_t idx, const Vec3& p) -> std::optional<std::uint64_t> {
        std::uint64_t r = 0;
        for (int a = 0; a < 3; ++a) {
            const std::int64_t o = key(p[a]) - kq[a];
            if (o < -1 || o > 1) return std::nullopt;  // outside the 27 cells
            r = r * 3 + static_cast<std::uint64_t>(o + 1);
        }
        return (r << 32) | idx;
    };
    bool found = false, tie = false;
    double best = max_distance;
    std::uint64_t best_rank = 0;
    std::uint32_t best_idx = 0;
    // Nodes and targets are first weighed by squared distance, against the
    // square of the best distance with a relative margin: a box's squared gap
    // never exceeds a target's squared sum inside it, and a target whose
    // rounded distance is at most the best has a squared sum within that
    // margin of the best's square. So nothing that could win, or tie, is
    // passed over, and only such targets have their distance taken.
    double reach2 = 0;
    auto tighten = [&] {
        const double r = best * (1 + 1e-9) + 1e-300;
        reach2 = r * r;
    };
    tighten();
    auto too_far = [&](double gap2) { return !(gap2 <= reach2); };
    // Each entry keeps the squared gap to its node's box, checked again when
    // it is popped, since the best distance may have shrunk meanwhile.
    std::uint32_t stack[128];
    double gap[128];
    int sp = 0;
    const double root_gap = box_gap2(nodes_[0], q);
    if (too_far(root_gap)) return std::nullopt;
    stack[sp] = 0;
    gap[sp++] = root_gap;
    std::uint64_t opened = 0, measured = 0;
    while (sp > 0) {
        --sp;
        if (too_far(gap[sp])) continue;
        const Node& n = nodes_[stack[sp]];
        ++opened;
        if (n.leaf) {
            for (std::uint32_t k = n.begin; k < n.end; ++k) {
                const Vec3& p = placed_[k];
                const double ex = p[0] - q[0], ey = p[1] - q[1], ez = p[2] - q[2];
                const double d2 = (ex * ex + ey * ey) + ez * ez;
                ++measured;
                if (too_far(d2)) continue;
                const double d = std::sqrt(d2);
                if (!(d <= max_distance)) continue;
                if (found && d > best) continue;
                const std::uint32_t idx = order_[k];
                auto r = rank(idx, p);
                if (!r) continue;
                const bool equal = found && d == best;
                if (equal) tie = true;
                if (!found || d < best || *r < best_rank) {
                    if (!equal) tie = false;
                    found = true;
                    best = d;
                    best_rank = *r;
                    best_idx = idx;
                    tighten();
                }
            }
            continue;
        }
        // The nearer child is searched first: it is pushed last.
        const double gl = box_gap2(nodes_[n.left], q), gr = box_gap2(nodes_[n.right], q);
        const bool left_first = gl <= gr;
        const std::uint32_t nearc = left_first ? n.left : n.right, farc = left_first ? n.right : n.left;
        const double gnear = left_first ? gl : gr, gfar = left_first ? gr : gl;
        if (sp + 2 > 128) continue;  // depth is logarithmic; cannot happen
        if (!too_far(gfar)) {
            stack[sp] = farc;
            gap[sp++] = gfar;
        }
        if (!too_far(gnear)) {
            stack[sp] = nearc;
            gap[sp++] = gnear;
        }
    }
    if (stats) {
        stats->nodes += opened;
        stats->points += measured;
    }
    if (!found) return std::nullopt;
    if (tied) *tied = tie;
    return std::pair{std::uint64_t{best_idx}, best};
}

void eigen_sym4(const double a[4][4], std::array<double, 4>& values, std::array<std::array<double, 4>, 4>& vectors) {
    double m[4][4], v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m[i][j] = 0.5 * (a[i][j] + a[j][i]);
    double scale = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) scale += m[i][j] * m[i][j];
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) off += m[i][j] * m[i][j];
        if (!(off > 1e-30 * scale)) break;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (m[p][q] == 0) continue;
                const double theta = (m[q][q] - m[p][p]) / (2 * m[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {
                    const double mkp = m[k][p], mkq = m[k][q];
                    m[k][p] = c * mkp - s * mkq;
                    m[k][q] = s * mkp + c * mkq;
                }
                for (int k = 0; k < 4; ++k) {
                    const double mpk = m[p][k], mqk = m[q][k];
                    m[p][k] = c * mpk - s * mqk;
                    m[q][k] = s * mpk + c * mqk;
                }
                for (int k = 0; k < 4; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    int order[4] = {0, 1, 2, 3};
    std::stable_sort(order, order + 4, [&](int x, int y) { return m[x][x] < m[y][y]; });
    for (int i = 0; i < 4; ++i) {
        values[i] = m[order[i]][order[i]];
        for (int k = 0; k < 4; ++k) vectors[i][k] = v[k][order[i]];
    }
}

namespace {

struct Correspondence {
    double residual;
    double distance;
    double x, z;  // the placed source point's horizontal coordinates
    double nx, ny, nz;
};

// Horizontal centre and RMS radius of the placed points of `corr`.
void centre_of(const std::vector<Correspondence>& corr, double& cx, double& cz, double& radius) {
    double sx = 0, sz = 0;
    for (const auto& co : corr) sx += co.x, sz += co.z;
    const double n = static_cast<double>(std::max<std::size_t>(corr.size(), 1));
    cx = sx / n, cz = sz / n;
    double r2 = 0;
    for (const auto& co : corr) r2 += (co.x - cx) * (co.x - cx) + (co.z - cz) * (co.z - cz);
    radius = std::max(std::sqrt(r2 / n), 1e-3);
}

// The normal matrix and right-hand side of the step (yaw about (cx, cz)
// times `radius`, tx, ty, tz).
void normal_equations(const std::vector<Correspondence>& corr, double cx, double cz, double radius, double a[4][4],
                      double b[4]) {
    for (int i = 0; i < 4; ++i) {
        b[i] = 0;
        for (int j = 0; j < 4; ++j) a[i][j] = 0;
    }
    for (const auto& co : corr) {
        const double J[4] = {((co.z - cz) * co.nx - (co.x - cx) * co.nz) / radius, co.nx, co.ny, co.nz};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) a[i][j] += J[i] * J[j];
            b[i] -= co.residual * J[i];
        }
    }
}

}  // namespace

Stiffness stiffness(const std::vector<Vec3>& points, const std::vector<Vec3>& normals) {
    Stiffness st;
    const std::size_t n = std::min(points.size(), normals.size());
    std::vector<Correspondence> corr;
    corr.reserve(n);
    double sy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        corr.push_back({0, 0, points[i][0], points[i][2], normals[i][0], normals[i][1], normals[i][2]});
        sy += points[i][1];
    }
    st.count = n;
    double cx = 0, cz = 0;
    centre_of(corr, cx, cz, st.radius);
    st.centre = {cx, n ? sy / static_cast<double>(n) : 0.0, cz};
    double a[4][4], b[4];
    normal_equations(corr, cx, cz, st.radius, a, b);
    eigen_sym4(a, st.values, st.vectors);
    return st;
}

std::optional<IcpResult> refine(const std::vector<Vec3>& source, const std::vector<OrientedPoint>& target,
                                const Pose4Dof& start, const IcpParams& params, const IterationHook& on_iteration) {
    if (source.empty() || target.empty()) return std::nullopt;
    const NearestIndex index(target);
    return refine(source, target, index, start, params, on_iteration);
}

std::optional<IcpResult> refine(const std::vector<Vec3>& source, const std::vector<OrientedPoint>& target,
                                const NearestIndex& index, const Pose4Dof& start, const IcpParams& params,
                                const IterationHook& on_iteration) {
    if (source.empty() || target.empty()) return std::nullopt;
    const std::size_t n = source.size();
    const std::size_t step = std::max<std::size_t>(n / std::max<std::uint64_t>(params.max_source_points, 1), 1);
    std::vector<Vec3> work;
    work.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) work.push_back(source[i]);

    constexpr double inf = std::numeric_limits<double>::infinity();
    IcpResult res{start, inf, inf, 0, 0, 0, false};
    const std::uint64_t N = params.iterations;
    if (N == 0) return res;

    std::vector<Correspondence> corr;
    corr.reserve(work.size());
    // The correspondences of the working source placed by `pose` within
    // `d`, nearest first, trimmed; the number matched before trimming.
    const auto gather = [&](const Pose4Dof& pose, double d) {
        corr.clear();
        const double c = std::cos(pose.yaw), s = std::sin(pose.yaw);
        for (const Vec3& p : work) {
            const Vec3 q = {pose.tx + (c * p[0] + s * p[2]), pose.ty + p[1], pose.tz + (c * p[2] - s * p[0])};
            auto hit = index.nearest(q, d, d);
            if (!hit) continue;
            const OrientedPoint& t = target[hit->first];
            const double r = ((q[0] - t.point[0]) * t.normal[0] + (q[1] - t.point[1]) * t.normal[1]) +
                             (q[2] - t.point[2]) * t.normal[2];
            corr.push_back({r, hit->second, q[0], q[2], t.normal[0], t.normal[1], t.normal[2]});
        }
        const std::size_t k = corr.size();
        if (k < 10) return k;
        std::stable_sort(corr.begin(), corr.end(), [](const Correspondence& a, const Correspondence& b) {
            return std::strong_order(a.distance, b.distance) < 0;
        });
        // A trim above 1 keeps every correspondence, never more than were found.
        std::size_t keep =
            std::max<std::size_t>(static_cast<std::size_t>(sat::to_u64(params.trim * static_cast<double>(k))), 10);
        corr.resize(std::min(keep, k));
        return k;
    };
    // The figures of the correspondences gathered last, at the pose they
    // were gathered at.
    const auto measure = [&](std::size_t k) {
        double sum_r2 = 0;
        for (const auto& co : corr) sum_r2 += co.residual * co.residual;
        const std::size_t keep = corr.size();
        res.rms = std::sqrt(sum_r2 / static_cast<double>(keep));
        res.median = corr[keep / 2].distance;
        res.overlap = static_cast<double>(k) / static_cast<double>(work.size());
        res.correspondences = keep;
    };

    Pose4Dof pose = start;
    const double ratio = params.end_distance / params.start_distance;
    double last_d = 0;
    for (std::uint64_t j = 0; j < N; ++j) {
        const double d = params.start_distance * std::pow(ratio, static_cast<double>(j) / static_cast<double>(N));
        if (gather(pose, d) < 10) break;

        // The step turns about the correspondences' horizontal centre, and
        // its yaw is weighed in metres at their rim, so that the stiffness
        // of turning compares with that of sliding.
        double cx = 0, cz = 0, radius = 1;
        centre_of(corr, cx, cz, radius);
        double a[4][4], b[4];
        normal_equations(corr, cx, cz, radius, a, b);
        std::array<double, 4> values{};
        std::array<std::array<double, 4>, 4> vectors{};
        eigen_sym4(a, values, vectors);
        if (!(values[3] >= 1e-14)) break;
        // Solved only along the directions the correspondences fix: in a
        // direction nothing holds, the least-squares step is noise divided
        // by next to nothing.
        double y[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            if (!(values[i] > kFreeRatio * values[3])) continue;
            double proj = 0;
            for (int k = 0; k < 4; ++k) proj += vectors[i][k] * b[k];
            const double f = proj / values[i];
            for (int k = 0; k < 4; ++k) y[k] += f * vectors[i][k];
        }
        // No step reaches farther than the correspondences do: a point
        // matched within d tells nothing of where it lies beyond d.
        const double reach = std::max(std::sqrt((y[1] * y[1] + y[2] * y[2]) + y[3] * y[3]), std::fabs(y[0]));
        if (reach > d) {
            const double f = d / reach;
            for (double& v : y) v *= f;
        }
        const double dth = y[0] / radius;
        if (!std::isfinite(dth) || !std::isfinite(y[1]) || !std::isfinite(y[2]) || !std::isfinite(y[3])) break;

        // A turn by dth about (cx, cz) followed by y[1..3] is the turn about
        // the origin followed by this translation.
        const double cd = std::cos(dth), sd = std::sin(dth);
        const double dtx = y[1] + (cx - (cd * cx + sd * cz));
        const double dty = y[2];
        const double dtz = y[3] + (cz - (cd * cz - sd * cx));
        const double otx = pose.tx, otz = pose.tz;
        pose.yaw = pose.yaw + dth;
        pose.tx = dtx + (cd * otx + sd * otz);
        pose.ty = dty + pose.ty;
        pose.tz = dtz + (cd * otz - sd * otx);
        last_d = d;
        res.iterations = j + 1;
        if (on_iteration) on_iteration(j + 1);
        const double dt = std::sqrt(y[1] * y[1] + y[2] * y[2] + y[3] * y[3]);
        if (dt < params.tol_translation && std::fabs(dth) * 57.29577951308232 < params.tol_rotation_deg) {
            res.converged = true;
            break;
        }
    }
    if (res.iterations == 0) return res;
    // The figures reported are those of the pose returned.
    res.pose = pose;
    const std::size_t k = gather(pose, last_d);
    if (k >= 10) {
        measure(k);
    } else {
        res.rms = inf;
        res.median = inf;
        res.overlap = static_cast<double>(k) / static_cast<double>(work.size());
        res.correspondences = k;
    }
    return res;
}

}  // namespace icp
