// Every placement align prints lies within its search range of the scan: a
// refinement of a cloud that fixes nothing along one direction (a section
// of a corridor without its end walls) may settle anywhere along it, but a
// step along a direction nothing holds once took such clouds hundreds of
// metres off in one iteration, and the report printed them.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "room_maker.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using room_maker::Vec3;

// A corridor 12 m long, 2.4 m wide and 2.6 m high, with a cupboard against
// one end wall.
room_maker::Room corridor() {
    room_maker::Room r;
    r.w = 12;
    r.d = 2.4;
    r.h = 2.6;
    r.furniture.push_back(room_maker::against(r, 3, 0, 1.0, 0.5, 1.8));
    return r;
}

// `n` points of the corridor's floor, ceiling and side walls over x0..x0+len
// (no end wall in sight), each moved by 1 cm of seeded noise on every axis.
std::vector<Vec3> section(const room_maker::Room& r, double x0, double len, std::uint64_t n, std::uint64_t seed) {
    std::vector<bvh::Triangle> part;
    room_maker::level(part, x0, x0 + len, -r.d / 2, r.d / 2, 0);
    room_maker::level(part, x0, x0 + len, -r.d / 2, r.d / 2, r.h);
    room_maker::wall_z(part, x0, x0 + len, 0, r.h, -r.d / 2);
    room_maker::wall_z(part, x0, x0 + len, 0, r.h, r.d / 2);
    std::mt19937_64 g(seed);
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<Vec3> out = bvh::sample_surface(part, n, seed);
    for (auto& p : out)
        for (double& c : p) c += noise(g);
    return out;
}

// The scan as a mesh file holds it: the room moved by `pose`, its vertices
// written to six decimals, so that a floor's normal leans by a millionth
// and the corridor's axis is nearly, not exactly, free.
void write_scan(const fs::path& path, const room_maker::Room& room, const icp::Pose4Dof& pose) {
    const auto tris = room_maker::surfaces(room);
    std::ostringstream o;
    o << std::fixed << std::setprecision(6);
    for (const auto& t : tris)
        for (const auto& v : t) {
            const Vec3 p = pose.apply(v);
            o << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
        }
    for (std::size_t i = 0; i < tris.size(); ++i) o << "f " << 3 * i + 1 << " " << 3 * i + 2 << " " << 3 * i + 3 << "\n";
    std::ofstream(path) << o.str();
}

// Every placement of the cloud the report prints: the refinements, the
// result and the rival.
struct Printed {
    std::string line;
    icp::Pose4Dof pose;
};
std::vector<Printed> printed_placements(const std::string& report) {
    constexpr double kToRad = 3.141592653589793 / 180.0;
    std::vector<Printed> out;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        double yaw = 0, x = 0, y = 0, z = 0;
        const char* l = line.c_str();
        // "   3: yaw  -53.24 deg  t [ -0.61  -0.24  -0.12]  rms ...", not
        // the search's lines, which end in a score.
        if (line.find(" rms ") != std::string::npos &&
            std::sscanf(l, " %*u: yaw %lf deg t [%lf %lf %lf]", &yaw, &x, &y, &z) == 4)
            out.push_back({line, {yaw * kToRad, x, y, z}});
        else if (std::sscanf(l, "rival: yaw %lf deg t [%lf %lf %lf]", &yaw, &x, &y, &z) == 4)
            out.push_back({line, {yaw * kToRad, x, y, z}});
        else if (std::sscanf(l, "transform: tx %lf m ty %lf m tz %lf m yaw %lf deg", &x, &y, &z, &yaw) == 4)
            out.push_back({line, {yaw * kToRad, x, y, z}});
    }
    return out;
}

// How far outside the box lo..hi (horizontally) the point p lies.
double beyond(const Vec3& p, const Vec3& lo, const Vec3& hi) {
    const double dx = std::max({lo[0] - p[0], 0.0, p[0] - hi[0]});
    const double dz = std::max({lo[2] - p[2], 0.0, p[2] - hi[2]});
    return std::hypot(dx, dz);
}

// Turned corridor sections of 20,000 points from the middle of the
// corridor: every refinement printed, the result and the rival put the
// section's middle within the search range of the scan's walls.
TEST(AlignRefinementReach, NoPrintedPlacementEndsBeyondTheSearchRange) {
    test_support::TempDir tmp("twk_align_reach");
    const room_maker::Room room = corridor();
    const fs::path scan = tmp.path() / "scan.obj", cloud = tmp.path() / "cloud.ply";
    struct Case {
        double yaw_deg, tx, ty, tz;  // where the scan puts the corridor
        double x0;                   // where the section starts along it
        std::uint64_t seed;
    };
    const Case cases[] = {
        {-53.25, 0.03, -0.24, 0.74, -2.5, 1}, {-53.25, 3.0, 0.0, -4.0, -1.0, 2}, {121.0, -1.2, 0.1, 0.6, -3.5, 3},
        {35.0, 0.8, 0.0, -1.1, -2.0, 4},      {-160.0, -4.5, 0.2, 3.5, -1.5, 5},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const icp::Pose4Dof truth{c.yaw_deg * 3.141592653589793 / 180.0, c.tx, c.ty, c.tz};
        write_scan(scan, room, truth);
        const std::vector<Vec3> pts = section(room, c.x0, 5.0, 20000, c.seed);
        room_maker::write_cloud(cloud, pts);
        // The scan's bounds, and the section's middle as the cloud holds it.
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (const auto& t : room_maker::surfaces(room))
            for (const auto& v : t) {
                const Vec3 p = truth.apply(v);
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], p[a]);
                    hi[a] = std::max(hi[a], p[a]);
                }
            }
        const Vec3 middle{c.x0 + 2.5, room.h / 2, 0};

        align::Config cfg;
        cfg.scan = scan;
        cfg.cloud = cloud;
        std::ostringstream out, err;
        const auto r = align::run(cfg, out, err);
        ASSERT_TRUE(r) << r.error().report();
        const auto placements = printed_placements(out.str());
        // The refinements of the first round, the result and, a search
        // having run, the rival.
        EXPECT_GE(placements.size(), 3u) << out.str();
        for (const Printed& p : placements) {
            const double off = beyond(p.pose.apply(middle), lo, hi);
            EXPECT_LE(off, cfg.search_range) << p.line << "\n" << out.str();
        }
        seen += placements.size();
    }
    EXPECT_GE(seen, 3 * std::size(cases));
}

}  // namespace
