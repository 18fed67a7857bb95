// Surfaces of the cloud standing where the scan's room is open. The cloud of
// another room whose floor, ceiling and furniture line up with the scan's (a
// larger or smaller room, or a like room with its furniture mirrored) fits
// but for its walls or furniture, which stand in the open middle of the
// scan's room: align must say so. A right fit whose cloud kept a thing that
// moved (a person, a box) must not be warned.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "room_maker.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace {
namespace open_surfaces {

using room_maker::Box;
using room_maker::Room;
using room_maker::uniform;
using Vec3 = std::array<double, 3>;

enum class Kind { LargerScan, SmallerScan, MirroredFurniture, MoverKept, MoverWalked };

const char* name_of(Kind k) {
    switch (k) {
    case Kind::LargerScan: return "LargerScan";
    case Kind::SmallerScan: return "SmallerScan";
    case Kind::MirroredFurniture: return "MirroredFurniture";
    case Kind::MoverKept: return "MoverKept";
    case Kind::MoverWalked: return "MoverWalked";
    }
    return "?";
}

bool is_other_room(Kind k) { return k == Kind::LargerScan || k == Kind::SmallerScan || k == Kind::MirroredFurniture; }

// A room with furniture standing free of its walls, so that the same
// furniture fits a room a little larger or smaller.
Room free_standing_room(std::mt19937_64& rng) {
    Room r;
    r.w = uniform(rng, 7, 11);
    r.h = uniform(rng, 2.4, 3.5);
    r.d = uniform(rng, 6, 9);
    const int n = std::uniform_int_distribution<int>(2, 3)(rng);
    for (int i = 0; i < n; ++i) {
        const double w = uniform(rng, 0.6, 1.4), d = uniform(rng, 0.5, 0.9), h = uniform(rng, 0.5, 1.9);
        // Quadrant i of the room, away from the walls and the middle.
        const double sx = (i % 2) ? 1 : -1, sz = (i / 2) ? 1 : -1;
        const double cx = sx * uniform(rng, 0.8, r.w / 2 - 2.4), cz = sz * uniform(rng, 0.6, r.d / 2 - 2.2);
        r.furniture.push_back({{cx - w / 2, 0, cz - d / 2}, {cx + w / 2, h, cz + d / 2}});
    }
    return r;
}

// The box a person standing at (x, z) fills.
Box person(double x, double z) { return {{x - 0.2, 0, z - 0.15}, {x + 0.2, 1.6, z + 0.15}}; }

struct Made {
    Room scan_room;
    std::vector<bvh::Triangle> cloud_surfaces;
};

Made make(Kind k, std::uint64_t seed) {
    std::mt19937_64 rng(seed * 104729 + static_cast<std::uint64_t>(k));
    Made m;
    Room cloud_room = free_standing_room(rng);
    m.scan_room = cloud_room;
    switch (k) {
    case Kind::LargerScan:
    case Kind::SmallerScan: {
        // The scan's walls 0.6 to 1.5 m farther out, or 0.6 to 1 m farther
        // in, on every side.
        const double s = k == Kind::LargerScan ? 1 : -1, most = k == Kind::LargerScan ? 1.5 : 1.0;
        m.scan_room.w += s * 2 * uniform(rng, 0.6, most);
        m.scan_room.d += s * 2 * uniform(rng, 0.6, most);
        break;
    }
    case Kind::MirroredFurniture:
        for (auto& b : cloud_room.furniture) b = {{-b.hi[0], b.lo[1], b.lo[2]}, {-b.lo[0], b.hi[1], b.hi[2]}};
        break;
    case Kind::MoverKept:
        cloud_room.furniture.push_back(person(uniform(rng, -1, 1), uniform(rng, -0.5, 0.5)));
        break;
    case Kind::MoverWalked: {
        // A person seen standing at two places a metre or two apart.
        const double x = uniform(rng, -1, 0), z = uniform(rng, -0.5, 0), a = uniform(rng, 0, 6.283185307179586);
        const double len = uniform(rng, 1, 2);
        for (int i = 0; i < 2; ++i)
            cloud_room.furniture.push_back(person(x + std::cos(a) * len * i, z + std::sin(a) * len * i));
        break;
    }
    }
    m.cloud_surfaces = room_maker::surfaces(cloud_room);
    return m;
}

struct OpenCase {
    Kind kind;
    std::uint64_t seed;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << name_of(c.kind) << "_" << c.seed; }

class OpenSurfaces : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenSurfaces, AnotherRoomIsWarnedAMoverIsNot) {
    const OpenCase& c = GetParam();
    test_support::TempDir tmp(std::string("twk_align_open_") + name_of(c.kind) + std::to_string(c.seed));
    const Made m = make(c.kind, c.seed);
    std::mt19937_64 rng(c.seed);
    const icp::Pose4Dof truth = room_maker::draw_pose(rng, 2.0);
    room_maker::write_scan(tmp.path() / "scan.obj", room_maker::surfaces(m.scan_room), truth);
    room_maker::write_cloud(tmp.path() / "cloud.ply", bvh::sample_surface(m.cloud_surfaces, 80000, c.seed));

