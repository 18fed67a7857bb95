// The judgement's figures of one placement, for bench/align_realism.py: reads
// a cloud and a scan as align does, places the cloud by the given pose and
// prints one JSON line of every share and surface the judgement weighs, with
// the cloud's own depth spread and the near misses grouped into surfaces;
// given a second pose, how the two split the cloud; last, the scan's
// furniture standing where the cloud saw bare floor (unmet_contents).
//   build/bench/bench_align_realism CLOUD SCAN YAW_DEG TX TY TZ [YAW_DEG TX TY TZ]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "core/scan_extent.hpp"
#include "core/workers.hpp"
#include "io/obj_reader.hpp"
#include "pipeline/align.hpp"
#include "pipeline/align_judge.hpp"

namespace {

using Vec3 = std::array<double, 3>;

std::string list(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.6g", i ? ", " : "", v[i]);
        s += b;
    }
    return s + "]";
}

double plane_off(const Vec3& q, const bvh::OrientedPoint& t) {
    return ((q[0] - t.point[0]) * t.normal[0] + (q[1] - t.point[1]) * t.normal[1]) + (q[2] - t.point[2]) * t.normal[2];
}

// The near misses as judged before the surface was taken across the scan's
// normal: the mean of the points within kNoiseRadius of a point, a ball about
// it, at kExplainedDistance; for the figures of the earlier rule.
double ball_near_miss(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                      const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose) {
    using namespace align;
    if (cloud.empty()) return 0.0;
    const std::size_t n = cloud.size();
    const auto on_surface = [&](const Vec3& q) {
        const auto hit = index.nearest(q, 2 * kExplainedDistance, 2 * kExplainedDistance);
        return hit && std::fabs(plane_off(q, samples[hit->first])) <= kExplainedDistance;
    };
    // The cloud placed, and its points just off the scan, each block's in
    // point order.
    std::vector<Vec3> placed(n);
    std::vector<std::vector<std::size_t>> found(1);
    for (std::size_t b = 0, first = 0, end = n; b < 1; ++b) {
        for (std::size_t i = first; i < end; ++i) {
            placed[i] = pose.apply(cloud[i]);
            if (!on_surface(placed[i]) && index.nearest(placed[i], kOffDistance, kOffDistance)) found[b].push_back(i);
        }
    }
    std::vector<std::size_t> misses;
    for (const auto& f : found) misses.insert(misses.end(), f.begin(), f.end());
    if (misses.empty()) return 0.0;

    // The placed points by cell of kNoiseRadius, in point order within a
    // cell, so that every mean sums its points in one order. Only the cells
    // next to a near miss are kept: a right fit has few.
    using Cell = std::array<std::int64_t, 3>;
    struct Entry {
        Cell cell;
        std::size_t point;
        auto operator<=>(const Entry&) const = default;
    };
    const auto cell_of = [](double v) { return static_cast<std::int64_t>(std::floor(v / kNoiseRadius)); };
    const auto cell_at = [&](const Vec3& q) { return Cell{cell_of(q[0]), cell_of(q[1]), cell_of(q[2])}; };
    std::vector<Cell> wanted;
    for (const std::size_t m : misses) {
        const Cell c = cell_at(placed[m]);
        for (std::int64_t x = -1; x <= 1; ++x)
            for (std::int64_t y = -1; y <= 1; ++y)
                for (std::int64_t z = -1; z <= 1; ++z) wanted.push_back({c[0] + x, c[1] + y, c[2] + z});
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<Entry> grid;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& q = placed[i];
        if (!(std::fabs(q[0]) < 1e6 && std::fabs(q[1]) < 1e6 && std::fabs(q[2]) < 1e6)) continue;
        const Cell c = cell_at(q);
        if (std::binary_search(wanted.begin(), wanted.end(), c)) grid.push_back({c, i});
    }
    std::sort(grid.begin(), grid.end());

    std::vector<std::uint64_t> counted(1, 0);
    for (std::size_t b = 0, first = 0, end = misses.size(); b < 1; ++b) {
        std::uint64_t c = 0;
        for (std::size_t m = first; m < end; ++m) {
            const Vec3& p = placed[misses[m]];
            Vec3 sum{0, 0, 0};
            std::uint64_t k = 0;
            // The cells are kNoiseRadius wide: the point's and the next
            // ones hold every point within reach.
            const Cell home = cell_at(p);
            for (std::int64_t x = home[0] - 1; x <= home[0] + 1; ++x)
                for (std::int64_t y = home[1] - 1; y <= home[1] + 1; ++y)
                    for (std::int64_t z = home[2] - 1; z <= home[2] + 1; ++z) {
                        const Cell cell{x, y, z};
                        auto it = std::lower_bound(grid.begin(), grid.end(), cell,
                                                   [](const Entry& e, const Cell& key) { return e.cell < key; });
                        for (; it != grid.end() && it->cell == cell; ++it) {
                            const Vec3& q = placed[it->point];
                            const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
                            if ((dx * dx + dy * dy) + dz * dz > kNoiseRadius * kNoiseRadius) continue;
                            sum = {sum[0] + q[0], sum[1] + q[1], sum[2] + q[2]};
                            ++k;
                        }
                    }
            // The point itself is always among them.
            const double w = static_cast<double>(std::max<std::uint64_t>(k, 1));
            if (!on_surface(Vec3{sum[0] / w, sum[1] / w, sum[2] / w})) ++c;
        }
        counted[b] = c;
    }
    std::uint64_t total = 0;
    for (const auto c : counted) total += c;
    return static_cast<double>(total) / static_cast<double>(n);
}

