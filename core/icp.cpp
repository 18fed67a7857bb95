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

namespace {

struct Correspondence {
    double residual;
    double distance;
    double j_yaw, nx, ny, nz;
};

// Gauss–Jordan on the augmented 4x5 system; false when a pivot is too small.
bool solve4(double m[4][5], std::array<double, 4>& x) {
    for (int i = 0; i < 4; ++i) {
        int piv = i;
        double best = std::fabs(m[i][i]);
        for (int r = i + 1; r < 4; ++r) {
            if (std::fabs(m[r][i]) >= best) {
                best = std::fabs(m[r][i]);
                piv = r;
            }
        }
        if (!(best >= 1e-14)) return false;
        if (piv != i)
            for (int c = 0; c < 5; ++c) std::swap(m[i][c], m[piv][c]);
        const double p = m[i][i];
        for (int c = 0; c < 5; ++c) m[i][c] /= p;
        for (int r = 0; r < 4; ++r) {
            if (r == i || m[r][i] == 0) continue;
            const double f = m[r][i];
            for (int c = 0; c < 5; ++c) m[r][c] -= f * m[i][c];
        }
    }
    for (int i = 0; i < 4; ++i) x[i] = m[i][4];
    return true;
}

}  // namespace

std::optional<IcpResult> refine(const std::vector<Vec3>& source, const std::vector<OrientedPoint>& target,
                                const Pose4Dof& start, const IcpParams& params) {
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

    Pose4Dof pose = start;
    std::vector<Correspondence> corr;
    corr.reserve(work.size());
    const double ratio = params.end_distance / params.start_distance;
    for (std::uint64_t j = 0; j < N; ++j) {
        const double d = params.start_distance * std::pow(ratio, static_cast<double>(j) / static_cast<double>(N));
        const PointGrid grid = PointGrid::build(target, d);
        corr.clear();
        const double c = std::cos(pose.yaw), s = std::sin(pose.yaw);
        for (const Vec3& p : work) {
            const Vec3 q = {pose.tx + (c * p[0] + s * p[2]), pose.ty + p[1], pose.tz + (c * p[2] - s * p[0])};
            auto hit = grid.nearest(q, d);
            if (!hit) continue;
            const OrientedPoint& t = target[hit->first];
            const double r = ((q[0] - t.point[0]) * t.normal[0] + (q[1] - t.point[1]) * t.normal[1]) +
                             (q[2] - t.point[2]) * t.normal[2];
            corr.push_back({r, hit->second, q[2] * t.normal[0] - q[0] * t.normal[2], t.normal[0], t.normal[1],
                            t.normal[2]});
        }
        const std::size_t k = corr.size();
        if (k < 10) break;
        std::stable_sort(corr.begin(), corr.end(), [](const Correspondence& a, const Correspondence& b) {
            return std::strong_order(a.distance, b.distance) < 0;
        });
        // A trim above 1 keeps every correspondence, never more than were found.
        std::size_t keep = std::max<std::size_t>(static_cast<std::size_t>(sat::to_u64(params.trim * static_cast<double>(k))), 10);
        keep = std::min(keep, k);
        corr.resize(keep);

        double m[4][5] = {};
        double sum_r2 = 0;
        for (const auto& co : corr) {
            const double J[4] = {co.j_yaw, co.nx, co.ny, co.nz};
            for (int a = 0; a < 4; ++a) {
                for (int b = 0; b < 4; ++b) m[a][b] += J[a] * J[b];
                m[a][4] -= co.residual * J[a];
            }
            sum_r2 += co.residual * co.residual;
        }
        for (int a = 0; a < 4; ++a) m[a][a] += 1e-9;
        std::array<double, 4> x{};
        if (!solve4(m, x)) break;
        if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]) || !std::isfinite(x[3])) break;

        const double cd = std::cos(x[0]), sd = std::sin(x[0]);
        const double otx = pose.tx, otz = pose.tz;
        pose.yaw = pose.yaw + x[0];
        pose.tx = x[1] + (cd * otx + sd * otz);
        pose.ty = x[2] + pose.ty;
        pose.tz = x[3] + (cd * otz - sd * otx);

        res.pose = pose;
        res.rms = std::sqrt(sum_r2 / static_cast<double>(keep));
        res.median = corr[keep / 2].distance;
        res.overlap = static_cast<double>(k) / static_cast<double>(work.size());
        res.correspondences = keep;
        res.iterations = j + 1;
        const double dt = std::sqrt(x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
        if (dt < params.tol_translation && std::fabs(x[0]) * 57.29577951308232 < params.tol_rotation_deg) {
            res.converged = true;
            return res;
        }
    }
    res.converged = false;
    return res;
}

}  // namespace icp