    align::Config cfg;
    cfg.scan_samples = 100000;
    cfg.scan = tmp.path() / "scan.obj";
    cfg.cloud = tmp.path() / "cloud.ply";
    std::ostringstream out, err;
    const auto r = align::run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string report = out.str() + err.str();
    if (is_other_room(c.kind)) {
        EXPECT_TRUE(r->warned) << report;
        // The walls of a smaller room stand inside the scan's, whole.
        if (c.kind == Kind::LargerScan) {
            EXPECT_NE(err.str().find("a whole surface of the cloud where the scan's room is open"), std::string::npos)
                << report;
        }
    } else {
        EXPECT_TRUE(room_maker::right(r->transform, truth)) << report;
        EXPECT_FALSE(r->warned) << report;
    }
}

std::vector<OpenCase> cases() {
    const std::uint64_t seeds = test_support::kSanitized ? 1 : 5;
    std::vector<OpenCase> out;
    for (Kind k : {Kind::LargerScan, Kind::SmallerScan, Kind::MirroredFurniture, Kind::MoverKept, Kind::MoverWalked})
        for (std::uint64_t s = 1; s <= seeds; ++s) out.push_back({k, s});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Family, OpenSurfaces, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<OpenCase>& i) {
                             return std::string(name_of(i.param.kind)) + "_" + std::to_string(i.param.seed);
                         });

// The measure itself, on a scan of a bare room 10 x 3 x 8 m and clouds
// placed as they are.
struct MeasureCase {
    const char* name;
    std::vector<bvh::Triangle> (*surfaces)();
    std::uint64_t points;
    bool scatter;  // points strewn through the room's air instead
    double least, most;  // the largest surface, m²
};

std::vector<bvh::Triangle> wall_inside() {
    // A wall 1 m inside the scan's, 6 m long: 2.5 m of its height lies
    // more than 25 cm from the scan's floor and ceiling.
    std::vector<bvh::Triangle> t;
    room_maker::wall_x(t, -3, 3, 0, 3, 4);
    return t;
}
std::vector<bvh::Triangle> wall_outside() {
    std::vector<bvh::Triangle> t;
    room_maker::wall_x(t, -3, 3, 0, 3, 6);
    return t;
}
std::vector<bvh::Triangle> one_person() {
    std::vector<bvh::Triangle> t;
    room_maker::box(t, person(0, 0));
    return t;
}
std::vector<bvh::Triangle> nothing() { return {}; }

const MeasureCase kMeasures[] = {
    {"WallInside", wall_inside, 20000, false, 13.0, 17.0},
    {"WallOutsideTheScan", wall_outside, 20000, false, 0.0, 0.0},
    {"OnePerson", one_person, 3000, false, 0.5, 2.5},
    {"StrayDepth", nothing, 3000, true, 0.0, 0.0},
};

