// Speed of the geometry core on a generated room: nearest-hit ray casts
// through the triangle hierarchy, and the four-degree-of-freedom ICP of a
// 30,000-point cloud against 150,000 oriented surface samples with a known
// true pose, with its nearest-target queries and grid builds on their own.
// Run by hand, usually through bench/geometry_peers.sh, which runs the same
// data through Embree and Open3D:
//   build/bench/bench_geometry [--scene DIR] [benchmark flags]
// The scene is generated on every start into DIR (default: the system's
// temporary folder) and read back from there, so that the peers read exactly
// what was measured here. Besides the scene, the start writes hits.bin (our
// nearest hit of every checked ray) and each ICP run writes its final pose to
// pose_ours_trim<percent>.txt.
//
// The align benchmarks run the whole `align` command (coarse search and
// refinement, report discarded) on one cloud against three scans of the same
// room: the whole room, the table alone (one box of six quads) and one
// right triangle with 1 m legs on the floor; a scan of part of the room
// must not cost much more than the whole. With --compare-with PATH the same
// three runs are also timed through the program at PATH (an earlier build of
// tarnwick) and through this build's tarnwick, as whole processes, for a
// before-and-after in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "bench/geometry_files.hpp"
#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/align.hpp"
#include "pipeline/progress.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gf = geometry_files;
using bvh::Triangle;
using bvh::Vec3;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// A rectangle o + a·u + b·v (a, b in [0, 1]) as nu × nv cells of two
// triangles, pushed along `n` by a gentle ripple so that the surfaces are not
// exactly flat, as a scanned room never is.
void patch(std::vector<Triangle>& out, const Vec3& o, const Vec3& u, const Vec3& v, int nu, int nv, const Vec3& n,
           double ripple) {
    auto at = [&](int i, int j) {
        const double a = static_cast<double>(i) / nu, b = static_cast<double>(j) / nv;
        const double d = ripple * std::sin(7.3 * a + 1.1) * std::cos(5.9 * b + 0.4);
        return add(add(add(o, scale(u, a)), scale(v, b)), scale(n, d));
    };
    for (int j = 0; j < nv; ++j)
        for (int i = 0; i < nu; ++i) {
            const Vec3 p00 = at(i, j), p10 = at(i + 1, j), p01 = at(i, j + 1), p11 = at(i + 1, j + 1);
            out.push_back({p00, p10, p11});
            out.push_back({p00, p11, p01});
        }
}

// Five faces of an axis-aligned box standing on the floor (no bottom face:
// it would lie on the floor itself).
void box(std::vector<Triangle>& out, const Vec3& lo, const Vec3& hi) {
    const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    const int k = 10;
    patch(out, {lo[0], hi[1], lo[2]}, {dx, 0, 0}, {0, 0, dz}, k, k, {0, 1, 0}, 0);
    patch(out, lo, {dx, 0, 0}, {0, dy, 0}, k, k, {0, 0, -1}, 0);
    patch(out, {lo[0], lo[1], hi[2]}, {dx, 0, 0}, {0, dy, 0}, k, k, {0, 0, 1}, 0);
    patch(out, lo, {0, 0, dz}, {0, dy, 0}, k, k, {-1, 0, 0}, 0);
    patch(out, {hi[0], lo[1], lo[2]}, {0, 0, dz}, {0, dy, 0}, k, k, {1, 0, 0}, 0);
}

// A UV sphere of `seg` segments and `rings` rings with fans at the poles:
// 2·seg·(rings − 1) triangles, none degenerate.
void sphere(std::vector<Triangle>& out, const Vec3& c, double r, int seg, int rings) {
    auto at = [&](int ring, int s) -> Vec3 {
        const double th = std::numbers::pi * ring / rings, ph = 2 * std::numbers::pi * s / seg;
        return {c[0] + r * std::sin(th) * std::cos(ph), c[1] + r * std::cos(th), c[2] + r * std::sin(th) * std::sin(ph)};
    };
    for (int s = 0; s < seg; ++s) {
        out.push_back({at(0, s), at(1, s + 1), at(1, s)});
        out.push_back({at(rings, s), at(rings - 1, s), at(rings - 1, s + 1)});
        for (int ring = 1; ring < rings - 1; ++ring) {
            out.push_back({at(ring, s), at(ring, s + 1), at(ring + 1, s + 1)});
            out.push_back({at(ring, s), at(ring + 1, s + 1), at(ring + 1, s)});
        }
    }
}

