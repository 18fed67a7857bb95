// The directions a placement leaves free, read from the fit itself: over
// seeded families of clouds at their true placement, those that leave a
// direction free (corridor sections and walks with no end wall in sight,
// strips along a wall, patches of floor and ceiling) must all be found
// free and the free direction named; those that fix the placement (whole
// rooms, views of a corner, corridor sections that hold an end wall) at
// most one in a hundred. The clouds carry depth noise that grows with the
// square of the distance from a camera at the cloud's middle.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "room_maker.hpp"
#include "support/sanitized.hpp"

namespace {
namespace fixing {

using room_maker::Room;
using room_maker::uniform;
using Vec3 = std::array<double, 3>;

enum class Family { CorridorSection, CorridorWalk, WallStrip, FloorCeiling, WholeRoom, Corner, CorridorEnd };

const char* name_of(Family f) {
    switch (f) {
    case Family::CorridorSection: return "corridor section";
    case Family::CorridorWalk: return "corridor walk";
    case Family::WallStrip: return "strip along a wall";
    case Family::FloorCeiling: return "floor and ceiling";
    case Family::WholeRoom: return "whole room";
    case Family::Corner: return "corner view";
    case Family::CorridorEnd: return "corridor end";
    }
    return "?";
}

bool leaves_free(Family f) {
    return f == Family::CorridorSection || f == Family::CorridorWalk || f == Family::WallStrip ||
           f == Family::FloorCeiling;
}

// A corridor along x, `len` long, with a cupboard against one end wall.
Room corridor(std::mt19937_64& rng, double len) {
    Room r;
    r.w = len;
    r.d = uniform(rng, 1.8, 3.5);
    r.h = uniform(rng, 2.2, 3.0);
    r.furniture.push_back(room_maker::against(r, 3, 0, 1.0, 0.5, 1.8));
    return r;
}

struct Made {
    Room room;
    std::vector<Vec3> cloud;
    Vec3 axis{1, 0, 0};  // the direction a corridor or strip leaves free
};

// Noise of a depth camera at `eye`: along the line of sight, growing with
// the square of the distance (1.5 mm at 1 m, 4 cm at 5 m), and a little
// across it.
void add_noise(std::vector<Vec3>& pts, const Vec3& eye, std::mt19937_64& rng) {
    std::normal_distribution<double> unit(0, 1);
    for (auto& p : pts) {
        const Vec3 d{p[0] - eye[0], p[1] - eye[1], p[2] - eye[2]};
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(r > 1e-6)) continue;
        const double axial = 0.0015 * r * r * unit(rng), lateral = 0.002 * r;
        for (int a = 0; a < 3; ++a) p[a] += d[a] / r * axial + lateral * unit(rng) * 0.5;
    }
}

Made make(Family f, std::uint64_t seed) {
    std::mt19937_64 rng(seed * 104729 + static_cast<std::uint64_t>(f));
    Made m;
    std::vector<bvh::Triangle> part;
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(2000, 20000)(rng);
    Vec3 eye{0, 1.4, 0};
    switch (f) {
    case Family::CorridorSection:
    case Family::CorridorWalk: {
        const bool walk = f == Family::CorridorWalk;
        m.room = corridor(rng, walk ? uniform(rng, 16, 30) : uniform(rng, 8, 16));
        const Room& r = m.room;
        const double len = walk ? uniform(rng, 5, 10) : uniform(rng, 2, 5);
        const double x0 = uniform(rng, -r.w / 2 + 1.2, r.w / 2 - 2.0 - len);
        room_maker::level(part, x0, x0 + len, -r.d / 2, r.d / 2, 0);
        room_maker::level(part, x0, x0 + len, -r.d / 2, r.d / 2, r.h);
        room_maker::wall_z(part, x0, x0 + len, 0, r.h, -r.d / 2);
        room_maker::wall_z(part, x0, x0 + len, 0, r.h, r.d / 2);
        eye = {x0 + len / 2, 1.4, 0};
        break;
    }
    case Family::CorridorEnd: {
        m.room = corridor(rng, uniform(rng, 8, 16));
        const Room& r = m.room;
        // The section reaches the end with the cupboard, and a box stands
        // against one side wall within it.
        const double len = uniform(rng, 2.5, 5);
        const double x1 = r.w / 2, x0 = x1 - len;
        m.room.furniture.push_back(room_maker::against(m.room, 0, x0 + 0.8 - 0.0, 0.6, 0.5, 0.9));
        room_maker::level(part, x0, x1, -r.d / 2, r.d / 2, 0);
        room_maker::level(part, x0, x1, -r.d / 2, r.d / 2, r.h);
        room_maker::wall_z(part, x0, x1, 0, r.h, -r.d / 2);
        room_maker::wall_z(part, x0, x1, 0, r.h, r.d / 2);
        room_maker::wall_x(part, -r.d / 2, r.d / 2, 0, r.h, x1);
        for (const auto& b : m.room.furniture) room_maker::box(part, b);
        eye = {x0 + len / 3, 1.4, 0};
        break;
    }
    case Family::WallStrip: {
        m.room = room_maker::draw_room(rng);
        const Room& r = m.room;
        std::erase_if(m.room.furniture, [&](const room_maker::Box& b) { return b.lo[2] <= -r.d / 2 + 1e-9; });
        const double len = uniform(rng, 1.5, std::min(4.0, r.w - 2.5));
        const double x0 = uniform(rng, -r.w / 2 + 1.2, r.w / 2 - 1.2 - len);
        room_maker::wall_z(part, x0, x0 + len, 0, r.h, -r.d / 2);
        room_maker::level(part, x0, x0 + len, -r.d / 2, -r.d / 2 + 0.6, 0);
        eye = {x0 + len / 2, 1.4, -r.d / 2 + 2.0};
        break;
    }
    case Family::FloorCeiling: {
        m.room = room_maker::draw_room(rng);
        const Room& r = m.room;
        const double rx = r.w / 2 - 1.2, rz = r.d / 2 - 1.2;
        const double a = uniform(rng, 1.0, std::min(3.0, 2 * rx)), b = uniform(rng, 1.0, std::min(2.5, 2 * rz));
        const double x0 = uniform(rng, -rx, rx - a), z0 = uniform(rng, -rz, rz - b);
        room_maker::level(part, x0, x0 + a, z0, z0 + b, 0);
        room_maker::level(part, x0, x0 + a, z0, z0 + b, r.h);
        eye = {x0 + a / 2, r.h / 2, z0 + b / 2};
        break;
    }
    case Family::WholeRoom: {
        m.room = room_maker::draw_room(rng);
        part = room_maker::surfaces(m.room);
        break;
    }
    case Family::Corner: {
        m.room = room_maker::draw_room(rng);
        const Room& r = m.room;
        // From near the corner of the walls at −z and −x, some metres of
        // each and the floor between them.
        const double a = uniform(rng, 1.0, std::min(4.0, r.w - 0.5)), b = uniform(rng, 1.0, std::min(4.0, r.d - 0.5));
        const double x0 = -r.w / 2, z0 = -r.d / 2;
        room_maker::wall_z(part, x0, x0 + a, 0, r.h, z0);
        room_maker::wall_x(part, z0, z0 + b, 0, r.h, x0);
        room_maker::level(part, x0, x0 + a, z0, z0 + b, 0);
        eye = {x0 + a, 1.4, z0 + b};
        break;
    }
    }
    m.cloud = bvh::sample_surface(part, n, seed);
    add_noise(m.cloud, eye, rng);
    return m;
}

struct Tally {
    int runs = 0, free = 0, named = 0;
};

TEST(AlignFixing, FreeDirectionsAreFoundOnTheFamiliesThatLeaveThem) {
    const int per_family = test_support::kSanitized ? 4 : 40;
    workers::Pool pool;
    for (Family f : {Family::CorridorSection, Family::CorridorWalk, Family::WallStrip, Family::FloorCeiling,
                     Family::WholeRoom, Family::Corner, Family::CorridorEnd}) {
        Tally t;
        double least_fixed = 1, most_free = 0;
        for (int s = 1; s <= per_family; ++s) {
            const Made m = make(f, static_cast<std::uint64_t>(s));
            std::mt19937_64 rng(static_cast<std::uint64_t>(s));
            const icp::Pose4Dof truth = room_maker::draw_pose(rng, 2.0);
            // The scan is the room placed by `truth`, as align's samples.
            std::vector<bvh::Triangle> tris = room_maker::surfaces(m.room);
            for (auto& tri : tris)
                for (auto& v : tri) v = truth.apply(v);
            const auto samples = bvh::sample_surface_oriented(tris, 60000, align::kSeed);
            const icp::NearestIndex index(samples);
            const align::Fixing fx = align::fixing(m.cloud, index, samples, truth, pool);
            ++t.runs;
            const bool free = !fx.free.empty();
            t.free += free;
            if (free) most_free = std::max(most_free, fx.least);
            else least_fixed = std::min(least_fixed, fx.least);
            const std::string text = align::free_directions_text(fx);
            if (f == Family::FloorCeiling) {
                t.named += text == "in any horizontal direction or in yaw (turned about the vertical)";
            } else if (leaves_free(f)) {
                // One horizontal slide, along the corridor's or strip's axis
                // as the scan has it.
                const Vec3 axis = {std::cos(truth.yaw), 0, -std::sin(truth.yaw)};
                bool ok = fx.free.size() == 1 && !fx.free[0].yaw &&
                          std::fabs(fx.free[0].direction[0] * axis[0] + fx.free[0].direction[2] * axis[2]) > 0.99;
                ok = ok && fx.free[0].along_walls && text.find("along the walls it saw") != std::string::npos;
                t.named += ok;
                EXPECT_TRUE(ok) << name_of(f) << " seed " << s << ": " << text;
            }
        }
        std::printf("%-20s %3d runs, %3d free (%.0f%%); least share when fixed %.4f, most when free %.4f\n",
                    name_of(f), t.runs, t.free, 100.0 * t.free / t.runs, least_fixed, most_free);
        if (leaves_free(f)) {
            EXPECT_EQ(t.free, t.runs) << name_of(f);
            EXPECT_EQ(t.named, t.runs) << name_of(f);
        } else {
            EXPECT_LE(t.free * 100, t.runs) << name_of(f);
        }
    }
}

}  // namespace fixing
}  // namespace
