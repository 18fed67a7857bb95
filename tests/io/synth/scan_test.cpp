// The scan made apart from the capture: the same surfaces tessellated
// another way, rounded at the edges, rough, with furniture moved or gone,
// all from the seed; and the generator's OBJ of it read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "io/obj_reader.hpp"
#include "tools/twk_synth/scan.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

namespace fs = std::filesystem;
using synth::Vec3;

double area(const Vec3& a, const Vec3& b, const Vec3& c) { return 0.5 * synth::norm(synth::cross(synth::sub(b, a), synth::sub(c, a))); }

double box_area(const synth::Box& b) {
    const Vec3 s = synth::sub(b.max, b.min);
    return 2 * (s[0] * s[1] + s[1] * s[2] + s[0] * s[2]);
}

// The capture's boxes, kept for the whole run: tests hold references into it.
const std::vector<synth::Box>& statics() {
    static const std::vector<synth::Box> boxes = synth::Scene::standard(false).statics;
    return boxes;
}

TEST(SynthScan, RetessellatedMeshCoversEveryFaceOnceFacingTheRoom) {
    synth::ScanVariation v;
    v.cell_m = 0.2;
    const synth::ScanMesh m = synth::make_scan(statics(), v);
    ASSERT_EQ(m.objects.size(), 4u);
    for (std::size_t o = 0; o < m.objects.size(); ++o) {
        const synth::Box& box = statics()[o];
        double sum = 0;
        for (const auto& t : m.objects[o].triangles) {
            const Vec3 &a = m.vertices[t[0]], &b = m.vertices[t[1]], &c = m.vertices[t[2]];
            for (const Vec3* p : {&a, &b, &c}) ASSERT_NEAR(synth::distance_to_surface(box, *p), 0.0, 1e-12);
            sum += area(a, b, c);
            const Vec3 n = synth::cross(synth::sub(b, a), synth::sub(c, a));
            const Vec3 centre = synth::scale(synth::add(box.min, box.max), 0.5);
            const Vec3 mid = synth::scale(synth::add(synth::add(a, b), c), 1.0 / 3);
            const double outward = synth::dot(n, synth::sub(mid, centre));
            ASSERT_TRUE(box.inside ? outward < 0 : outward > 0) << box.name;
        }
        // No gap and no overlap: the triangles add up to the box's surface.
        EXPECT_NEAR(sum, box_area(box), 1e-9 * box_area(box)) << box.name;
        // About 0.2 m cells, two triangles each.
        EXPECT_GT(m.objects[o].triangles.size(), 2 * box_area(box) / (0.2 * 0.2) * 0.8) << box.name;
    }
    // Another seed, another tessellation of the same surfaces.
    v.seed = 2;
    EXPECT_NE(synth::make_scan(statics(), v).vertices, m.vertices);
}

TEST(SynthScan, RoundedEdgesLieOnTheRoundedBox) {
    synth::ScanVariation v;
    v.round_m = 0.05;
    const synth::ScanMesh m = synth::make_scan(statics(), v);
    std::size_t off_corner = 0;
    for (std::size_t o = 0; o < m.objects.size(); ++o) {
        const synth::Box& box = statics()[o];
        const std::size_t end = o + 1 < m.objects.size() ? m.objects[o + 1].first_vertex : m.vertices.size();
        for (std::size_t i = m.objects[o].first_vertex; i < end; ++i) {
            const Vec3& p = m.vertices[i];
            // Every vertex is r from the box shrunk by r.
            double d2 = 0;
            for (int a = 0; a < 3; ++a) {
                const double c = std::clamp(p[a], box.min[a] + 0.05, box.max[a] - 0.05);
                d2 += (p[a] - c) * (p[a] - c);
            }
            ASSERT_NEAR(std::sqrt(d2), 0.05, 1e-12) << box.name;
            const double s = synth::distance_to_surface(box, p);
            ASSERT_LE(s, 0.05 * (1 - 1 / std::sqrt(3.0)) + 1e-12);
            off_corner += s > 0.01;
        }
    }
    // The corners and edges are cut by up to 2.1 cm.
    EXPECT_GT(off_corner, 16u);
}

TEST(SynthScan, RoughnessIsSeededAndKeepsTheMeshClosed) {
    synth::ScanVariation smooth;
    smooth.cell_m = 0.15;
    synth::ScanVariation rough = smooth;
    rough.noise_m = 0.004;
    const synth::ScanMesh a = synth::make_scan(statics(), smooth);
    const synth::ScanMesh b = synth::make_scan(statics(), rough);
    ASSERT_EQ(a.vertices.size(), b.vertices.size());
    ASSERT_EQ(a.objects.size(), b.objects.size());
    std::vector<double> moves;
    std::map<std::array<double, 3>, Vec3> by_place;
    for (std::size_t i = 0; i < a.vertices.size(); ++i) {
        const Vec3 d = synth::sub(b.vertices[i], a.vertices[i]);
        for (double x : d) moves.push_back(x);
        // Where two faces share a place, both move it alike.
        const auto [it, fresh] = by_place.emplace(a.vertices[i], d);
        if (!fresh) {
            ASSERT_EQ(it->second, d);
        }
    }
    EXPECT_LT(by_place.size(), a.vertices.size());
    double s = 0;
    for (double x : moves) s += x * x;
    EXPECT_NEAR(std::sqrt(s / static_cast<double>(moves.size())), 0.004, 0.0003);
    EXPECT_EQ(synth::make_scan(statics(), rough).vertices, b.vertices);
}

