// Peer side of the ray-cast benchmark: the same mesh and rays through
// Embree 3's rtcIntersect1 on one thread, and a check of its nearest hits
// against ours. Compiled by bench/geometry_peers.sh with g++ directly, only
// after the script has installed libembree-dev; the project never builds it.
//   embree_raycast SCENE_DIR
// Prints one line of key=value pairs.
#include <embree3/rtcore.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "bench/geometry_files.hpp"

namespace {

namespace gf = geometry_files;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void init_ray(RTCRayHit& rh, const double* r) {
    rh.ray.org_x = static_cast<float>(r[0]);
    rh.ray.org_y = static_cast<float>(r[1]);
    rh.ray.org_z = static_cast<float>(r[2]);
    rh.ray.dir_x = static_cast<float>(r[3]);
    rh.ray.dir_y = static_cast<float>(r[4]);
    rh.ray.dir_z = static_cast<float>(r[5]);
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = std::numeric_limits<float>::infinity();
    rh.ray.time = 0.0f;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: embree_raycast SCENE_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok_mesh = false, ok_rays = false, ok_hits = false;
    const std::vector<double> mesh = gf::read_records(dir + "/mesh.bin", gf::kMeshWidth, ok_mesh);
    const std::vector<double> rays = gf::read_records(dir + "/rays.bin", gf::kRayWidth, ok_rays);
    const std::vector<double> ours = gf::read_records(dir + "/hits.bin", gf::kHitWidth, ok_hits);
    if (!ok_mesh || !ok_rays || !ok_hits) {
        std::fprintf(stderr, "embree_raycast: cannot read the scene in %s (run bench_geometry first)\n", dir.c_str());
        return 1;
    }
    const std::size_t ntri = mesh.size() / gf::kMeshWidth, nray = rays.size() / gf::kRayWidth;

    RTCDevice device = rtcNewDevice("threads=1");
    if (!device) {
        std::fprintf(stderr, "embree_raycast: rtcNewDevice failed\n");
        return 1;
    }
    const double build_start = thread_cpu_seconds();
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* vert = static_cast<float*>(
        rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * ntri));
    auto* index = static_cast<unsigned*>(
        rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), ntri));
    for (std::size_t i = 0; i < 9 * ntri; ++i) vert[i] = static_cast<float>(mesh[i]);
    for (std::size_t i = 0; i < 3 * ntri; ++i) index[i] = static_cast<unsigned>(i);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    rtcReleaseGeometry(geom);
    rtcCommitScene(scene);
    const double build_s = thread_cpu_seconds() - build_start;

    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);

    // Check: the nearest t of every sampled ray against ours. Embree works in
    // single precision, so t may differ in the last float digits.
    std::size_t checked = 0, hit_miss = 0, t_off = 0, other_triangle = 0;
    double max_dt = 0;
    for (std::size_t i = 0, k = 0; i < nray; i += gf::kCheckStride, ++k) {
        RTCRayHit rh;
        init_ray(rh, &rays[6 * i]);
        rtcIntersect1(scene, &ctx, &rh);
        const bool we_hit = std::isfinite(ours[2 * k]);
        const bool they_hit = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        ++checked;
        if (we_hit != they_hit) {
            ++hit_miss;
            continue;
        }
        if (!we_hit) continue;
        const double dt = std::fabs(static_cast<double>(rh.ray.tfar) - ours[2 * k]);
        max_dt = std::max(max_dt, dt);
        if (dt > 1e-5 + 1e-5 * ours[2 * k]) ++t_off;
        if (static_cast<double>(rh.hit.primID) != ours[2 * k + 1]) ++other_triangle;
    }

    // Timing: whole passes over all rays until at least two seconds of this
    // thread's CPU time, as Google Benchmark measures ours.
    std::size_t cast = 0, hits = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    double cpu = 0;
    do {
        for (std::size_t i = 0; i < nray; ++i) {
            RTCRayHit rh;
            init_ray(rh, &rays[6 * i]);
            rtcIntersect1(scene, &ctx, &rh);
            hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
        cast += nray;
        cpu = thread_cpu_seconds() - cpu_start;
    } while (cpu < 2.0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    std::printf(
        "embree triangles=%zu rays=%zu build_s=%.4f rays_per_s=%.0f rays_per_s_wall=%.0f hit_fraction=%.6f "
        "checked=%zu hit_miss=%zu t_off=%zu other_triangle=%zu max_dt=%.3g\n",
        ntri, nray, build_s, static_cast<double>(cast) / cpu, static_cast<double>(cast) / wall,
        static_cast<double>(hits) / static_cast<double>(cast), checked, hit_miss, t_off, other_triangle, max_dt);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return (hit_miss == 0 && t_off == 0) ? 0 : 3;
}