// Which of the cloud's points each of two placements puts on the scan
// (within kExplainedDistance of it): counted for both, for `a` alone and for
// `b` alone, and the area (m², in squares of kLevelColumn seen across the
// surface: cubes of kOpenCell holding kLevelMinPoints or more) each alone
// covers, in `a`'s frame; and the shares farther than kOffDistance from
// every scan sample at both, at `a` alone and at `b` alone.
std::string split(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                  const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& a, const icp::Pose4Dof& b) {
    using namespace align;
    const auto on = [&](const Vec3& q) {
        const auto hit = index.nearest(q, 2 * kExplainedDistance, 2 * kExplainedDistance);
        return hit && std::fabs(plane_off(q, samples[hit->first])) <= kExplainedDistance;
    };
    const auto far = [&](const Vec3& q) { return !index.nearest(q, kOffDistance, kOffDistance); };
    std::uint64_t both = 0, only_a = 0, only_b = 0, far_a_only = 0, far_b_only = 0, far_both = 0;
    std::vector<std::array<std::int64_t, 3>> cubes_a, cubes_b;
    const auto cube = [](const Vec3& q) {
        return std::array<std::int64_t, 3>{static_cast<std::int64_t>(std::floor(q[0] / kOpenCell)),
                                           static_cast<std::int64_t>(std::floor(q[1] / kOpenCell)),
                                           static_cast<std::int64_t>(std::floor(q[2] / kOpenCell))};
    };
    for (const Vec3& p : cloud) {
        const Vec3 qa = a.apply(p), qb = b.apply(p);
        const bool ia = on(qa), ib = on(qb);
        const bool fa = far(qa), fb = far(qb);
        far_both += fa && fb;
        far_a_only += fa && !fb;
        far_b_only += fb && !fa;
        both += ia && ib;
        if (ia && !ib) ++only_a, cubes_a.push_back(cube(qa));
        if (ib && !ia) ++only_b, cubes_b.push_back(cube(qa));
    }
    const auto area = [](std::vector<std::array<std::int64_t, 3>>& c) {
        std::sort(c.begin(), c.end());
        std::uint64_t k = 0;
        for (std::size_t i = 0; i < c.size();) {
            std::size_t j = i;
            while (j < c.size() && c[j] == c[i]) ++j;
            k += j - i >= kLevelMinPoints;
            i = j;
        }
        return static_cast<double>(k) * kOpenCell * kOpenCell;
    };
    const double n = static_cast<double>(cloud.size());
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"both\": %.6f, \"only_a\": %.6f, \"only_b\": %.6f, \"only_a_m2\": %.2f, \"only_b_m2\": %.2f, "
                  "\"far_both\": %.6f, \"far_a_only\": %.6f, \"far_b_only\": %.6f}",
                  static_cast<double>(both) / n, static_cast<double>(only_a) / n, static_cast<double>(only_b) / n,
                  area(cubes_a), area(cubes_b), static_cast<double>(far_both) / n, static_cast<double>(far_a_only) / n,
                  static_cast<double>(far_b_only) / n);
    return buf;
}

