// The files the geometry benchmarks hand to the peer programs, so that every
// side reads the very same mesh, rays and point sets. Each file is a count
// (unsigned 64-bit) followed by that many fixed-size records of native
// little-endian doubles:
//   mesh.bin     triangles, 9 doubles each (A, B, C)
//   rays.bin     rays, 6 doubles each (origin, unit direction)
//   hits.bin     our nearest hit of every checked ray: t (+inf for a miss),
//                then the triangle index as a double (-1 for a miss)
//   target.bin   oriented target points, 6 doubles each (point, normal)
//   source.bin   source points, 3 doubles each
// pose.txt holds text lines "<name> <yaw> <tx> <ty> <tz>" (radians, metres):
// "truth", the pose that maps the source onto the target, and "start", the
// pose every ICP starts from. Only the standard library is used here: the
// peer programs are compiled apart from the project.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace geometry_files {

inline constexpr std::size_t kMeshWidth = 9;
inline constexpr std::size_t kRayWidth = 6;
inline constexpr std::size_t kHitWidth = 2;
inline constexpr std::size_t kTargetWidth = 6;
inline constexpr std::size_t kSourceWidth = 3;

// Every `check_stride`-th ray (0, stride, 2·stride, …) is the checked sample.
inline constexpr std::size_t kCheckStride = 29;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

inline bool write_records(const std::string& path, const std::vector<double>& values, std::size_t width) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    const std::uint64_t n = values.size() / width;
    if (std::fwrite(&n, sizeof n, 1, f.get()) != 1) return false;
    if (!values.empty() && std::fwrite(values.data(), sizeof(double), values.size(), f.get()) != values.size())
        return false;
    return std::fclose(f.release()) == 0;
}

// Empty on a missing, short or oversized file; `ok` tells which.
inline std::vector<double> read_records(const std::string& path, std::size_t width, bool& ok) {
    ok = false;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return {};
    std::uint64_t n = 0;
    if (std::fread(&n, sizeof n, 1, f.get()) != 1 || n > (std::uint64_t{1} << 32)) return {};
    std::vector<double> values(static_cast<std::size_t>(n) * width);
    if (!values.empty() && std::fread(values.data(), sizeof(double), values.size(), f.get()) != values.size())
        return {};
    ok = std::fgetc(f.get()) == EOF;
    return values;
}

}  // namespace geometry_files
