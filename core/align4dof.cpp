#include "core/align4dof.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"

namespace align4dof {

namespace {

constexpr double kDeg = 0.017453292519943295;

double wrap(double a) {
    while (a > 3.141592653589793) a -= 6.283185307179586;
    while (a < -3.141592653589793) a += 6.283185307179586;
    return a;
}

// A height the histograms can bin: finite and within reach. A stray height
// farther out is left out, as a NaN one is, so that no bin index or span of
// bins computed from a kept height can overflow.
bool usable_height(double y) { return std::fabs(y) <= types::kFarthestCoordinate; }

void sort_by_score(std::vector<CoarseCandidate>& c) {
    std::stable_sort(c.begin(), c.end(), [](const CoarseCandidate& a, const CoarseCandidate& b) {
        return std::strong_order(a.score, b.score) > 0;
    });
}

// Rotated and lifted working source, reused for every translation of a yaw.
void rotate(const std::vector<Vec3>& work, double yaw, double ty, std::vector<Vec3>& out) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    out.resize(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
        const Vec3& p = work[i];
        out[i] = {c * p[0] + s * p[2], ty + p[1], c * p[2] - s * p[0]};
    }
}

double score(const std::vector<Vec3>& rotated, double tx, double tz, const HeightGrid& g, double tol) {
    std::uint64_t hits = 0;
    for (const Vec3& p : rotated) {
        const std::int64_t i =
            static_cast<std::int64_t>(sat::to_i32(std::floor((tx + p[0]) / g.cell))) - g.min_ix;
        const std::int64_t k =
            static_cast<std::int64_t>(sat::to_i32(std::floor((tz + p[2]) / g.cell))) - g.min_iz;
        if (i < 0 || k < 0 || static_cast<std::uint64_t>(i) >= g.nx || static_cast<std::uint64_t>(k) >= g.nz) continue;
        const double h = g.heights[static_cast<std::size_t>(i) * g.nz + static_cast<std::size_t>(k)];
        if (!std::isnan(h) && std::fabs(h - p[1]) <= tol) ++hits;
    }
    return rotated.empty() ? 0.0 : static_cast<double>(hits) / static_cast<double>(rotated.size());
}

}  // namespace

std::expected<HeightGrid, std::string> HeightGrid::build(const std::vector<Vec3>& points, double cell) {
    HeightGrid g;
    g.cell = cell;
    std::int32_t lo_x = INT32_MAX, lo_z = INT32_MAX, hi_x = INT32_MIN, hi_z = INT32_MIN;
    bool any = false;
    // A point out of reach is left out, as one that is not finite: it would
    // stretch the grid to nothing the search could use.
    for (const Vec3& p : points) {
        if (!types::within_reach(p)) continue;
        const std::int32_t ix = sat::to_i32(std::floor(p[0] / cell));
        const std::int32_t iz = sat::to_i32(std::floor(p[2] / cell));
        lo_x = std::min(lo_x, ix), hi_x = std::max(hi_x, ix);
        lo_z = std::min(lo_z, iz), hi_z = std::max(hi_z, iz);
        any = true;
    }
    if (!any) return g;
    const std::uint64_t nx = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi_x) - lo_x + 1);
    const std::uint64_t nz = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi_z) - lo_z + 1);
    if (nx > kMaxGridCells || nz > kMaxGridCells || nx * nz > kMaxGridCells)
        return std::unexpected(fmt::format(
            "the points span {} x {} m, {} x {} cells of {} m: too large for a height grid (is a coordinate far "
            "off, or are the units not metres?)",
            fmt::fixed((static_cast<double>(hi_x) - lo_x + 1) * cell, 1),
            fmt::fixed((static_cast<double>(hi_z) - lo_z + 1) * cell, 1), nx, nz, cell));
    g.nx = nx;
    g.nz = nz;
    g.min_ix = lo_x;
    g.min_iz = lo_z;
    std::vector<double> sum(nx * nz, 0.0);
    std::vector<std::uint32_t> count(nx * nz, 0);
    for (const Vec3& p : points) {
        if (!types::within_reach(p)) continue;
        const std::size_t i = static_cast<std::size_t>(static_cast<std::int64_t>(sat::to_i32(std::floor(p[0] / cell))) - lo_x);
        const std::size_t k = static_cast<std::size_t>(static_cast<std::int64_t>(sat::to_i32(std::floor(p[2] / cell))) - lo_z);
        sum[i * nz + k] += p[1];
        ++count[i * nz + k];
    }
    g.heights.assign(nx * nz, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t c = 0; c < sum.size(); ++c) {
        if (count[c] == 0) continue;
        g.heights[c] = sum[c] / count[c];
        ++g.occupied;
    }
    return g;
}