// How firmly the surfaces the placement explains hold it in each horizontal
// direction: the least, over horizontal unit directions d, of the sum of
// (normal · d)² over the explained points, divided by all the explained
// points; over every explained point and over those whose scan sample is on
// the room's shell (the floor, the ceiling, or within kShellReach of the
// side of the scan's extent seen from above), with the least direction.
std::string holding(const std::vector<Vec3>& cloud, const icp::NearestIndex& index,
                    const std::vector<bvh::OrientedPoint>& samples, const scan_extent::Extent& extent,
                    const icp::Pose4Dof& pose) {
    using namespace align;
    constexpr double kShellReach = 0.15;
    const auto inward = [&](const Vec3& p) {
        double d = 1e9;
        const auto& h = extent.hull;
        for (std::size_t i = 0; i < h.size(); ++i) {
            const auto& a = h[i];
            const auto& b = h[(i + 1) % h.size()];
            const double ex = b[0] - a[0], ez = b[1] - a[1], len = std::hypot(ex, ez);
            if (len == 0) continue;
            // Counter-clockwise: inside is to the left.
            d = std::min(d, (ex * (p[2] - a[1]) - ez * (p[0] - a[0])) / len);
        }
        return d;
    };
    double all[3] = {0, 0, 0}, shell[3] = {0, 0, 0};
    std::uint64_t n = 0, ns = 0;
    for (const Vec3& p : cloud) {
        const Vec3 q = pose.apply(p);
        const auto hit = index.nearest(q, 2 * kExplainedDistance, 2 * kExplainedDistance);
        if (!hit || std::fabs(plane_off(q, samples[hit->first])) > kExplainedDistance) continue;
        const auto& sm = samples[hit->first];
        const double nx = sm.normal[0], nz = sm.normal[2];
        ++n;
        all[0] += nx * nx, all[1] += nx * nz, all[2] += nz * nz;
        const bool on_shell = std::fabs(sm.point[1] - extent.low) <= 0.1 || std::fabs(sm.point[1] - extent.high) <= 0.1 ||
                              inward(sm.point) <= kShellReach;
        if (!on_shell) continue;
        ++ns;
        shell[0] += nx * nx, shell[1] += nx * nz, shell[2] += nz * nz;
    }
    const auto least = [&](const double m[3], double& angle) {
        const double tr = m[0] + m[2], det = m[0] * m[2] - m[1] * m[1];
        const double lo = tr / 2 - std::sqrt(std::max(tr * tr / 4 - det, 0.0));
        // Eigenvector of lo: (m1, lo - m0) or (lo - m2, m1).
        double vx = m[1], vz = lo - m[0];
        if (std::hypot(vx, vz) < 1e-12) vx = lo - m[2], vz = m[1];
        if (std::hypot(vx, vz) < 1e-12) vx = 1, vz = 0;
        angle = std::atan2(vz, vx) * 57.29577951308232;
        return lo / static_cast<double>(std::max<std::uint64_t>(n, 1));
    };
    double aa = 0, as = 0;
    const double la = least(all, aa), ls = least(shell, as);
    // The shell's share along the whole's least direction.
    const double c = std::cos(aa / 57.29577951308232), sn = std::sin(aa / 57.29577951308232);
    const double along = (shell[0] * c * c + 2 * shell[1] * c * sn + shell[2] * sn * sn) / static_cast<double>(std::max<std::uint64_t>(n, 1));
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"explained_points\": %llu, \"shell_points\": %llu, \"least_all\": %.5f, \"least_all_deg\": %.1f, "
                  "\"least_shell\": %.5f, \"least_shell_deg\": %.1f, \"shell_along_least_all\": %.5f}",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(ns), la, aa, ls, as, along);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 11) {
        std::fprintf(stderr, "usage: bench_align_realism CLOUD SCAN YAW_DEG TX TY TZ [YAW_DEG TX TY TZ]\n");
        return 2;
    }
    try {
        auto cloud = align::read_cloud(argv[1]);
        if (!cloud) {
            std::fprintf(stderr, "bench_align_realism: cannot read %s\n", argv[1]);
            return 1;
        }
        auto mesh = obj_reader::ObjMesh::open(argv[2], nullptr);
        if (!mesh) {
            std::fprintf(stderr, "bench_align_realism: cannot read %s\n", argv[2]);
            return 1;
        }
        const auto samples = bvh::sample_surface_oriented(mesh->triangles(), 150000, align::kSeed);
        std::vector<Vec3> targets;
        for (const auto& s : samples) targets.push_back(s.point);
        const icp::NearestIndex index(samples);
        const auto extent = scan_extent::of(targets);
        const icp::Pose4Dof pose{std::stod(argv[3]) / 57.29577951308232, std::stod(argv[4]), std::stod(argv[5]),
                                 std::stod(argv[6])};
        const auto& judged = cloud->judged;
        workers::Pool pool;
        double off = 0;
        const double explained = align::explained_share(judged, index, samples, pose, pool, &off);
        const double beyond = align::beyond_share(judged, extent, pose, pool);
        const double level = align::off_scan_level_area(judged, index, pose, pool);
        const auto open = align::open_surfaces(judged, index, extent, pose, pool);
        const double spread = align::depth_spread(judged, pool);
        const double band = align::noise_band(spread);
        const double in_band = align::explained_within(judged, index, samples, pose, pool, band);
        const auto near = align::near_misses(judged, index, samples, pose, pool, band);
        const auto near5 = align::near_misses(judged, index, samples, pose, pool, align::kExplainedDistance);
        const double ball = ball_near_miss(judged, index, samples, pose);
        std::vector<double> bands;
        for (const double k : {2.0, 2.5, 3.0})
            bands.push_back(align::explained_within(judged, index, samples, pose, pool,
                                                    std::clamp(k * spread, align::kExplainedDistance, 0.10)));
        std::printf(
            "{\"points\": %zu, \"explained\": %.6f, \"off\": %.6f, \"beyond\": %.6f, \"level\": %.4f, "
            "\"open_largest\": %.4f, \"spread\": %.6f, \"band\": %.4f, \"in_band\": %.6f, \"near\": %.6f, "
            "\"near_largest\": %.4f, \"near_wide\": %.6f, \"near5\": %.6f, \"near5_largest\": %.4f, "
            "\"near5_wide\": %.6f, \"ball5\": %.6f, \"bands\": %s}\n",
            judged.size(), explained, off, beyond, level, open.largest, spread, band, in_band, near.share, near.largest,
            near.wide, near5.share, near5.largest, near5.wide, ball, list(bands).c_str());
        std::printf("%s\n", holding(judged, index, samples, extent, pose).c_str());
        {
            // The fixing over the explained points that meet the room's own
            // surfaces (kMinRoomSurface or more), as shares of every
            // explained point.
            const auto areas = align::surface_areas(samples);
            std::vector<Vec3> pts, nrm, rp, rn;
            for (const Vec3& p : judged) {
                const Vec3 q = pose.apply(p);
                const auto hit = index.nearest(q, 2 * align::kExplainedDistance, 2 * align::kExplainedDistance);
                if (!hit || std::fabs(plane_off(q, samples[hit->first])) > align::kExplainedDistance) continue;
                pts.push_back(q);
                nrm.push_back(samples[hit->first].normal);
                if (areas[hit->first] >= align::kMinRoomSurface) {
                    rp.push_back(q);
                    rn.push_back(samples[hit->first].normal);
                }
            }
            const auto all = icp::stiffness(pts, nrm);
            const auto room = icp::stiffness(rp, rn);
            const double n = static_cast<double>(std::max<std::size_t>(pts.size(), 1));
            const auto& v = room.vectors[0];
            std::printf("{\"room_points\": %zu, \"all\": [%.5f, %.5f, %.5f, %.5f], \"room\": [%.5f, %.5f, %.5f, %.5f], "
                        "\"room_least_vec\": [%.3f, %.3f, %.3f, %.3f]}\n",
                        rp.size(), all.values[0] / n, all.values[1] / n, all.values[2] / n, all.values[3] / n,
                        room.values[0] / n, room.values[1] / n, room.values[2] / n, room.values[3] / n, v[0], v[1], v[2],
                        v[3]);
        }
        if (argc == 11) {
            const icp::Pose4Dof other{std::stod(argv[7]) / 57.29577951308232, std::stod(argv[8]), std::stod(argv[9]),
                                      std::stod(argv[10])};
            std::printf("%s\n", split(judged, index, samples, pose, other).c_str());
        }
        {
            // The scan's contents standing where the cloud saw bare floor.
            const auto areas = align::surface_areas(samples);
            std::printf("{\"unmet_contents_m2\": %.4f}\n", align::unmet_contents(judged, samples, areas, extent, pose));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_align_realism: %s\n", e.what());
        return 1;
    }
    return 0;
}