struct Box {
    Vec3 lo, hi;
};

// Furniture placed without symmetry, so that a yaw or a shift of the room
// cannot look like the room itself.
const Box kFurniture[] = {
    {{-2.5, 0, -2.2}, {-0.9, 0.75, -1.4}}, {{2.6, 0, 1.8}, {3.9, 1.9, 2.9}},  {{-3.8, 0, 0.2}, {-2.9, 0.8, 2.6}},
    {{0.4, 0, 1.2}, {1.0, 0.5, 1.8}},      {{-0.5, 0, -2.95}, {1.5, 2.1, -2.6}},
};
const Vec3 kBallCentre = {1.6, 0.55, -1.0};
constexpr double kBallRadius = 0.55;

// An 8 × 6 × 2.6 m room (+Y up) of exactly 100,000 triangles.
std::vector<Triangle> room() {
    std::vector<Triangle> t;
    t.reserve(100000);
    const double rip = 0.004;
    patch(t, {-4, 0, -3}, {8, 0, 0}, {0, 0, 6}, 100, 80, {0, 1, 0}, rip);      // floor
    patch(t, {-4, 2.6, -3}, {8, 0, 0}, {0, 0, 6}, 100, 80, {0, -1, 0}, rip);   // ceiling
    patch(t, {-4, 0, -3}, {8, 0, 0}, {0, 2.6, 0}, 100, 32, {0, 0, 1}, rip);    // back wall
    patch(t, {-4, 0, 3}, {8, 0, 0}, {0, 2.6, 0}, 100, 32, {0, 0, -1}, rip);    // front wall
    patch(t, {-4, 0, -3}, {0, 0, 6}, {0, 2.6, 0}, 80, 32, {1, 0, 0}, rip);     // left wall
    patch(t, {4, 0, -3}, {0, 0, 6}, {0, 2.6, 0}, 80, 32, {-1, 0, 0}, rip);     // right wall
    for (const Box& b : kFurniture) box(t, b.lo, b.hi);
    sphere(t, kBallCentre, kBallRadius, 180, 112);
    return t;
}

bool inside_furniture(const Vec3& p) {
    for (const Box& b : kFurniture)
        if (p[0] > b.lo[0] - 0.1 && p[0] < b.hi[0] + 0.1 && p[1] < b.hi[1] + 0.1 && p[2] > b.lo[2] - 0.1 &&
            p[2] < b.hi[2] + 0.1)
            return true;
    const double dx = p[0] - kBallCentre[0], dy = p[1] - kBallCentre[1], dz = p[2] - kBallCentre[2];
    return dx * dx + dy * dy + dz * dz < (kBallRadius + 0.1) * (kBallRadius + 0.1);
}

// Pinhole camera rays, row by row as a depth image is read: 20 cameras of
// 160 × 120 pixels at standing height, looking level to somewhat down.
std::vector<double> camera_rays() {
    bvh::Rng rng(4242);
    std::vector<double> rays;
    const int w = 160, h = 120, cameras = 20;
    const double f = (w / 2.0) / std::tan(32.0 * std::numbers::pi / 180);
    rays.reserve(std::size_t{6} * w * h * cameras);
    for (int cam = 0; cam < cameras; ++cam) {
        Vec3 o;
        do {
            o = {-3.5 + 7.0 * rng.draw(), 1.0 + 0.8 * rng.draw(), -2.5 + 5.0 * rng.draw()};
        } while (inside_furniture(o));
        const double yaw = 2 * std::numbers::pi * rng.draw();
        const double pitch = (-35.0 + 55.0 * rng.draw()) * std::numbers::pi / 180;
        const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
        const Vec3 fwd = {cp * sy, sp, cp * cy}, right = {cy, 0, -sy};
        const Vec3 down = {sp * sy, -cp, sp * cy};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double a = (x + 0.5 - w / 2.0) / f, b = (y + 0.5 - h / 2.0) / f;
                Vec3 d = add(add(fwd, scale(right, a)), scale(down, b));
                d = scale(d, 1 / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
                rays.insert(rays.end(), {o[0], o[1], o[2], d[0], d[1], d[2]});
            }
    }
    return rays;
}

