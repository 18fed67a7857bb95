#include "io/depth_decode.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace depth_decode {

DepthStats& DepthStats::operator+=(const DepthStats& o) {
    pixels += o.pixels;
    sentinel += o.sentinel;
    near += o.near;
    far += o.far;
    masked += o.masked;
    kept += o.kept;
    return *this;
}

DepthDecoder DepthDecoder::for_encoding(bool full_range, double range_m, double near_m,
                                        double far_m) {
    DepthDecoder d;
    d.near = near_m;
    d.far = far_m;
    d.sentinel_lo = full_range ? 0 : 16;
    d.sentinel_hi = full_range ? 255 : 235;
    d.full_scale = 255.0;
    d.range = range_m;
    d.inverted = true;
    d.video_range = !full_range;
    return d;
}

namespace {

// Steps 1 and 2: the raw code expanded from limited range if need be, then
// turned round when the encoding counts down from far.
inline double code_value(const DepthDecoder& d, std::uint8_t c) {
    double e = c;
    if (d.video_range) {
        // Not rounded: the expansion keeps its fraction so that depths stay
        // continuous across codes.
        e = (static_cast<double>(c) - 16.0) * 255.0 / 219.0;
        e = std::clamp(e, 0.0, 255.0);
    }
    return d.inverted ? d.full_scale - e : e;
}

// Double to float for any value: beyond the float range gives an infinity
// instead of a conversion the language leaves undefined.
inline float to_float(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace

double DepthDecoder::depth_of(std::uint8_t code) const {
    const double s = full_scale / range;
    return code_value(*this, code) / s;
}

DepthFrameResult DepthDecoder::decode_frame(std::span<const std::uint8_t> codes,
                                            std::uint32_t width, std::uint32_t height,
                                            std::int64_t tstamp, std::uint64_t index) const {
    DepthFrameResult r;
    types::DepthFrame& f = r.frame;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    f.depth.assign(n, 0.0f);
    f.valid.assign(n, 0);
    f.tstamp = tstamp;
    f.index = index;
    f.width = width;
    f.height = height;

    DepthStats& st = r.stats;
    st.pixels = n;
    // Depth and class depend on the code alone, so each of the 256 codes is
    // worked out once per frame and the pixels only look their code up.
    enum : std::uint8_t { kSentinel, kNear, kFar, kKept };
    std::array<float, 256> metres{};
    std::array<std::uint8_t, 256> klass{};
    const double s = full_scale / range;
    for (int code = 0; code < 256; ++code) {
        const auto c = static_cast<std::uint8_t>(code);
        const double d = code_value(*this, c) / s;
        // Stored whatever the class: users test validity first.
        metres[c] = to_float(d);
        // Judged on the double, not the stored float, so that a depth just
        // outside the window is not let in by rounding.
        if (c <= sentinel_lo || c >= sentinel_hi)
            klass[c] = kSentinel;
        else if (d < near)
            klass[c] = kNear;
        else if (d > far)
            klass[c] = kFar;
        else
            klass[c] = kKept;
    }
    std::array<std::uint64_t, 4> counts{};
    const std::size_t have = std::min(n, codes.size());
    for (std::size_t i = 0; i < have; ++i) {
        const std::uint8_t c = codes[i];
        f.depth[i] = metres[c];
        const std::uint8_t k = klass[c];
        f.valid[i] = k == kKept;
        ++counts[k];
    }
    st.sentinel = counts[kSentinel];
    st.near = counts[kNear];
    st.far = counts[kFar];
    st.kept = counts[kKept];
    // Pixels the caller gave no code for carry no depth.
    st.sentinel += n - have;
    return r;
}

}  // namespace depth_decode
