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
        std::vector<double> bands;
        for (const double k : {2.0, 2.5, 3.0})
            bands.push_back(align::explained_within(judged, index, samples, pose, pool,
                                                    std::clamp(k * spread, align::kExplainedDistance, 0.10)));
        std::printf(
            "{\"points\": %zu, \"explained\": %.6f, \"off\": %.6f, \"beyond\": %.6f, \"level\": %.4f, "
            "\"open_largest\": %.4f, \"spread\": %.6f, \"band\": %.4f, \"in_band\": %.6f, \"near\": %.6f, "
            "\"near_largest\": %.4f, \"near_wide\": %.6f, \"near5\": %.6f, \"near5_largest\": %.4f, "
            "\"near5_wide\": %.6f, \"bands\": %s}\n",
            judged.size(), explained, off, beyond, level, open.largest, spread, band, in_band, near.share, near.largest,
            near.wide, near5.share, near5.largest, near5.wide, list(bands).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_align_realism: %s\n", e.what());
        return 1;
    }
    return 0;
}
