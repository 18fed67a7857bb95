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
    int runs = 0, free = 0, named = 0, held = 0;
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
            const auto areas = align::surface_areas(samples);
            const align::Fixing fx = align::fixing(m.cloud, index, samples, truth, pool, &areas);
            ++t.runs;
            // A direction left free is warned as free, not as held by the
            // furniture; the walls that fix a placement are the room's own.
            t.held += !fx.held_by_contents.empty();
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
            EXPECT_EQ(t.held, 0) << name_of(f);
        } else {
            EXPECT_LE(t.free * 100, t.runs) << name_of(f);
            EXPECT_LE(t.held * 100, t.runs) << name_of(f);
        }
    }
}

// The scan's own surfaces by size: the floor, the ceiling and the walls of
// a room are each one surface of their own area, a cabinet's faces each a
// small one of theirs, though the cabinet stands on the floor against a
// wall; the room turned and moved as a scan is.
TEST(AlignFixing, TheScansSurfacesAreMeasuredOneByOne) {
    Room r;
    r.w = 7;
    r.d = 4;
    r.h = 2.5;
    r.furniture.push_back(room_maker::against(r, 0, 1.0, 1.2, 0.6, 1.8));  // a cabinet against the wall at −z
    const icp::Pose4Dof at{0.7, 1.5, -0.3, -2.0};
    std::vector<bvh::Triangle> tris = room_maker::surfaces(r);
    for (auto& t : tris)
        for (auto& v : t) v = at.apply(v);
    const auto samples = bvh::sample_surface_oriented(tris, 150000, align::kSeed);
    const auto areas = align::surface_areas(samples);
    ASSERT_EQ(areas.size(), samples.size());
    // Where a probe in the room's frame lies, and the area of its surface.
    const struct {
        const char* what;
        Vec3 at;
        double area;
    } probes[] = {
        {"the floor", {-2.0, 0, 1.0}, 7 * 4 - 1.2 * 0.6},  // the cabinet's foot is not floor seen from above
        {"the ceiling", {-2.0, 2.5, 1.0}, 7 * 4},
        {"the wall at +z", {-1.0, 1.2, 2.0}, 7 * 2.5},
        {"the wall at +x", {3.5, 1.2, 0.5}, 4 * 2.5},
        {"the cabinet's front", {1.0, 1.0, -2.0 + 0.6}, 1.2 * 1.8},
        {"the cabinet's side", {1.6, 1.0, -1.7}, 0.6 * 1.8},
        {"the cabinet's top", {1.0, 1.8, -1.7}, 1.2 * 0.6},
    };
    const icp::NearestIndex index(samples);
    for (const auto& p : probes) {
        const auto hit = index.nearest(at.apply(p.at), 0.05, 0.05);
        ASSERT_TRUE(hit) << p.what;
        EXPECT_NEAR(areas[hit->first], p.area, 0.25 * p.area + 0.3) << p.what;
        EXPECT_EQ(areas[hit->first] >= align::kMinRoomSurface, p.area >= align::kMinRoomSurface) << p.what;
    }
}

