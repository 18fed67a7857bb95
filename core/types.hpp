// The plain records in which a capture reaches the computation, and the
// packed voxel key that names a cube of the filter's grid.
//
// World frame: the tracking file's, metres, +Y up. Camera frame: x right,
// y down the image, z along the view direction. Pixel (col, row) covers
// [col, col+1) x [row, row+1); per-pixel arrays are row-major.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace types {

struct Intrinsics {
    double fx = 0;
    double fy = 0;
    double cx = 0;
    double cy = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // A copy referring to an image of another size: fx and cx scale with the
    // widths, fy and cy with the heights.
    Intrinsics scaled_to(std::uint32_t w, std::uint32_t h) const;
};

// One camera pose at one tracking instant. world = rotation * camera + position;
// the rotation's columns are the camera's x, y and z axes in world terms.
struct CameraSample {
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> position{0, 0, 0};
    std::int64_t tstamp = 0;  // 100-ns ticks since the Unix epoch
    std::int64_t frmcnt = 0;
    Intrinsics intrinsics;
};

// One decoded depth frame. depth holds a number for every pixel, also where
// valid is 0; never use the depth of an invalid pixel.
struct DepthFrame {
    std::vector<float> depth;
    std::vector<std::uint8_t> valid;
    std::int64_t tstamp = 0;
    std::uint64_t index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// No room, capture or scan reaches a thousand kilometres from its origin. A
// finite coordinate beyond that is a damaged or stray value that no placement,
// grid or picture can use; it is left out where NaN is, and so no index or
// difference computed from a kept point can overflow.
inline constexpr double kFarthestCoordinate = 1e6;

// Finite, and no coordinate farther than kFarthestCoordinate from the origin.
inline bool within_reach(const std::array<double, 3>& p) {
    for (const double c : p)
        if (!(std::fabs(c) <= kFarthestCoordinate)) return false;
    return true;
}

inline constexpr std::int64_t kVoxelIndexOffset = 1 << 20;  // 1,048,576
inline constexpr std::uint64_t kVoxelFieldMask = (std::uint64_t{1} << 21) - 1;

// The key of the voxel holding the point, or none when a coordinate is not
// finite or an index falls outside -2^20 .. 2^20-1. Inline: every point of
// every pass is keyed.
inline std::optional<std::uint64_t> voxel_key(const std::array<double, 3>& p, double voxel) {
    std::uint64_t key = 0;
    for (int a = 0; a < 3; ++a) {
        const double f = std::floor(p[a] / voxel);
        // Also false for NaN and infinities, so the conversion below is
        // always of a small whole number.
        if (!(f >= -1048576.0 && f <= 1048575.0)) return std::nullopt;
        key = (key << 21) | static_cast<std::uint64_t>(static_cast<std::int64_t>(f) + kVoxelIndexOffset);
    }
    return key;
}
// Centre of the voxel named by the key.
std::array<double, 3> voxel_centre(std::uint64_t key, double voxel);

}  // namespace types

// Double to integer conversions that never invoke undefined behaviour:
// NaN becomes 0 and out-of-range values saturate to the nearest end.
namespace sat {

std::int64_t to_i64(double v);
std::uint64_t to_u64(double v);
std::int32_t to_i32(double v);
std::uint32_t to_u32(double v);
std::int64_t add(std::int64_t a, std::int64_t b);
std::int64_t sub(std::int64_t a, std::int64_t b);
std::int64_t mul(std::int64_t a, std::int64_t b);

}  // namespace sat