class OpenSurfacesMeasure : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(OpenSurfacesMeasure, LargestSurfaceWhereTheScansRoomIsOpen) {
    const MeasureCase& c = GetParam();
    Room bare;
    bare.w = 10;
    bare.h = 3;
    bare.d = 8;
    const auto samples = bvh::sample_surface_oriented(room_maker::surfaces(bare), 100000, 5);
    std::vector<Vec3> targets;
    for (const auto& s : samples) targets.push_back(s.point);
    const icp::NearestIndex index(samples);
    std::vector<Vec3> cloud;
    if (c.scatter) {
        std::mt19937_64 rng(9);
        for (std::uint64_t i = 0; i < c.points; ++i)
            cloud.push_back({uniform(rng, -4.5, 4.5), uniform(rng, 0.5, 2.5), uniform(rng, -3.5, 3.5)});
    } else {
        cloud = bvh::sample_surface(c.surfaces(), c.points, 3);
    }
    workers::Pool pool;
    const auto open = align::open_surfaces(cloud, index, scan_extent::of(targets), icp::Pose4Dof{}, pool);
    EXPECT_GE(open.largest, c.least);
    EXPECT_LE(open.largest, c.most);
    EXPECT_GE(open.total, open.largest);
    EXPECT_EQ(align::stands_in_the_open(open.largest), c.least >= align::kMaxOpenArea);
}

INSTANTIATE_TEST_SUITE_P(Table, OpenSurfacesMeasure, ::testing::ValuesIn(kMeasures),
                         [](const ::testing::TestParamInfo<MeasureCase>& i) { return std::string(i.param.name); });

// The scan's furniture standing where the cloud saw bare floor, on a scan
// of a room 10 x 3 x 8 m with one box 1.2 x 0.9 x 0.8 m, and clouds of it
// placed as they are.
struct UnmetCase {
    const char* name;
    bool scan_box;
    std::vector<bvh::Triangle> (*cloud)();
    double least, most;  // m²
};

void PrintTo(const UnmetCase& c, std::ostream* os) { *os << c.name; }

Box the_box(double shift) { return {{1.4 + shift, 0, 0.6}, {2.6 + shift, 0.9, 1.4}}; }
Room bare_room() {
    Room r;
    r.w = 10;
    r.h = 3;
    r.d = 8;
    return r;
}
Room room_with_box(double shift) {
    Room r = bare_room();
    r.furniture.push_back(the_box(shift));
    return r;
}
std::vector<bvh::Triangle> box_in_place() { return room_maker::surfaces(room_with_box(0)); }
std::vector<bvh::Triangle> box_moved() { return room_maker::surfaces(room_with_box(0.2)); }
std::vector<bvh::Triangle> box_elsewhere() { return room_maker::surfaces(room_with_box(-4)); }
std::vector<bvh::Triangle> bare() { return room_maker::surfaces(bare_room()); }
std::vector<bvh::Triangle> floor_seen_on_one_half() {
    // Walls and ceiling whole, the floor only where x < 0: the capture never
    // saw the floor under the box.
    std::vector<bvh::Triangle> t;
    room_maker::level(t, -5, 0, -4, 4, 0);
    room_maker::level(t, -5, 5, -4, 4, 3);
    room_maker::wall_z(t, -5, 5, 0, 3, -4);
    room_maker::wall_z(t, -5, 5, 0, 3, 4);
    room_maker::wall_x(t, -4, 4, 0, 3, -5);
    room_maker::wall_x(t, -4, 4, 0, 3, 5);
    return t;
}
std::vector<bvh::Triangle> no_ceiling() {
    // The capture never looked up: the scan's ceiling stands unmet over the
    // floor it saw, but the ceiling is the room's own, not its furniture.
    std::vector<bvh::Triangle> t;
    room_maker::level(t, -5, 5, -4, 4, 0);
    room_maker::wall_z(t, -5, 5, 0, 1.5, -4);
    room_maker::wall_z(t, -5, 5, 0, 1.5, 4);
    room_maker::wall_x(t, -4, 4, 0, 1.5, -5);
    room_maker::wall_x(t, -4, 4, 0, 1.5, 5);
    room_maker::box(t, the_box(0));
    return t;
}

const UnmetCase kUnmet[] = {
    {"FurnitureInPlace", true, box_in_place, 0.0, 0.0},
    {"FurnitureMovedTwentyCm", true, box_moved, 0.0, 0.5},
    {"FurnitureElsewhere", true, box_elsewhere, 2.5, 5.0},
    {"FurnitureGone", true, bare, 2.5, 5.0},
    {"FloorNeverSeenThere", true, floor_seen_on_one_half, 0.0, 0.0},
    {"CeilingNeverSeen", true, no_ceiling, 0.0, 0.0},
    {"NoFurnitureInTheScan", false, box_elsewhere, 0.0, 0.0},
};

class UnmetContents : public ::testing::TestWithParam<UnmetCase> {};