// Bins are judged in adjacent pairs: a floor that lies on a bin edge splits
// its points over the two bins beside it, and either half alone may look
// sparse next to a ceiling that fell into one bin. The floor is the lowest
// pair holding at least 60% of the busiest pair, placed between the two bin
// centres by their counts, so a floor within one bin keeps that bin's centre.
std::optional<double> estimate_floor_height(const std::vector<Vec3>& points, double cell) {
    std::map<std::int64_t, std::uint64_t> bins;
    for (const Vec3& p : points)
        if (usable_height(p[1])) ++bins[sat::to_i64(std::floor(p[1] / cell))];
    if (bins.empty()) return std::nullopt;
    auto count = [&](std::int64_t b) {
        auto it = bins.find(b);
        return it == bins.end() ? std::uint64_t{0} : it->second;
    };
    // Every pair (b, b + 1) holding a point starts at an occupied bin or
    // just below one; visited lowest first.
    std::vector<std::int64_t> starts;
    for (auto& [b, n] : bins) {
        if (b > INT64_MIN && (starts.empty() || starts.back() < b - 1)) starts.push_back(b - 1);
        if (b < INT64_MAX && (starts.empty() || starts.back() < b)) starts.push_back(b);
    }
    std::uint64_t m = 0;
    for (std::int64_t b : starts) m = std::max(m, count(b) + count(b + 1));
    const std::uint64_t threshold = sat::to_u64(0.6 * static_cast<double>(m));
    for (std::int64_t b : starts) {
        const std::uint64_t lo = count(b), hi = count(b + 1);
        if (lo + hi < threshold) continue;
        const double upper = static_cast<double>(hi) / static_cast<double>(lo + hi);
        return cell * (static_cast<double>(b) + 0.5 + upper);
    }
    return std::nullopt;
}

std::expected<double, std::string> score_pose(const std::vector<Vec3>& source, const std::vector<Vec3>& target,
                                              const CoarseCandidate& pose, const CoarseParams& params) {
    if (source.empty() || target.empty()) return 0.0;
    const std::size_t n = source.size();
    const std::size_t step = std::max<std::size_t>(n / std::max<std::uint64_t>(params.max_source_points, 1), 1);
    std::vector<Vec3> work;
    for (std::size_t i = 0; i < n; i += step) work.push_back(source[i]);
    auto grid = HeightGrid::build(target, params.fine_cell);
    if (!grid) return std::unexpected("scan: " + grid.error());
    std::vector<Vec3> rotated;
    rotate(work, pose.yaw, pose.ty, rotated);
    return score(rotated, pose.tx, pose.tz, *grid, params.height_tol);
}

std::vector<CoarseCandidate> dedupe(std::vector<CoarseCandidate> candidates, std::uint64_t keep, double max_angle,
                                    double max_offset) {
    std::vector<CoarseCandidate> kept;
    for (const auto& p : candidates) {
        bool dup = false;
        for (const auto& q : kept) {
            const double off = std::max({std::fabs(q.tx - p.tx), std::fabs(q.ty - p.ty), std::fabs(q.tz - p.tz)});
            if (std::fabs(wrap(q.yaw - p.yaw)) < max_angle && off < max_offset) {
                dup = true;
                break;
            }
        }
        if (dup) continue;
        kept.push_back(p);
        if (kept.size() >= std::max<std::uint64_t>(keep, 1)) break;
    }
    return kept;
}