struct Pose {
    double yaw, tx, ty, tz;
};
constexpr Pose kTruth = {6.0 * std::numbers::pi / 180, 0.21, -0.04, -0.17};
constexpr Pose kStart = {0, 0, 0, 0};
constexpr std::size_t kTargetPoints = 150000;
constexpr std::size_t kSourcePoints = 30000;

// The cloud a capture of most of the room would give: a different sampling
// of the same surfaces, the end beyond x = 2.2 m unseen, 4 mm of Gaussian
// noise, expressed in its own frame (the truth maps it onto the room).
std::vector<Vec3> source_cloud(const std::vector<Triangle>& tris) {
    bvh::Rng rng(777);
    std::vector<Vec3> out;
    out.reserve(kSourcePoints);
    const double c = std::cos(kTruth.yaw), s = std::sin(kTruth.yaw);
    for (const Vec3& p : bvh::sample_surface(tris, 2 * kSourcePoints, 31337)) {
        if (p[0] > 2.2) continue;
        Vec3 q = p;
        for (double& x : q) {
            // Box–Muller; one normal deviate per pair of draws keeps it simple.
            const double u1 = 1.0 - rng.draw(), u2 = rng.draw();
            x += 0.004 * std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
        }
        const double dx = q[0] - kTruth.tx, dy = q[1] - kTruth.ty, dz = q[2] - kTruth.tz;
        out.push_back({c * dx - s * dz, dy, s * dx + c * dz});
        if (out.size() == kSourcePoints) break;
    }
    return out;
}

struct Scene {
    fs::path dir;
    bvh::Bvh mesh;
    std::vector<Triangle> triangles;
    std::vector<double> rays;
    std::vector<Vec3> source;
    std::vector<bvh::OrientedPoint> target;
};

Scene g_scene;

bool write_pose_file(const fs::path& path, const std::vector<std::pair<const char*, Pose>>& poses) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (const auto& [name, p] : poses) std::fprintf(f, "%s %.17g %.17g %.17g %.17g\n", name, p.yaw, p.tx, p.ty, p.tz);
    return std::fclose(f) == 0;
}