TEST_P(UnmetContents, ScansFurnitureWhereTheCloudSawBareFloor) {
    const UnmetCase& c = GetParam();
    const Room scan_room = c.scan_box ? room_with_box(0) : bare_room();
    const auto samples = bvh::sample_surface_oriented(room_maker::surfaces(scan_room), 100000, 5);
    std::vector<Vec3> targets;
    for (const auto& s : samples) targets.push_back(s.point);
    const std::vector<double> areas = align::surface_areas(samples);
    const std::vector<Vec3> cloud = bvh::sample_surface(c.cloud(), 60000, 3);
    const double unmet = align::unmet_contents(cloud, samples, areas, scan_extent::of(targets), icp::Pose4Dof{});
    EXPECT_GE(unmet, c.least);
    EXPECT_LE(unmet, c.most);
}

INSTANTIATE_TEST_SUITE_P(Table, UnmetContents, ::testing::ValuesIn(kUnmet),
                         [](const ::testing::TestParamInfo<UnmetCase>& i) { return std::string(i.param.name); });

// The whole judgement on that room with a cupboard against a wall as well,
// which no half turn lays on itself. A cloud of the room furnished the
// other way round (its box mirrored across the room's middle) is placed
// right by the walls and the cupboard, while its half turn trails by the
// cupboard's share: no rival comes close, and only the scan's box standing
// where the cloud saw bare floor tells that the room is furnished
// otherwise. A box moved 20 cm since the scan is no such sign.
struct FurnishedCase {
    const char* name;
    double shift;  // of the cloud's box along x
    bool warned;
};

void PrintTo(const FurnishedCase& c, std::ostream* os) { *os << c.name; }

const FurnishedCase kFurnished[] = {
    {"BoxMirrored", -4.0, true},
    {"BoxMovedTwentyCm", 0.2, false},
};

Room with_cupboard(Room r) {
    r.furniture.push_back(room_maker::against(r, 0, -3.0, 1.5, 0.5, 2.0));
    return r;
}

class FurnishedOtherwise : public ::testing::TestWithParam<FurnishedCase> {};

TEST_P(FurnishedOtherwise, OnlyTheScansFurnitureUnmetWarns) {
    const FurnishedCase& c = GetParam();
    test_support::TempDir tmp(std::string("twk_align_furnished_") + c.name);
    std::mt19937_64 rng(11);
    const icp::Pose4Dof truth = room_maker::draw_pose(rng, 2.0);
    room_maker::write_scan(tmp.path() / "scan.obj", room_maker::surfaces(with_cupboard(room_with_box(0))), truth);
    room_maker::write_cloud(tmp.path() / "cloud.ply",
                            bvh::sample_surface(room_maker::surfaces(with_cupboard(room_with_box(c.shift))), 60000, 7));

    align::Config cfg;
    cfg.scan_samples = 100000;
    cfg.scan = tmp.path() / "scan.obj";
    cfg.cloud = tmp.path() / "cloud.ply";
    std::ostringstream out, err;
    const auto r = align::run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string report = out.str() + err.str();
    EXPECT_TRUE(room_maker::right(r->transform, truth)) << report;
    EXPECT_EQ(r->warned, c.warned) << report;
    EXPECT_EQ(r->unmet_contents >= align::kMaxUnmetContents, c.warned) << r->unmet_contents;
    EXPECT_EQ(err.str().find("leaves the scan's furniture where the cloud saw bare floor") != std::string::npos,
              c.warned)
        << report;
    // Not the rival's doing: the half turn leaves the cupboard in the open.
    EXPECT_EQ(err.str().find("another placement explains nearly as much"), std::string::npos) << report;
}

// Under the sanitizers the mirrored room alone: the moved box runs the same
// code, and the movers above keep a right placement unwarned there.
std::vector<FurnishedCase> furnished_cases() {
    const std::vector<FurnishedCase> all(std::begin(kFurnished), std::end(kFurnished));
    return test_support::kSanitized ? std::vector<FurnishedCase>{all.front()} : all;
}

INSTANTIATE_TEST_SUITE_P(Table, FurnishedOtherwise, ::testing::ValuesIn(furnished_cases()),
                         [](const ::testing::TestParamInfo<FurnishedCase>& i) { return std::string(i.param.name); });

}  // namespace open_surfaces
}  // namespace