std::vector<double> height_offsets(const std::vector<Vec3>& source, const std::vector<Vec3>& target, double bin,
                                   std::uint64_t count) {
    std::vector<double> out;
    if (count == 0 || !(bin > 0) || !std::isfinite(bin)) return out;
    // Both histograms over one range of bins, from the lowest to the highest
    // finite height of either set; each normalised to a total of 1, so that
    // the larger set does not decide alone.
    auto bins_of = [&](const std::vector<Vec3>& pts, std::int64_t& lo, std::int64_t& hi) {
        for (const Vec3& p : pts) {
            if (!usable_height(p[1])) continue;
            const std::int64_t b = sat::to_i64(std::floor(p[1] / bin));
            lo = std::min(lo, b);
            hi = std::max(hi, b);
        }
    };
    std::int64_t slo = INT64_MAX, shi = INT64_MIN, tlo = INT64_MAX, thi = INT64_MIN;
    bins_of(source, slo, shi);
    bins_of(target, tlo, thi);
    if (slo > shi || tlo > thi) return out;
    // A span beyond a few thousand bins is no room: heights that far apart
    // hold no useful offset, and the correlation would cost too much.
    constexpr std::int64_t kMaxBins = 4096;
    // Measured in doubles: with a tiny bin the indices saturate, and their
    // difference would not fit.
    if (static_cast<double>(shi) - static_cast<double>(slo) >= kMaxBins ||
        static_cast<double>(thi) - static_cast<double>(tlo) >= kMaxBins)
        return out;
    const std::size_t ns = static_cast<std::size_t>(shi - slo + 1), nt = static_cast<std::size_t>(thi - tlo + 1);
    auto histogram = [&](const std::vector<Vec3>& pts, std::int64_t lo, std::size_t n) {
        std::vector<double> h(n, 0.0);
        double total = 0;
        for (const Vec3& p : pts) {
            if (!usable_height(p[1])) continue;
            h[static_cast<std::size_t>(sat::to_i64(std::floor(p[1] / bin)) - lo)] += 1;
            total += 1;
        }
        for (double& v : h) v /= total;
        return h;
    };
    const std::vector<double> hs = histogram(source, slo, ns), ht = histogram(target, tlo, nt);
    // corr[j] for the shift that moves source bin i onto target bin
    // i + (j − (ns − 1)), in target-relative terms.
    const std::size_t m = ns + nt - 1;
    std::vector<double> corr(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        double sum = 0;
        for (std::size_t i = 0; i < ns; ++i) {
            const std::int64_t k = static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) -
                                   static_cast<std::int64_t>(ns - 1);
            if (k < 0 || k >= static_cast<std::int64_t>(nt)) continue;
            sum += hs[i] * ht[static_cast<std::size_t>(k)];
        }
        corr[j] = sum;
    }
    // Local maxima (a plateau counts once, at its first bin), strongest
    // first; of equal strength the smaller shift first.
    std::vector<std::size_t> peaks;
    for (std::size_t j = 0; j < m; ++j) {
        if (!(corr[j] > 0)) continue;
        if (j > 0 && corr[j - 1] >= corr[j]) continue;
        std::size_t e = j;
        while (e + 1 < m && corr[e + 1] == corr[j]) ++e;
        if (e + 1 < m && corr[e + 1] > corr[j]) continue;
        peaks.push_back(j);
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [&](std::size_t a, std::size_t b) { return corr[a] > corr[b]; });
    std::vector<std::size_t> kept;
    for (std::size_t j : peaks) {
        bool near = false;
        for (std::size_t k : kept) near = near || (j > k ? j - k : k - j) < 3;
        if (near) continue;
        kept.push_back(j);
        // In doubles, for the same reason as the spans above.
        const double shift = static_cast<double>(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(ns - 1)) +
                             (static_cast<double>(tlo) - static_cast<double>(slo));
        out.push_back(bin * shift);
        if (out.size() >= count) break;
    }
    return out;
}

