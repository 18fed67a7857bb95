// The generator's room scan read back through the OBJ reader: every triangle
// lies on a face of a static box, moved by the stated yaw and offset, and
// faces the open room (the room's normals point inside, the furniture's out).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "io/obj_reader.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

namespace fs = std::filesystem;
using synth::Vec3;

// The inverse of the scan's transform (yaw about +Y, then the offset).
Vec3 to_world(const Vec3& p, double yaw_deg, const Vec3& offset) {
    const double yaw = yaw_deg * 0.017453292519943295;
    const double c = std::cos(yaw), s = std::sin(yaw);
    const Vec3 q = synth::sub(p, offset);
    return {c * q[0] - s * q[2], q[1], s * q[0] + c * q[2]};
}

TEST(SynthObj, TrianglesLieOnTheStaticBoxesAndFaceTheRoom) {
    const fs::path dir = fs::temp_directory_path() / ("twk_synth_obj_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out '" + dir.string() +
                            "' --size 64x48 --frames 2 --obj --obj-yaw 30 --obj-offset 0.5,-0.25,2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto mesh = obj_reader::ObjMesh::open(dir / "scan.obj");
    ASSERT_TRUE(mesh) << mesh.error().message();
    EXPECT_EQ(mesh->vertices.size(), 32u);
    const auto tris = mesh->triangles();
    ASSERT_EQ(tris.size(), 48u);  // 4 boxes x 6 quads x 2

    const synth::Scene scene = synth::Scene::standard(false);
    const Vec3 offset{0.5, -0.25, 2};
    for (std::size_t t = 0; t < tris.size(); ++t) {
        const synth::Box& box = scene.statics[t / 12];
        std::array<Vec3, 3> w;
        for (int i = 0; i < 3; ++i) w[i] = to_world(tris[t][i], 30, offset);
        for (const Vec3& p : w) ASSERT_NEAR(synth::distance_to_surface(box, p), 0.0, 1e-9) << box.name;
        // The normal points away from the box's centre for furniture and
        // towards it for the room.
        const Vec3 n = synth::cross(synth::sub(w[1], w[0]), synth::sub(w[2], w[0]));
        const Vec3 centre = synth::scale(synth::add(box.min, box.max), 0.5);
        const Vec3 mid = synth::scale(synth::add(synth::add(w[0], w[1]), w[2]), 1.0 / 3);
        const double outward = synth::dot(n, synth::sub(mid, centre));
        if (box.inside)
            EXPECT_LT(outward, 0.0) << box.name << " triangle " << t;
        else
            EXPECT_GT(outward, 0.0) << box.name << " triangle " << t;
    }
    fs::remove_all(dir);
}

}  // namespace
