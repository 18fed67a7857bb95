// Room-scan meshes: vertex positions and faces of an OBJ text file. Normals,
// texture coordinates, groups and materials are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <istream>
#include <string>
#include <vector>

#include "io/error.hpp"

namespace obj_reader {

using Triangle = std::array<std::array<double, 3>, 3>;

struct ObjMesh {
    std::filesystem::path path;
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<std::uint32_t, 3>> faces;
    // Faces left out because a corner names no vertex (0, empty, not a whole
    // number) or they have fewer than three corners, and the line of the
    // first of them.
    std::uint64_t dropped_faces = 0;
    std::uint64_t first_dropped_line = 0;

    // Reads the mesh from a stream of the file; polygons become fans. A "#"
    // ends what a line says, and a line that ends in a backslash goes on in
    // the next; errors name the line a statement begins on. A file whose
    // every face was dropped is refused as having no usable faces.
    static error::Result<ObjMesh> parse(const std::filesystem::path& path, std::istream& in);
    // Opens the file (through a 1 MiB buffer) and parses it; the warnings
    // of a mesh read are written to `warnings` (standard error unless told
    // otherwise), each as a line beginning "WARNING: ".
    static error::Result<ObjMesh> open(const std::filesystem::path& path, std::ostream* warnings = &std::cerr);

    // What the reader has to say of a mesh it read: the faces it dropped,
    // counted, naming the file.
    std::vector<std::string> warnings() const;

    std::vector<Triangle> triangles() const;
};

}  // namespace obj_reader
