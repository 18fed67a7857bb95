#include "core/types.hpp"

#include <cmath>
#include <limits>

namespace types {

Intrinsics Intrinsics::scaled_to(std::uint32_t w, std::uint32_t h) const {
    Intrinsics r = *this;
    const double sx = width ? static_cast<double>(w) / width : 1.0;
    const double sy = height ? static_cast<double>(h) / height : 1.0;
    r.fx = fx * sx;
    r.cx = cx * sx;
    r.fy = fy * sy;
    r.cy = cy * sy;
    r.width = w;
    r.height = h;
    return r;
}

std::array<double, 3> voxel_centre(std::uint64_t key, double voxel) {
    std::array<double, 3> c{};
    for (int a = 0; a < 3; ++a) {
        const auto field = static_cast<std::int64_t>((key >> (21 * (2 - a))) & kVoxelFieldMask);
        c[a] = (static_cast<double>(field - kVoxelIndexOffset) + 0.5) * voxel;
    }
    return c;
}

}  // namespace types

namespace sat {

namespace {
template <class I>
I to_int(double v) {
    if (std::isnan(v)) return 0;
    // The bounds as doubles: the upper one is 2^N exactly, which is outside.
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}
}  // namespace

std::int64_t to_i64(double v) { return to_int<std::int64_t>(v); }
std::uint64_t to_u64(double v) { return to_int<std::uint64_t>(v); }
std::int32_t to_i32(double v) { return to_int<std::int32_t>(v); }
std::uint32_t to_u32(double v) { return to_int<std::uint32_t>(v); }

std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return r;
}

}  // namespace sat
