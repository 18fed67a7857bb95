// The OBJ reader, the surface samplers and the BVH on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/bvh.hpp"
#include "io/obj_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto mesh = obj_reader::ObjMesh::parse("fuzz.obj", in);
    if (!mesh) {
        (void)mesh.error().message();
        return 0;
    }
    auto triangles = mesh->triangles();
    (void)bvh::count_nonfinite(triangles);
    (void)bvh::sample_surface_oriented(triangles, 64, 1);
    std::erase_if(triangles, [](const bvh::Triangle& t) { return !bvh::finite_triangle(t); });
    const auto tree = bvh::Bvh::build(std::move(triangles));
    (void)tree.raycast({0, 0, 0}, {0.3, -0.2, 1}, 0, 1e9);
    (void)tree.raycast_binary({0.1, 0.1, -10}, {0, 0, 1}, 0, 1e9);
    return 0;
}