// Furniture moved along a room since the scan: a cloud that saw one of the
// room's end walls, placed where its furniture meets the scan's, leaves
// that wall as far off as the furniture moved, and only the furniture holds
// it there. The direction is named, with the slide that brings the wall
// back. The same cloud placed right, and a cloud of the room's middle that
// saw no end wall at all (a room longer than the camera reaches, its
// furniture all there is to go by), name none.
TEST(AlignFixing, APlacementHeldOffTheRoomsWallsByItsFurnitureIsNamed) {
    const int runs = test_support::kSanitized ? 2 : 8;
    workers::Pool pool;
    for (int s = 1; s <= runs; ++s) {
        std::mt19937_64 rng(static_cast<std::uint64_t>(s) * 7121);
        Room r;
        r.w = uniform(rng, 9, 14);
        r.d = uniform(rng, 3, 5);
        r.h = uniform(rng, 2.3, 3.2);
        // A section reaching the end wall at +x, and one in the middle.
        const double len = uniform(rng, 4, 6), x0 = r.w / 2 - len;
        const double mid0 = uniform(rng, -r.w / 2 + 1.5, r.w / 2 - 1.5 - len);
        for (int i = 0; i < 3; ++i)
            r.furniture.push_back(room_maker::against(r, i % 2, uniform(rng, x0 + 0.8, r.w / 2 - 1.0),
                                                      uniform(rng, 0.5, 1.2), uniform(rng, 0.4, 0.8),
                                                      uniform(rng, 0.8, 2.0)));
        Room mid_room = r;
        mid_room.furniture.clear();
        for (int i = 0; i < 3; ++i)
            mid_room.furniture.push_back(room_maker::against(r, i % 2, uniform(rng, mid0 + 0.8, mid0 + len - 0.8),
                                                             uniform(rng, 0.5, 1.2), uniform(rng, 0.4, 0.8),
                                                             uniform(rng, 0.8, 2.0)));
        const auto seen = [&](const Room& room, double a, double b, bool end_wall) {
            std::vector<bvh::Triangle> part;
            room_maker::level(part, a, b, -room.d / 2, room.d / 2, 0);
            room_maker::level(part, a, b, -room.d / 2, room.d / 2, room.h);
            room_maker::wall_z(part, a, b, 0, room.h, -room.d / 2);
            room_maker::wall_z(part, a, b, 0, room.h, room.d / 2);
            if (end_wall) room_maker::wall_x(part, -room.d / 2, room.d / 2, 0, room.h, b);
            for (const auto& f : room.furniture) room_maker::box(part, f);
            std::vector<Vec3> pts = bvh::sample_surface(part, 20000, static_cast<std::uint64_t>(s));
            add_noise(pts, {(a + b) / 2, 1.4, 0}, rng);
            return pts;
        };
        const std::vector<Vec3> end_view = seen(r, x0, r.w / 2, true), middle = seen(mid_room, mid0, mid0 + len, false);

        const icp::Pose4Dof truth = room_maker::draw_pose(rng, 2.0);
        const auto scan_of = [&](const Room& room) {
            std::vector<bvh::Triangle> tris = room_maker::surfaces(room);
            for (auto& tri : tris)
                for (auto& v : tri) v = truth.apply(v);
            return bvh::sample_surface_oriented(tris, 60000, align::kSeed);
        };
        // The scan with its furniture 25 cm along the room from where the
        // capture found it, and the placement that puts the cloud's on it.
        const double moved = -0.25;
        Room shifted = r;
        for (auto& f : shifted.furniture) f.lo[0] += moved, f.hi[0] += moved;
        const Vec3 along = truth.apply({moved, 0, 0});
        const icp::Pose4Dof slid{truth.yaw, along[0], along[1], along[2]};
        const Vec3 axis = {std::cos(truth.yaw), 0, -std::sin(truth.yaw)};
        {
            const auto samples = scan_of(shifted);
            const icp::NearestIndex index(samples);
            const auto areas = align::surface_areas(samples);
            const align::Fixing held = align::fixing(end_view, index, samples, slid, pool, &areas);
            EXPECT_TRUE(held.free.empty()) << "seed " << s << ": " << align::free_directions_text(held);
            ASSERT_EQ(held.held_by_contents.size(), 1u) << "seed " << s << ": room " << held.room_least;
            const auto& d = held.held_by_contents[0];
            EXPECT_GT(std::fabs(d.direction[0] * axis[0] + d.direction[2] * axis[2]), 0.99) << "seed " << s;
            // Back along the room, the way the furniture came.
            EXPECT_NEAR(held.room_slide * (d.direction[0] * axis[0] + d.direction[2] * axis[2]), -moved, 0.051)
                << "seed " << s;
            EXPECT_NE(align::held_directions_text(held).find("along the horizontal direction"), std::string::npos);
            // Without the scan's surfaces measured nothing is said of them.
            EXPECT_TRUE(align::fixing(end_view, index, samples, slid, pool).held_by_contents.empty());
        }
        const auto samples = scan_of(r);
        const icp::NearestIndex index(samples);
        const auto areas = align::surface_areas(samples);
        const align::Fixing right = align::fixing(end_view, index, samples, truth, pool, &areas);
        EXPECT_TRUE(right.free.empty() && right.held_by_contents.empty()) << "seed " << s;
        const auto mid_samples = scan_of(mid_room);
        const icp::NearestIndex mid_index(mid_samples);
        const auto mid_areas = align::surface_areas(mid_samples);
        const align::Fixing far = align::fixing(middle, mid_index, mid_samples, truth, pool, &mid_areas);
        EXPECT_TRUE(far.free.empty()) << "seed " << s << ": " << align::free_directions_text(far);
        EXPECT_TRUE(far.held_by_contents.empty()) << "seed " << s << ": " << align::held_directions_text(far);
    }
}

}  // namespace fixing
}  // namespace