// Writes the scene, then reads it back into g_scene, so that what is measured
// is what the peers read.
bool prepare(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::vector<Triangle> tris = room();
    std::vector<double> v;
    v.reserve(tris.size() * gf::kMeshWidth);
    for (const Triangle& t : tris)
        for (const Vec3& p : t) v.insert(v.end(), p.begin(), p.end());
    if (!gf::write_records(dir / "mesh.bin", v, gf::kMeshWidth)) return false;
    if (!gf::write_records(dir / "rays.bin", camera_rays(), gf::kRayWidth)) return false;
    v.clear();
    for (const auto& o : bvh::sample_surface_oriented(tris, kTargetPoints, 20250420)) {
        v.insert(v.end(), o.point.begin(), o.point.end());
        v.insert(v.end(), o.normal.begin(), o.normal.end());
    }
    if (!gf::write_records(dir / "target.bin", v, gf::kTargetWidth)) return false;
    v.clear();
    for (const Vec3& p : source_cloud(tris)) v.insert(v.end(), p.begin(), p.end());
    if (!gf::write_records(dir / "source.bin", v, gf::kSourceWidth)) return false;
    if (!write_pose_file(dir / "pose.txt", {{"truth", kTruth}, {"start", kStart}})) return false;

    bool ok = false;
    g_scene.dir = dir;
    const std::vector<double> m = gf::read_records(dir / "mesh.bin", gf::kMeshWidth, ok);
    if (!ok) return false;
    for (std::size_t i = 0; i < m.size(); i += 9)
        g_scene.triangles.push_back({Vec3{m[i], m[i + 1], m[i + 2]}, Vec3{m[i + 3], m[i + 4], m[i + 5]},
                                     Vec3{m[i + 6], m[i + 7], m[i + 8]}});
    g_scene.mesh = bvh::Bvh::build(g_scene.triangles);
    g_scene.rays = gf::read_records(dir / "rays.bin", gf::kRayWidth, ok);
    if (!ok) return false;
    const std::vector<double> t = gf::read_records(dir / "target.bin", gf::kTargetWidth, ok);
    if (!ok) return false;
    for (std::size_t i = 0; i < t.size(); i += 6)
        g_scene.target.push_back({{t[i], t[i + 1], t[i + 2]}, {t[i + 3], t[i + 4], t[i + 5]}});
    const std::vector<double> s = gf::read_records(dir / "source.bin", gf::kSourceWidth, ok);
    if (!ok) return false;
    for (std::size_t i = 0; i < s.size(); i += 3) g_scene.source.push_back({s[i], s[i + 1], s[i + 2]});

    // Our nearest hit of every checked ray, for the peers to compare with.
    v.clear();
    const auto& r = g_scene.rays;
    for (std::size_t i = 0; i < r.size() / 6; i += gf::kCheckStride) {
        const auto hit = g_scene.mesh.raycast({r[6 * i], r[6 * i + 1], r[6 * i + 2]},
                                              {r[6 * i + 3], r[6 * i + 4], r[6 * i + 5]}, 0.0, 1e30);
        v.push_back(hit ? hit->t : HUGE_VAL);
        v.push_back(hit ? static_cast<double>(hit->triangle) : -1.0);
    }
    return gf::write_records(dir / "hits.bin", v, gf::kHitWidth);
}

void bvh_build(benchmark::State& state) {
    for (auto _ : state) {
        bvh::Bvh b = bvh::Bvh::build(g_scene.triangles);
        benchmark::DoNotOptimize(b.nodes.data());
    }
    state.counters["triangles"] = static_cast<double>(g_scene.triangles.size());
}

void raycast(benchmark::State& state) {
    const auto& r = g_scene.rays;
    const std::size_t n = r.size() / 6;
    std::size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto hit = g_scene.mesh.raycast({r[6 * i], r[6 * i + 1], r[6 * i + 2]},
                                                  {r[6 * i + 3], r[6 * i + 4], r[6 * i + 5]}, 0.0, 1e30);
            hits += hit.has_value();
            benchmark::DoNotOptimize(hit);
        }
    }
    state.counters["rays_per_s"] =
        benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_fraction"] = static_cast<double>(hits) / static_cast<double>(n);
}

// Argument: the trim in percent. 70 is what the scan alignment passes; 100
// keeps every correspondence and shows what trimming costs in accuracy on a
// pair that, unlike a real capture, has nothing to trim away.
void icp_refine(benchmark::State& state) {
    icp::IcpParams params;  // otherwise the values the scan alignment passes
    params.trim = static_cast<double>(state.range(0)) / 100;
    const icp::Pose4Dof start{kStart.yaw, kStart.tx, kStart.ty, kStart.tz};
    std::optional<icp::IcpResult> res;
    for (auto _ : state) {
        res = icp::refine(g_scene.source, g_scene.target, start, params);
        benchmark::DoNotOptimize(res);
    }
    if (!res) {
        state.SkipWithError("refine returned nothing");
        return;
    }
    const icp::Pose4Dof& p = res->pose;
    state.counters["iterations"] = static_cast<double>(res->iterations);
    state.counters["converged"] = res->converged ? 1 : 0;
    state.counters["yaw_err_deg"] = std::fabs(p.yaw - kTruth.yaw) * 180 / std::numbers::pi;
    state.counters["t_err_mm"] =
        1000 * std::sqrt((p.tx - kTruth.tx) * (p.tx - kTruth.tx) + (p.ty - kTruth.ty) * (p.ty - kTruth.ty) +
                         (p.tz - kTruth.tz) * (p.tz - kTruth.tz));
    const std::string name = "ours_trim" + std::to_string(state.range(0));
    if (!write_pose_file(g_scene.dir / ("pose_" + name + ".txt"), {{name.c_str(), Pose{p.yaw, p.tx, p.ty, p.tz}}}))
        state.SkipWithError("could not write the pose file");
}

