// What a real depth camera does to the exact depths of the synthetic room:
// noise along the view that grows with the square of the distance, jitter of
// where a pixel samples, pixels at depth edges that mix the near and the far
// surface, and dropouts (grazing surfaces, edges, at random). Off unless
// asked for, so the exact captures the tests compare code for code stay as
// they are. Header only: the generator applies it, the tests measure it.
//
// The figures are the structured-light camera's as measured on a flat
// target at known distances and angles (Nguyen, Izadi and Lovell, "Modeling
// Kinect sensor noise for improved 3D reconstruction and tracking", 3DIMPVT
// 2012): axial sd  0.0012 + 0.0019 (z - 0.4)^2 + 0.0001 / sqrt(z) *
// theta^2 / (pi/2 - theta)^2 metres, lateral sd 0.8 + 0.035 theta /
// (pi/2 - theta) pixels, theta the angle between the view ray and the
// surface normal. The quadratic growth agrees with Khoshelham and Elberink
// ("Accuracy and resolution of Kinect depth data", Sensors 2012: a few
// millimetres near, about 4 cm at 5 m). Mixed ("flying") pixels are the
// time-of-flight camera's at depth edges, where one pixel's footprint spans
// both surfaces and the reading falls between them; dropouts at grazing
// angles and along edges are what both kinds of camera return there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tools/twk_synth/scene.hpp"

namespace synth {

// Uniform and normal numbers from a fixed seed, the same on every platform
// (SplitMix64; Box-Muller for the normals).
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t bits() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, 1)
    double uniform() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }
    double normal() {
        constexpr double kTwoPi = 6.283185307179586;
        const double u1 = (static_cast<double>(bits() >> 11) + 0.5) * 0x1.0p-53;  // (0, 1)
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
    }

private:
    std::uint64_t state_;
};

// One stream per (seed, frame, purpose), so a frame's noise does not depend
// on the frames before it or on which effects are on.
inline std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t frame, std::uint64_t purpose) {
    SeededRandom r(seed * 0x100000001B3ull ^ (frame + 1) * 0x9E3779B97F4A7C15ull ^ purpose * 0xD6E8FEB86659FD93ull);
    return r.bits();
}

struct SensorModel {
    // Multiplies the measured axial sd; 0 leaves depths exact.
    double axial_scale = 0.0;
    // Pixel-position jitter at normal incidence, in depth-image pixels (sd);
    // grows at oblique incidence as measured.
    double lateral_px = 0.0;
    // Of the pixels at a depth edge: the share whose depth falls between the
    // two surfaces, and of the rest the share on the far side that return
    // nothing.
    double mixed_share = 0.0;
    double edge_hole_share = 0.0;
    // Surfaces seen more obliquely than this (degrees from the normal) start
    // dropping out, all of them 15 degrees further on.
    double grazing_deg = 90.0;
    // Pixels that return nothing at random.
    double hole_share = 0.0;
    std::uint64_t seed = 1;

    static constexpr double kRampDeg = 15.0;

    bool enabled() const {
        return axial_scale > 0 || lateral_px > 0 || mixed_share > 0 || edge_hole_share > 0 || grazing_deg < 90.0 ||
               hole_share > 0;
    }

    // The preset: the camera as measured, with half the edge pixels mixed, a
    // quarter of the far-side rest dropped, grazing dropouts from 70
    // degrees and 2% random holes.
    static SensorModel realistic() {
        SensorModel m;
        m.axial_scale = 1.0;
        m.lateral_px = 0.8;
        m.mixed_share = 0.5;
        m.edge_hole_share = 0.25;
        m.grazing_deg = 70.0;
        m.hole_share = 0.02;
        return m;
    }
};

// The incidence angle (radians) is clamped here: the measured terms grow
// without bound towards 90 degrees, where the surface drops out anyway.
inline constexpr double kMaxNoiseAngle = 1.3962634015954636;  // 80 degrees

// Axial sd (metres) at depth z (metres) and incidence angle theta (radians),
// before axial_scale.
inline double axial_sd(double z, double theta) {
    constexpr double kHalfPi = 1.5707963267948966;
    const double a = std::min(theta, kMaxNoiseAngle);
    const double g = a / (kHalfPi - a);
    return 0.0012 + 0.0019 * (z - 0.4) * (z - 0.4) + 0.0001 / std::sqrt(std::max(z, 1e-3)) * g * g;
}

// Lateral sd (pixels) at incidence angle theta for a sensor whose sd at
// normal incidence is `base_px`: the measured 0.8 px grows by 0.035 theta /
// (pi/2 - theta) px, scaled alike.
inline double lateral_sd(double base_px, double theta) {
    constexpr double kHalfPi = 1.5707963267948966;
    const double a = std::min(theta, kMaxNoiseAngle);
    return base_px * (1.0 + (0.035 / 0.8) * a / (kHalfPi - a));
}

// A hit's surface normal is the axis of its face; the incidence angle is
// that between it and the ray.
inline double incidence(const Hit& h, const Vec3& ray) {
    if (h.box < 0) return 0.0;
    const double c = std::fabs(ray[static_cast<std::size_t>(h.face / 2)]) / norm(ray);
    return std::acos(std::clamp(c, 0.0, 1.0));
}

