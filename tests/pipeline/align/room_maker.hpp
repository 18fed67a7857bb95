// Rooms made of boxes for align's tests: a room's surfaces as triangles (the
// scan) and clouds sampled from parts of them, with the room moved by a
// known pose, so that a test knows where align must put the cloud.
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "io/ply_writer.hpp"

namespace room_maker {

using Vec3 = std::array<double, 3>;

struct Box {
    Vec3 lo, hi;
};

// A room x −w/2..w/2, y 0..h, z −d/2..d/2 (+Y up) with furniture standing on
// its floor.
struct Room {
    double w = 4, h = 2.5, d = 3;
    std::vector<Box> furniture;
};

// Two triangles of the quad a, b, c, d.
inline void quad(std::vector<bvh::Triangle>& tris, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    tris.push_back({a, b, c});
    tris.push_back({a, c, d});
}

// The quad of the level rectangle x0..x1, z0..z1 at height y.
inline void level(std::vector<bvh::Triangle>& t, double x0, double x1, double z0, double z1, double y) {
    quad(t, {x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1});
}
// The quad of the wall x0..x1, y0..y1 at depth z.
inline void wall_z(std::vector<bvh::Triangle>& t, double x0, double x1, double y0, double y1, double z) {
    quad(t, {x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z});
}
// The quad of the wall z0..z1, y0..y1 at x.
inline void wall_x(std::vector<bvh::Triangle>& t, double z0, double z1, double y0, double y1, double x) {
    quad(t, {x, y0, z0}, {x, y0, z1}, {x, y1, z1}, {x, y1, z0});
}

// A box's top and four sides.
inline void box(std::vector<bvh::Triangle>& t, const Box& b) {
    level(t, b.lo[0], b.hi[0], b.lo[2], b.hi[2], b.hi[1]);
    wall_z(t, b.lo[0], b.hi[0], b.lo[1], b.hi[1], b.lo[2]);
    wall_z(t, b.lo[0], b.hi[0], b.lo[1], b.hi[1], b.hi[2]);
    wall_x(t, b.lo[2], b.hi[2], b.lo[1], b.hi[1], b.lo[0]);
    wall_x(t, b.lo[2], b.hi[2], b.lo[1], b.hi[1], b.hi[0]);
}

// Every surface of the room: floor, ceiling, four walls and the furniture.
inline std::vector<bvh::Triangle> surfaces(const Room& r) {
    std::vector<bvh::Triangle> t;
    const double x = r.w / 2, z = r.d / 2;
    level(t, -x, x, -z, z, 0);
    level(t, -x, x, -z, z, r.h);
    wall_z(t, -x, x, 0, r.h, -z);
    wall_z(t, -x, x, 0, r.h, z);
    wall_x(t, -z, z, 0, r.h, -x);
    wall_x(t, -z, z, 0, r.h, x);
    for (const auto& b : r.furniture) box(t, b);
    return t;
}

// A box of furniture against the wall at −z (side 0), +z (1), −x (2) or +x
// (3), `along` metres from that wall's middle.
inline Box against(const Room& r, int side, double along, double width, double depth, double height) {
    const double x = r.w / 2, z = r.d / 2;
    switch (side) {
    case 0: return {{along - width / 2, 0, -z}, {along + width / 2, height, -z + depth}};
    case 1: return {{along - width / 2, 0, z - depth}, {along + width / 2, height, z}};
    case 2: return {{-x, 0, along - width / 2}, {-x + depth, height, along + width / 2}};
    default: return {{x - depth, 0, along - width / 2}, {x, height, along + width / 2}};
    }
}

inline double uniform(std::mt19937_64& rng, double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
}

// A room of random size with two to four pieces of furniture along its walls.
inline Room draw_room(std::mt19937_64& rng, double wmin = 4, double wmax = 12, double dmin = 3, double dmax = 9) {
    Room r;
    r.w = uniform(rng, wmin, wmax);
    r.h = uniform(rng, 2.2, 4.5);
    r.d = uniform(rng, dmin, dmax);
    const int n = std::uniform_int_distribution<int>(2, 4)(rng);
    for (int i = 0; i < n; ++i) {
        const int side = std::uniform_int_distribution<int>(0, 3)(rng);
        const double len = side < 2 ? r.w : r.d;
        const double width = uniform(rng, 0.5, 1.5), depth = uniform(rng, 0.4, 0.9);
        const double along = uniform(rng, -len / 2 + width / 2 + 0.2, len / 2 - width / 2 - 0.2);
        r.furniture.push_back(against(r, side, along, width, depth, uniform(rng, 0.4, 2.0)));
    }
    return r;
}

// A pose of the scan: any yaw, offsets up to `reach` metres horizontally and
// a quarter of that vertically.
inline icp::Pose4Dof draw_pose(std::mt19937_64& rng, double reach) {
    return {uniform(rng, -3.141592653589793, 3.141592653589793), uniform(rng, -reach, reach),
            uniform(rng, -reach / 4, reach / 4), uniform(rng, -reach, reach)};
}

// The scan: the triangles moved by `pose`, written as OBJ text.
inline void write_scan(const std::filesystem::path& path, const std::vector<bvh::Triangle>& tris,
                       const icp::Pose4Dof& pose) {
    std::ostringstream o;
    o.precision(9);
    for (const auto& t : tris)
        for (const auto& v : t) {
            const Vec3 p = pose.apply(v);
            o << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
        }
    for (std::size_t i = 0; i < tris.size(); ++i)
        o << "f " << 3 * i + 1 << " " << 3 * i + 2 << " " << 3 * i + 3 << "\n";
    std::ofstream(path) << o.str();
}

// The cloud as the build writes it: +Z-up with its up-axis comment.
inline void write_cloud(const std::filesystem::path& path, const std::vector<Vec3>& points) {
    auto w = ply_writer::PlyWriter::create(path, {"made by a test", "up_axis=z"});
    ASSERT_TRUE(w) << w.error().message();
    for (const auto& p : points) ASSERT_TRUE(w->write_point({p[0], -p[2], p[1]}, {128, 128, 128}));
    ASSERT_TRUE(std::move(*w).finish());
}

// Whether `got` is `truth` within a degree and 15 cm.
inline bool right(const icp::Pose4Dof& got, const icp::Pose4Dof& truth) {
    const double dyaw = std::remainder(got.yaw - truth.yaw, 2 * 3.141592653589793) * 57.29577951308232;
    return std::fabs(dyaw) <= 1.0 && std::hypot(got.tx - truth.tx, got.ty - truth.ty, got.tz - truth.tz) <= 0.15;
}

}  // namespace room_maker
