// Room-scan meshes: vertex positions and faces of an OBJ text file. Normals,
// texture coordinates, groups and materials are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <vector>

#include "io/error.hpp"

namespace obj_reader {

using Triangle = std::array<std::array<double, 3>, 3>;

struct ObjMesh {
    std::filesystem::path path;
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<std::uint32_t, 3>> faces;

    // Reads the mesh from a stream of the file; polygons become fans.
    static error::Result<ObjMesh> parse(const std::filesystem::path& path, std::istream& in);
    // Opens the file (through a 1 MiB buffer) and parses it.
    static error::Result<ObjMesh> open(const std::filesystem::path& path);

    std::vector<Triangle> triangles() const;
};

}  // namespace obj_reader