// One iteration's nearest-target queries at a given correspondence distance
// (in millimetres, the benchmark argument), from the start pose: where the
// ICP's time goes as its distance shrinks. "candidates" is the mean number of
// targets in the 27 cells a query looks at.
void icp_nearest(benchmark::State& state) {
    const double d = static_cast<double>(state.range(0)) / 1000;
    const icp::PointGrid grid = icp::PointGrid::build(g_scene.target, d);
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const Vec3& p : g_scene.source) found += grid.nearest(p, d).has_value();
    }
    double candidates = 0;
    for (const Vec3& p : g_scene.source) {
        const icp::CellKey k = grid.key_of(p);
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z)
                    if (auto it = grid.cells.find({k.x + x, k.y + y, k.z + z}); it != grid.cells.end())
                        candidates += static_cast<double>(it->second.size());
    }
    const auto n = static_cast<double>(g_scene.source.size());
    state.counters["candidates"] = candidates / n;
    state.counters["matched"] = static_cast<double>(found) / n;
}

void icp_grid_build(benchmark::State& state) {
    const double d = static_cast<double>(state.range(0)) / 1000;
    for (auto _ : state) {
        icp::PointGrid grid = icp::PointGrid::build(g_scene.target, d);
        benchmark::DoNotOptimize(grid.cells.size());
    }
}

// --- align on whole and partial scans -------------------------------------

const char* const kScans[] = {"scan_room.obj", "scan_table.obj", "scan_triangle.obj"};

bool write_obj(const fs::path& path, const std::vector<Triangle>& tris) {
    std::ofstream f(path);
    for (const Triangle& t : tris)
        for (const Vec3& v : t) f << "v " << v[0] << " " << v[1] << " " << v[2] << "\n";
    for (std::size_t i = 0; i < tris.size(); ++i) f << "f " << 3 * i + 1 << " " << 3 * i + 2 << " " << 3 * i + 3 << "\n";
    f.flush();
    return static_cast<bool>(f);
}

// The three scans and the cloud (the ICP source, +Y-up as stated in its
// header) beside the other scene files.
bool prepare_align(const fs::path& dir) {
    if (!write_obj(dir / kScans[0], g_scene.triangles)) return false;
    // The table of the room: the first piece of furniture, six quads.
    const Box& b = kFurniture[0];
    std::vector<Triangle> table;
    auto quad = [&](Vec3 p, Vec3 q, Vec3 r, Vec3 t) {
        table.push_back({p, q, r});
        table.push_back({p, r, t});
    };
    const Vec3 l = b.lo, h = b.hi;
    quad({l[0], l[1], l[2]}, {h[0], l[1], l[2]}, {h[0], l[1], h[2]}, {l[0], l[1], h[2]});
    quad({l[0], h[1], l[2]}, {l[0], h[1], h[2]}, {h[0], h[1], h[2]}, {h[0], h[1], l[2]});
    quad({l[0], l[1], l[2]}, {l[0], h[1], l[2]}, {h[0], h[1], l[2]}, {h[0], l[1], l[2]});
    quad({l[0], l[1], h[2]}, {h[0], l[1], h[2]}, {h[0], h[1], h[2]}, {l[0], h[1], h[2]});
    quad({l[0], l[1], l[2]}, {l[0], l[1], h[2]}, {l[0], h[1], h[2]}, {l[0], h[1], l[2]});
    quad({h[0], l[1], l[2]}, {h[0], h[1], l[2]}, {h[0], h[1], h[2]}, {h[0], l[1], h[2]});
    if (!write_obj(dir / kScans[1], table)) return false;
    if (!write_obj(dir / kScans[2], {Triangle{Vec3{0.5, 0, 0.5}, Vec3{1.5, 0, 0.5}, Vec3{0.5, 0, 1.5}}})) return false;
    auto w = ply_writer::PlyWriter::create(dir / "cloud.ply", {"up_axis=y"});
    if (!w) return false;
    for (const Vec3& p : g_scene.source)
        if (!w->write_point(p, {128, 128, 128})) return false;
    return static_cast<bool>(std::move(*w).finish());
}

