// Clouds that fix no placement: a patch of floor and ceiling, a section of a
// corridor without its end walls, a strip along one wall, one side of a
// hall, one spot, a room flattened onto one wall's plane. Many placements
// explain such a cloud alike, so align cannot know the right one: over a
// seeded family of rooms of many sizes and poses it must come out right or
// say that it may be wrong. And whatever it chose, no placement it refined
// and printed that stands apart from the chosen one may explain more of the
// cloud than the rival it reports.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "room_maker.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace {
namespace ambiguous {

namespace fs = std::filesystem;
using room_maker::Room;
using room_maker::uniform;
using Vec3 = std::array<double, 3>;

enum class Kind { FloorCeilingPatch, CorridorSection, WallStrip, HallSide, OneSpot, FlatWall };

const char* name_of(Kind k) {
    switch (k) {
    case Kind::FloorCeilingPatch: return "FloorCeilingPatch";
    case Kind::CorridorSection: return "CorridorSection";
    case Kind::WallStrip: return "WallStrip";
    case Kind::HallSide: return "HallSide";
    case Kind::OneSpot: return "OneSpot";
    case Kind::FlatWall: return "FlatWall";
    }
    return "?";
}

// Furniture along the walls but the one at −z.
void clear_near_wall(Room& r) {
    std::erase_if(r.furniture, [&](const room_maker::Box& b) { return b.lo[2] <= -r.d / 2 + 1e-9; });
}

struct Made {
    Room room;
    std::vector<Vec3> cloud;
};

// The room and the cloud of kind `k` drawn from `seed`.
Made make(Kind k, std::uint64_t seed) {
    std::mt19937_64 rng(seed * 7919 + static_cast<std::uint64_t>(k));
    Made m;
    std::vector<bvh::Triangle> part;
    constexpr std::uint64_t kPoints = 20000;
    switch (k) {
    case Kind::FloorCeilingPatch: {
        m.room = room_maker::draw_room(rng);
        const double rx = m.room.w / 2 - 1.2, rz = m.room.d / 2 - 1.2;
        const double a = uniform(rng, 1.0, std::min(3.0, 2 * rx)), b = uniform(rng, 1.0, std::min(2.5, 2 * rz));
        const double x0 = uniform(rng, -rx, rx - a), z0 = uniform(rng, -rz, rz - b);
        room_maker::level(part, x0, x0 + a, z0, z0 + b, 0);
        room_maker::level(part, x0, x0 + a, z0, z0 + b, m.room.h);
        break;
    }
    case Kind::CorridorSection: {
        Room& r = m.room;
        r.w = uniform(rng, 8, 16);
        r.d = uniform(rng, 2, 4);
        r.h = uniform(rng, 2.2, 3.0);
        // A cupboard at one end, out of the section's sight.
        r.furniture.push_back(room_maker::against(r, 3, 0, 1.0, 0.6, 1.8));
        const double len = uniform(rng, 2, 4);
        const double x0 = uniform(rng, -r.w / 2 + 1.5, r.w / 2 - 2.5 - len);
        room_maker::level(part, x0, x0 + len, -r.d / 2, r.d / 2, 0);
        room_maker::level(part, x0, x0 + len, -r.d / 2, r.d / 2, r.h);
        room_maker::wall_z(part, x0, x0 + len, 0, r.h, -r.d / 2);
        room_maker::wall_z(part, x0, x0 + len, 0, r.h, r.d / 2);
        break;
    }
    case Kind::WallStrip: {
        m.room = room_maker::draw_room(rng);
        clear_near_wall(m.room);
        const Room& r = m.room;
        const double len = uniform(rng, 1.5, std::min(4.0, r.w - 2.5));
        const double x0 = uniform(rng, -r.w / 2 + 1.2, r.w / 2 - 1.2 - len);
        room_maker::wall_z(part, x0, x0 + len, 0, r.h, -r.d / 2);
        room_maker::level(part, x0, x0 + len, -r.d / 2, -r.d / 2 + 0.6, 0);
        break;
    }
    case Kind::HallSide: {
        m.room = room_maker::draw_room(rng, 14, 20, 8, 12);
        clear_near_wall(m.room);
        const Room& r = m.room;
        const double x0 = -0.3 * r.w, x1 = 0.3 * r.w, z0 = -r.d / 2, z1 = z0 + 3;
        room_maker::wall_z(part, x0, x1, 0, r.h, z0);
        room_maker::level(part, x0, x1, z0, z1, 0);
        room_maker::level(part, x0, x1, z0, z1, r.h);
        break;
    }
    case Kind::OneSpot: {
        m.room = room_maker::draw_room(rng);
        const Vec3 spot{uniform(rng, -0.5, 0.5), 0, uniform(rng, -0.5, 0.5)};
        m.cloud.assign(60000, spot);
        return m;
    }
    case Kind::FlatWall: {
        m.room = room_maker::draw_room(rng);
        m.cloud = bvh::sample_surface(room_maker::surfaces(m.room), kPoints, seed);
        for (auto& p : m.cloud) p[2] = -m.room.d / 2;
        return m;
    }
    }
    m.cloud = bvh::sample_surface(part, kPoints, seed);
    return m;
}

// A refined placement as the report prints it.
struct Printed {
    double yaw_deg, tx, tz, explains;
};

std::vector<Printed> printed_refinements(const std::string& report) {
    static const std::regex line(
        R"(\n +\d+: yaw +([-+][0-9.]+) deg  t \[ *([-+][0-9.]+) +[-+][0-9.]+ +([-+][0-9.]+)\]  rms .* explains ([0-9.]+)%)");
    std::vector<Printed> out;
    for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
    return out;
}

struct AmbiguousCase {
    Kind kind;
    std::uint64_t seed;
};

void PrintTo(const AmbiguousCase& c, std::ostream* os) { *os << name_of(c.kind) << "_" << c.seed; }

class AmbiguousClouds : public ::testing::TestWithParam<AmbiguousCase> {};

TEST_P(AmbiguousClouds, AreRightOrWarned) {
    const AmbiguousCase& c = GetParam();
    test_support::TempDir tmp(std::string("twk_align_ambiguous_") + name_of(c.kind) + std::to_string(c.seed));
    const Made m = make(c.kind, c.seed);
    std::mt19937_64 rng(c.seed);
    const icp::Pose4Dof truth = room_maker::draw_pose(rng, 2.0);
    room_maker::write_scan(tmp.path() / "scan.obj", room_maker::surfaces(m.room), truth);
    room_maker::write_cloud(tmp.path() / "cloud.ply", m.cloud);

    align::Config cfg;  // otherwise the command's defaults, but for fewer scan samples
    cfg.scan_samples = 60000;
    cfg.scan = tmp.path() / "scan.obj";
    cfg.cloud = tmp.path() / "cloud.ply";
    std::ostringstream out, err;
    const auto r = align::run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string report = out.str() + err.str();
    EXPECT_TRUE(room_maker::right(r->transform, truth) || r->warned)
        << "room " << m.room.w << " x " << m.room.h << " x " << m.room.d << "\n" << report;

    // The cloud is small enough that every share is taken over all of it:
    // a printed refinement clearly apart from the chosen placement explains
    // no more than the rival.
    ASSERT_TRUE(r->rival) << report;
    const double chosen_yaw = align::yaw_degrees(r->transform.yaw);
    for (const Printed& p : printed_refinements(out.str())) {
        const double dyaw = std::fabs(std::remainder(p.yaw_deg - chosen_yaw, 360.0));
        const double moved = std::hypot(p.tx - r->transform.tx, p.tz - r->transform.tz);
        if (dyaw < 10.5 && moved < 0.55) continue;
        EXPECT_LE(p.explains, r->rival->explained * 100.0 + 0.05) << report;
    }
}

std::vector<AmbiguousCase> cases() {
    // Each kind over seeds of its own; a sanitized build runs one of each.
    const std::uint64_t seeds = test_support::kSanitized ? 1 : 6;
    std::vector<AmbiguousCase> out;
    for (Kind k : {Kind::FloorCeilingPatch, Kind::CorridorSection, Kind::WallStrip, Kind::HallSide, Kind::OneSpot,
                   Kind::FlatWall})
        for (std::uint64_t s = 1; s <= seeds; ++s) out.push_back({k, s});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Family, AmbiguousClouds, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<AmbiguousCase>& i) {
                             return std::string(name_of(i.param.kind)) + "_" + std::to_string(i.param.seed);
                         });

}  // namespace ambiguous
}  // namespace