namespace {

// The coarse grid search and its fine refinement for one vertical offset:
// the refined candidates, best first, not yet deduplicated against each other.
std::expected<std::vector<CoarseCandidate>, std::string> search_at(const std::vector<Vec3>& work, double ty,
                                                                   const HeightGrid& coarse, const HeightGrid& fine,
                                                                   const CoarseParams& params, workers::Pool& pool) {
    const std::int64_t Y = std::max<std::int64_t>(sat::to_i64(std::round(360.0 / params.yaw_step_deg)), 1);
    const std::int64_t w = sat::to_i64(std::round(params.search_radius / params.cell));
    const double side = 2.0 * static_cast<double>(w) + 1.0;

    // The yaws are scored on all threads, each into its own block of the
    // list, so the list holds the candidates in generation order whatever
    // the number of threads.
    const std::size_t per_yaw = static_cast<std::size_t>(side * side);
    std::vector<CoarseCandidate> cands(static_cast<std::size_t>(Y) * per_yaw);
    pool.for_each_index(static_cast<std::size_t>(Y), [&](std::size_t J) {
        const double yaw = (params.yaw_step_deg * static_cast<double>(J)) * kDeg;
        std::vector<Vec3> rotated;
        rotate(work, yaw, ty, rotated);
        CoarseCandidate* out = cands.data() + J * per_yaw;
        for (std::int64_t L = -w; L <= w; ++L) {
            const double tx = params.cell * static_cast<double>(L);
            for (std::int64_t K = -w; K <= w; ++K) {
                const double tz = params.cell * static_cast<double>(K);
                *out++ = {yaw, tx, ty, tz, score(rotated, tx, tz, coarse, params.height_tol), work.size()};
            }
        }
    });
    sort_by_score(cands);
    cands = dedupe(std::move(cands), std::max(params.keep, params.fine_pool), 0.2617993877991494, 1.5 * params.cell);

    const std::int64_t Lf = sat::to_i64(std::ceil(params.yaw_step_deg / params.fine_yaw_step_deg));
    const std::int64_t e = sat::to_i64(std::ceil(params.cell / params.fine_cell));
    if (Lf < 0 || e < 0 ||
        (2.0 * Lf + 1) * (2.0 * e + 1) * (2.0 * e + 1) * static_cast<double>(cands.size()) >
            static_cast<double>(kMaxCandidates))
        return std::unexpected(std::string("the fine search steps are too small for the coarse steps"));

    // Every (candidate, fine yaw) pair is searched on its own thread for
    // its first best pose; taking those in yaw order with a strictly greater
    // score then finds the same pose as one loop over all of them.
    const std::size_t yaws = static_cast<std::size_t>(2 * Lf + 1);
    std::vector<CoarseCandidate> best_of(cands.size() * yaws);
    pool.for_each_index(best_of.size(), [&](std::size_t idx) {
        const CoarseCandidate& c = cands[idx / yaws];
        const std::int64_t Kf = static_cast<std::int64_t>(idx % yaws) - Lf;
        CoarseCandidate best{c.yaw, c.tx, ty, c.tz, -1.0, work.size()};
        const double yaw = c.yaw + (params.fine_yaw_step_deg * static_cast<double>(Kf)) * kDeg;
        std::vector<Vec3> rotated;
        rotate(work, yaw, ty, rotated);
        for (std::int64_t l = -e; l <= e; ++l) {
            const double tx = c.tx + params.fine_cell * static_cast<double>(l);
            for (std::int64_t m = -e; m <= e; ++m) {
                const double tz = c.tz + params.fine_cell * static_cast<double>(m);
                const double s = score(rotated, tx, tz, fine, params.height_tol);
                if (s > best.score) best = {yaw, tx, ty, tz, s, work.size()};
            }
        }
        best_of[idx] = best;
    });
    std::vector<CoarseCandidate> refined;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const auto& c = cands[i];
        CoarseCandidate best{c.yaw, c.tx, ty, c.tz, -1.0, work.size()};
        for (std::size_t k = 0; k < yaws; ++k)
            if (best_of[i * yaws + k].score > best.score) best = best_of[i * yaws + k];
        refined.push_back(best);
    }
    sort_by_score(refined);
    return refined;
}

}  // namespace