align::Config align_config(std::size_t scan) {
    align::Config c;
    c.scan = g_scene.dir / kScans[scan];
    c.cloud = g_scene.dir / "cloud.ply";
    return c;  // otherwise the command's defaults
}

// Argument: the scan, 0 whole room, 1 table, 2 triangle.
void align_scan(benchmark::State& state) {
    const align::Config c = align_config(static_cast<std::size_t>(state.range(0)));
    double yaw = 0;
    for (auto _ : state) {
        std::ostringstream out, err;
        progress::NullProgress quiet;
        auto r = align::run(c, out, err, quiet);
        if (!r) {
            state.SkipWithError(r.error().report().c_str());
            return;
        }
        yaw = r->transform.yaw;
    }
    state.SetLabel(kScans[state.range(0)]);
    state.counters["yaw_deg"] = align::yaw_degrees(yaw);
}

// Runs `program align --scan S --cloud C` as a process, output discarded.
bool run_align_process(const std::string& program, std::size_t scan) {
    const align::Config c = align_config(scan);
    std::vector<std::string> words{program, "align", "--scan", c.scan.string(), "--cloud", c.cloud.string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void register_process_benchmarks(const std::string& label, const std::string& program) {
    for (std::size_t scan = 0; scan < 3; ++scan)
        benchmark::RegisterBenchmark(("align_process/" + label + "/" + kScans[scan]).c_str(),
                                     [program, scan](benchmark::State& state) {
                                         for (auto _ : state)
                                             if (!run_align_process(program, scan)) {
                                                 state.SkipWithError("the align run failed");
                                                 return;
                                             }
                                     })
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
}

}  // namespace

BENCHMARK(align_scan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(bvh_build)->Unit(benchmark::kMillisecond);
BENCHMARK(raycast)->Unit(benchmark::kMillisecond);
BENCHMARK(icp_refine)->Arg(70)->Arg(100)->Unit(benchmark::kMillisecond);
// The first distance of the schedule, about a third and half of the way, the last.
BENCHMARK(icp_nearest)->Arg(600)->Arg(400)->Arg(219)->Arg(83)->Unit(benchmark::kMillisecond);
BENCHMARK(icp_grid_build)->Arg(600)->Arg(83)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    fs::path dir = fs::temp_directory_path() / "twk-bench-geometry";
    std::string compare_with;
    // Our own flag is taken out before Google Benchmark sees the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scene" && i + 1 < argc)
            dir = argv[++i];
        else if (a.rfind("--scene=", 0) == 0)
            dir = a.substr(8);
        else if (a == "--compare-with" && i + 1 < argc)
            compare_with = argv[++i];
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (!prepare(dir) || !prepare_align(dir)) {
        std::fprintf(stderr, "bench_geometry: could not write or read the scene in %s\n", dir.c_str());
        return 1;
    }
    if (!compare_with.empty()) {
        // This build's program sits beside the bench folder.
        const fs::path ours = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tarnwick";
        register_process_benchmarks("given", compare_with);
        register_process_benchmarks("this_build", ours.string());
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