TEST(SynthScan, FurnitureMovedOrMissing) {
    const auto room = statics()[0];
    std::size_t shifted = 0;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        synth::ScanVariation v;
        v.moved = 1;
        v.missing = 1;
        v.seed = seed;
        const synth::ScanMesh m = synth::make_scan(statics(), v);
        ASSERT_EQ(m.changes.size(), 2u);
        ASSERT_EQ(m.objects.size(), 3u);
        const auto& moved = m.changes[0];
        const auto& gone = m.changes[1];
        EXPECT_FALSE(moved.missing);
        EXPECT_TRUE(gone.missing);
        EXPECT_NE(moved.name, gone.name);
        EXPECT_EQ(m.objects[0].name, "room");
        for (const auto& o : m.objects) EXPECT_NE(o.name, gone.name);
        // Along the floor, 10 to 30 cm unless a wall stopped it.
        EXPECT_EQ(moved.shift[1], 0.0);
        const double d = std::hypot(moved.shift[0], moved.shift[2]);
        EXPECT_LE(d, 0.3 + 1e-12);
        shifted += d >= 0.1 - 1e-12;
        // The mesh's piece is the capture's piece shifted, inside the room.
        const synth::Box* was = nullptr;
        for (const auto& b : statics())
            if (b.name == moved.name) was = &b;
        ASSERT_NE(was, nullptr);
        const auto& obj = *std::find_if(m.objects.begin(), m.objects.end(), [&](const auto& o) { return o.name == moved.name; });
        const std::size_t end = &obj == &m.objects.back() ? m.vertices.size() : (&obj + 1)->first_vertex;
        Vec3 lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        for (std::size_t i = obj.first_vertex; i < end; ++i)
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], m.vertices[i][a]), hi[a] = std::max(hi[a], m.vertices[i][a]);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(lo[a], was->min[a] + moved.shift[a], 1e-12);
            EXPECT_NEAR(hi[a], was->max[a] + moved.shift[a], 1e-12);
            EXPECT_GE(lo[a], room.min[a] - 1e-12);
            EXPECT_LE(hi[a], room.max[a] + 1e-12);
        }
    }
    // The cabinet stands at a wall: some draws are stopped short.
    EXPECT_GT(shifted, 10u);
}

// A like room furnished the other way round: every piece mirrored across
// x = 0, the room itself as it was.
TEST(SynthScan, FurnitureMirrored) {
    synth::ScanVariation v;
    v.mirrored = true;
    EXPECT_FALSE(v.exact());
    std::vector<synth::ScanChange> changes;
    const auto kept = synth::scanned_boxes(statics(), v, changes);
    const auto was = statics();
    ASSERT_EQ(kept.size(), was.size());
    EXPECT_TRUE(changes.empty());
    for (std::size_t i = 0; i < was.size(); ++i) {
        const double flip = i == 0 ? 1 : -1;
        EXPECT_EQ(kept[i].min[0], i == 0 ? was[i].min[0] : flip * was[i].max[0]) << was[i].name;
        EXPECT_EQ(kept[i].max[0], i == 0 ? was[i].max[0] : flip * was[i].min[0]) << was[i].name;
        for (const int a : {1, 2}) {
            EXPECT_EQ(kept[i].min[a], was[i].min[a]);
            EXPECT_EQ(kept[i].max[a], was[i].max[a]);
        }
    }
}

TEST(SynthScan, GeneratorWritesTheRealisticScanAndItsTruth) {
    const fs::path dir = fs::temp_directory_path() / ("twk_synth_scan_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out '" + dir.string() +
                            "' --size 64x48 --frames 2 --obj --scan realistic --scan-missing 1 --seed 5 "
                            "--obj-yaw 30 --obj-offset 0.5,-0.25,2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto mesh = obj_reader::ObjMesh::open(dir / "scan.obj");
    ASSERT_TRUE(mesh) << mesh.error().message();
    std::ifstream f(dir / "truth.json");
    const auto truth = nlohmann::json::parse(f);
    const auto& scan = truth["scan"];
    EXPECT_FALSE(scan["exact"].get<bool>());
    EXPECT_EQ(scan["round_m"].get<double>(), 0.03);
    ASSERT_EQ(scan["changes"].size(), 2u);
    EXPECT_TRUE(scan["changes"][1]["missing"].get<bool>());
    ASSERT_EQ(scan["boxes"].size(), 3u);

    // Every triangle, moved back to the room's frame, lies within the
    // rounding and roughness of the boxes truth.json names for the scan.
    const double yaw = 30 * 0.017453292519943295;
    std::vector<synth::Box> boxes;
    for (const auto& b : scan["boxes"])
        boxes.push_back({b["name"], {b["min"][0], b["min"][1], b["min"][2]}, {b["max"][0], b["max"][1], b["max"][2]}, {}, b["inside"]});
    const auto tris = mesh->triangles();
    EXPECT_GT(tris.size(), 5000u);
    double worst = 0;
    for (const auto& t : tris)
        for (const Vec3& p : t) {
            const Vec3 q = synth::sub(p, {0.5, -0.25, 2});
            const Vec3 w{std::cos(yaw) * q[0] - std::sin(yaw) * q[2], q[1], std::sin(yaw) * q[0] + std::cos(yaw) * q[2]};
            double d = 1e9;
            for (const auto& b : boxes) d = std::min(d, synth::distance_to_surface(b, w));
            worst = std::max(worst, d);
        }
    // 1.3 cm of rounding, and the roughness's 3 mm sd a few times over.
    EXPECT_LT(worst, 0.03 * (1 - 1 / std::sqrt(3.0)) + 6 * 0.003 * std::sqrt(3.0));
    fs::remove_all(dir);
}

}  // namespace