std::expected<std::vector<CoarseCandidate>, std::string> coarse_align(const std::vector<Vec3>& source,
                                                                      const std::vector<Vec3>& target,
                                                                      const CoarseParams& params) {
    if (source.empty() || target.empty()) return std::vector<CoarseCandidate>{};
    double ty = 0;
    const auto ft = estimate_floor_height(target, params.cell);
    const auto fs = estimate_floor_height(source, params.cell);
    if (ft && fs) ty = *ft - *fs;

    const std::size_t n = source.size();
    const std::size_t step = std::max<std::size_t>(n / std::max<std::uint64_t>(params.max_source_points, 1), 1);
    std::vector<Vec3> work;
    for (std::size_t i = 0; i < n; i += step) work.push_back(source[i]);

    auto coarse = HeightGrid::build(target, params.cell);
    if (!coarse) return std::unexpected("scan: " + coarse.error());

    const std::int64_t Y = std::max<std::int64_t>(sat::to_i64(std::round(360.0 / params.yaw_step_deg)), 1);
    const std::int64_t w = sat::to_i64(std::round(params.search_radius / params.cell));
    const double side = 2.0 * static_cast<double>(w) + 1.0;
    if (w < 0 || static_cast<double>(Y) * side * side > static_cast<double>(kMaxCandidates))
        return std::unexpected(fmt::format(
            "search range {} m in steps of {} m and {} degrees gives too many poses to score (at most {})",
            params.search_radius, params.cell, params.yaw_step_deg, kMaxCandidates));

    auto fine = HeightGrid::build(target, params.fine_cell);
    if (!fine) return std::unexpected("scan: " + fine.error());

    // The floors' offset first; then, when asked, the other offsets at which
    // the two height profiles match best (a cloud that saw little floor may
    // have taken its ceiling or a table top for it).
    std::vector<double> offsets{ty};
    if (params.height_offsets > 1) {
        const double bin = params.height_tol / 3;
        for (double o : height_offsets(work, target, bin, params.height_offsets)) {
            if (offsets.size() >= params.height_offsets) break;
            bool near = false;
            for (double k : offsets) near = near || std::fabs(k - o) < params.height_tol;
            if (!near) offsets.push_back(o);
        }
    }
    if (params.other_offsets_only) offsets.erase(offsets.begin());

    workers::Pool pool;
    std::vector<CoarseCandidate> refined;
    std::vector<CoarseCandidate> leaders;
    for (double o : offsets) {
        auto found = search_at(work, o, *coarse, *fine, params, pool);
        if (!found) return std::unexpected(found.error());
        if (!found->empty() && offsets.size() > 1) leaders.push_back(found->front());
        refined.insert(refined.end(), found->begin(), found->end());
    }
    if (offsets.size() <= 1) return dedupe(std::move(refined), params.keep, 0.17453292519943295, 0.5);
    // The height grid holds one mean height per cell, so in a room with a
    // ceiling a wrong offset that lifts the walls' points to the cells' mean
    // can outscore the right one. The scores of different offsets are
    // therefore not compared alone: the best pose of every offset comes
    // first (best first), for the refinement to judge, then the others.
    sort_by_score(leaders);
    sort_by_score(refined);
    leaders.insert(leaders.end(), refined.begin(), refined.end());
    return dedupe(std::move(leaders), params.keep, 0.17453292519943295, 0.5);
}

}  // namespace align4dof
