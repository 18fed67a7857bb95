// Turns a frame of 8-bit depth codes (the luma plane of the depth video) into
// metres and a validity byte per pixel, counting why pixels were rejected.
#pragma once

#include <cstdint>
#include <span>

#include "core/types.hpp"

namespace depth_decode {

// Per-frame tallies. pixels = sentinel + near + far + masked + kept.
struct DepthStats {
    std::uint64_t pixels = 0;
    std::uint64_t sentinel = 0;  // rejected for the raw code
    std::uint64_t near = 0;      // decoded nearer than the window
    std::uint64_t far = 0;       // decoded farther than the window
    std::uint64_t masked = 0;    // excluded by a validity mask (none is given: 0)
    std::uint64_t kept = 0;      // valid

    DepthStats& operator+=(const DepthStats& o);
    friend bool operator==(const DepthStats&, const DepthStats&) = default;
};

struct DepthFrameResult {
    types::DepthFrame frame;
    DepthStats stats;
};

// Parameters of one depth encoding. Plain data: set by its owner, used
// read-only, no state between frames.
struct DepthDecoder {
    double near = 0;                 // metres; depths below are rejected
    double far = 0;                  // metres; depths above are rejected
    std::uint8_t sentinel_lo = 0;    // raw codes at or below carry no depth
    std::uint8_t sentinel_hi = 255;  // raw codes at or above carry no depth
    double full_scale = 255.0;       // code value that stands for `range` metres
    double range = 5.0;              // metres at full scale
    bool inverted = true;            // value = full_scale - code
    bool video_range = true;         // codes are limited range, expanded first

    // The capture's usual encoding: inverted, full scale 255, sentinels 16/235
    // in limited range or 0/255 in full range.
    static DepthDecoder for_encoding(bool full_range, double range_m, double near_m, double far_m);

    // Decodes width x height codes, row-major. tstamp and index are copied
    // into the frame. Cannot fail: should the caller pass fewer codes than
    // pixels, the pixels without a code are rejected as sentinels with depth 0.
    DepthFrameResult decode_frame(std::span<const std::uint8_t> codes, std::uint32_t width,
                                  std::uint32_t height, std::int64_t tstamp,
                                  std::uint64_t index) const;

    // The metres of one raw code under these parameters (steps 1 to 3 of the
    // per-pixel rule), before any rejection.
    double depth_of(std::uint8_t code) const;
};

}  // namespace depth_decode