// The ray through image point (x, y) (pixels, not pixel centres), scaled so
// its camera z component is 1.
inline Vec3 image_ray(const std::array<double, 9>& R, const types::Intrinsics& k, double x, double y) {
    const double xc = (x - k.cx) / k.fx;
    const double yc = (y - k.cy) / k.fy;
    return {R[0] * xc + R[1] * yc + R[2], R[3] * xc + R[4] * yc + R[5], R[6] * xc + R[7] * yc + R[8]};
}

// Whether two neighbouring exact depths straddle a depth edge: a jump of
// more than 5 cm and 4% of the nearer depth (a floor seen at a slant steps
// far less from one pixel to the next), or one of them sees nothing.
inline bool depth_edge(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::isfinite(a) != std::isfinite(b);
    return std::fabs(a - b) > std::max(0.05, 0.04 * std::min(a, b));
}

// What the sensor reads, per pixel (display orientation, infinity for no
// depth), of the boxes seen from `position` with rotation R and intrinsics
// K at frame `frame`. Deterministic in (model.seed, frame).
inline std::vector<double> sense(const SensorModel& m, const std::vector<Box>& boxes,
                                 const std::array<double, 9>& R, const Vec3& position, const types::Intrinsics& K,
                                 std::uint64_t frame) {
    constexpr double kDeg = 0.017453292519943295;
    const std::size_t W = K.width, H = K.height;
    std::vector<double> exact(W * H), angle(W * H);
    for (std::uint32_t row = 0; row < H; ++row)
        for (std::uint32_t col = 0; col < W; ++col) {
            const Vec3 ray = pixel_ray(R, K, col, row);
            const Hit h = cast(boxes, position, ray);
            exact[row * W + col] = h.t;
            angle[row * W + col] = incidence(h, ray);
        }

    // Where each pixel samples: its centre moved by the lateral jitter.
    std::vector<double> out = exact;
    if (m.lateral_px > 0) {
        SeededRandom rng(stream_seed(m.seed, frame, 1));
        for (std::uint32_t row = 0; row < H; ++row)
            for (std::uint32_t col = 0; col < W; ++col) {
                const std::size_t i = row * W + col;
                const double sd = lateral_sd(m.lateral_px, angle[i]);
                const double dx = sd * rng.normal(), dy = sd * rng.normal();
                out[i] = cast(boxes, position, image_ray(R, K, col + 0.5 + dx, row + 0.5 + dy)).t;
            }
    }

    // Depth edges, from the exact depths: the neighbour (of eight) across the
    // largest jump.
    if (m.mixed_share > 0 || m.edge_hole_share > 0) {
        SeededRandom rng(stream_seed(m.seed, frame, 2));
        std::vector<double> edged = out;
        for (std::uint32_t row = 0; row < H; ++row)
            for (std::uint32_t col = 0; col < W; ++col) {
                const std::size_t i = row * W + col;
                const double d = exact[i];
                double other = d, jump = -1.0;
                bool edge = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const long r = static_cast<long>(row) + dy, c = static_cast<long>(col) + dx;
                        if ((dx == 0 && dy == 0) || r < 0 || c < 0 || r >= static_cast<long>(H) ||
                            c >= static_cast<long>(W))
                            continue;
                        const double n = exact[static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)];
                        if (!depth_edge(d, n)) continue;
                        edge = true;
                        const double j = std::isfinite(d) && std::isfinite(n) ? std::fabs(n - d)
                                                                              : std::numeric_limits<double>::max();
                        if (j > jump) jump = j, other = n;
                    }
                if (!edge || !std::isfinite(d)) continue;
                const double u = rng.uniform(), v = rng.uniform();
                if (u < m.mixed_share) {
                    // Nothing to mix with beyond the range: the near surface only.
                    if (std::isfinite(other)) edged[i] = d + v * (other - d);
                } else if (other < d && rng.uniform() < m.edge_hole_share) {
                    edged[i] = std::numeric_limits<double>::infinity();
                }
            }
        out.swap(edged);
    }

    if (m.axial_scale > 0) {
        SeededRandom rng(stream_seed(m.seed, frame, 3));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double e = rng.normal();
            if (std::isfinite(out[i])) out[i] += m.axial_scale * axial_sd(out[i], angle[i]) * e;
        }
    }

    if (m.grazing_deg < 90.0 || m.hole_share > 0) {
        SeededRandom rng(stream_seed(m.seed, frame, 4));
        const double from = m.grazing_deg * kDeg, to = std::min(90.0, m.grazing_deg + SensorModel::kRampDeg) * kDeg;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double u = rng.uniform(), v = rng.uniform();
            if (!std::isfinite(out[i])) continue;
            const double p_graze = angle[i] <= from ? 0.0 : to > from ? std::min(1.0, (angle[i] - from) / (to - from)) : 1.0;
            if (u < p_graze || v < m.hole_share) out[i] = std::numeric_limits<double>::infinity();
        }
    }
    return out;
}

}  // namespace synth
