// The judgement's figures of one placement, for bench/align_realism.py: reads
// a cloud and a scan as align does, places the cloud by the given pose and
// prints one JSON line of every share and surface the judgement weighs, with
// the cloud's own depth spread and the near misses grouped into surfaces.
//   build/bench/bench_align_realism CLOUD SCAN YAW_DEG TX TY TZ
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_align_realism CLOUD SCAN YAW_DEG TX TY TZ\n");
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_align_realism: %s\n", e.what());
        return 1;
    }
    return 0;
}
