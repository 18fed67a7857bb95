// The synthetic capture: a known box room with furniture, an optional object
// that walks through free space and leaves, and a known camera path. Header
// only, so the generator program and the tests that check its output share
// one definition of the geometry, the camera and the depth code.
//
// World frame as the tracking file's: metres, +Y up. Camera frame: x right,
// y down the image, z along the view direction; depth is the distance along
// the camera z axis, sampled at pixel centres.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace synth {

using Vec3 = std::array<double, 3>;
using Rgb = std::array<std::uint8_t, 3>;

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// An axis-aligned box. The room is seen from inside, everything else from
// outside.
struct Box {
    std::string name;
    Vec3 min{};
    Vec3 max{};
    Rgb colour{};
    bool inside = false;
};

// Distance from p to the surface of the box (from inside or outside).
inline double distance_to_surface(const Box& b, const Vec3& p) {
    bool in = true;
    double outside2 = 0.0;
    double inner = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (p[a] < b.min[a]) {
            in = false;
            outside2 += (b.min[a] - p[a]) * (b.min[a] - p[a]);
        } else if (p[a] > b.max[a]) {
            in = false;
            outside2 += (p[a] - b.max[a]) * (p[a] - b.max[a]);
        } else {
            inner = std::min({inner, p[a] - b.min[a], b.max[a] - p[a]});
        }
    }
    return in ? inner : std::sqrt(outside2);
}

inline bool contains(const Box& b, const Vec3& p) {
    for (int a = 0; a < 3; ++a)
        if (p[a] < b.min[a] || p[a] > b.max[a]) return false;
    return true;
}

// A ray hit: distance along the (unnormalised) direction, which box and
// which face (0/1: -x/+x, 2/3: -y/+y, 4/5: -z/+z of the box).
struct Hit {
    double t = std::numeric_limits<double>::infinity();
    int box = -1;
    int face = -1;
};

// Slab test of the ray origin + t * dir against one box; keeps the nearest
// hit with t > 0 in `best`.
inline void intersect(const Box& b, int index, const Vec3& o, const Vec3& d, Hit& best) {
    double t0 = -std::numeric_limits<double>::infinity();
    double t1 = std::numeric_limits<double>::infinity();
    int f0 = -1, f1 = -1;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0) {
            if (o[a] < b.min[a] || o[a] > b.max[a]) return;
            continue;
        }
        double ta = (b.min[a] - o[a]) / d[a];
        double tb = (b.max[a] - o[a]) / d[a];
        int fa = 2 * a, fb = 2 * a + 1;
        if (ta > tb) {
            std::swap(ta, tb);
            std::swap(fa, fb);
        }
        if (ta > t0) {
            t0 = ta;
            f0 = fa;
        }
        if (tb < t1) {
            t1 = tb;
            f1 = fb;
        }
    }
    if (t0 > t1) return;
    const double t = b.inside ? t1 : t0;
    const int face = b.inside ? f1 : f0;
    if (t > 0.0 && t < best.t) best = {t, index, face};
}

// The object that is in the room for part of the take: a box of `size`
// standing on the floor, whose footprint centre moves from `from` to `to`
// during [0, move_end) of the take, stays at `to` until `leave`, and is
// gone from then on. Times are fractions of the take's length in frames.
struct Mover {
    Vec3 size{0.4, 1.6, 0.3};
    Vec3 from{-0.35, 0.0, 0.15};
    Vec3 to{0.15, 0.0, -0.15};
    double move_end = 0.3;
    double leave = 0.55;
    Rgb colour{200, 40, 40};

    // Frames [0, last_frame_present] hold the object, for a take of n frames.
    std::uint64_t present_frames(std::uint64_t n) const {
        std::uint64_t k = 0;
        while (k < n && frame_fraction(k, n) < leave) ++k;
        return k;
    }
    static double frame_fraction(std::uint64_t k, std::uint64_t n) {
        return n > 0 ? static_cast<double>(k) / static_cast<double>(n) : 0.0;
    }
    std::optional<Box> box_at(std::uint64_t k, std::uint64_t n) const {
        const double f = frame_fraction(k, n);
        if (f >= leave) return std::nullopt;
        const double s = move_end > 0 ? std::min(f / move_end, 1.0) : 1.0;
        const Vec3 c = add(from, scale(sub(to, from), s));
        Box b;
        b.name = "mover";
        b.min = {c[0] - size[0] / 2, c[1], c[2] - size[2] / 2};
        b.max = {c[0] + size[0] / 2, c[1] + size[1], c[2] + size[2] / 2};
        b.colour = colour;
        return b;
    }
};

// The room (4 x 2.5 x 3 m unless sized otherwise, floor at y = 0, centred on
// x = z = 0) and its furniture, which stands where it does in the 4 x 3 m
// room whatever the room's size. Each face of the room has its own colour;
// furniture pieces one colour each.
struct Scene {
    std::vector<Box> statics;  // statics[0] is the room
    std::array<Rgb, 6> room_face_colours{{{180, 180, 90},    // -x wall
                                          {90, 180, 180},    // +x wall
                                          {120, 100, 80},    // floor
                                          {240, 240, 240},   // ceiling
                                          {90, 120, 200},    // -z wall
                                          {200, 150, 200}}};  // +z wall
    std::optional<Mover> mover;

    // The smallest room that holds the furniture and the camera paths.
    static constexpr Vec3 kDefaultRoom{4.0, 2.5, 3.0};
    static constexpr Vec3 kSmallestRoom{4.0, 2.0, 3.0};

    // `room` is the width along x, the height and the depth along z.
    static Scene standard(bool with_mover, const Vec3& room = kDefaultRoom) {
        Scene s;
        s.statics.push_back(
            {"room", {-room[0] / 2, 0.0, -room[2] / 2}, {room[0] / 2, room[1], room[2] / 2}, {200, 200, 200}, true});
        s.statics.push_back({"table", {-1.6, 0.0, -1.4}, {-0.8, 0.75, -0.6}, {150, 90, 40}, false});
        s.statics.push_back({"cabinet", {1.4, 0.0, 0.6}, {2.0, 1.8, 1.4}, {60, 60, 60}, false});
        s.statics.push_back({"bench", {-0.5, 0.0, 1.05}, {0.6, 0.45, 1.5}, {40, 160, 60}, false});
        if (with_mover) s.mover = Mover{};
        return s;
    }

    // The boxes present at frame k of n (statics, then the mover if there).
    std::vector<Box> boxes_at(std::uint64_t k, std::uint64_t n) const {
        std::vector<Box> out = statics;
        if (mover)
            if (auto b = mover->box_at(k, n)) out.push_back(*b);
        return out;
    }

    // Distance from p to the nearest static surface.
    double distance_to_static(const Vec3& p) const {
        double d = std::numeric_limits<double>::infinity();
        for (const Box& b : statics) d = std::min(d, distance_to_surface(b, p));
        return d;
    }

    Rgb colour_of(const std::vector<Box>& boxes, const Hit& h) const {
        if (h.box < 0) return {0, 0, 0};
        if (h.box == 0) return room_face_colours[static_cast<std::size_t>(h.face)];
        return boxes[static_cast<std::size_t>(h.box)].colour;
    }
};

inline Hit cast(const std::vector<Box>& boxes, const Vec3& o, const Vec3& d) {
    Hit best;
    for (std::size_t i = 0; i < boxes.size(); ++i) intersect(boxes[i], static_cast<int>(i), o, d, best);
    return best;
}

// --- camera ----------------------------------------------------------------

// A tracking record's two vectors: "forward" is the camera's +Z axis in the
// tracking convention, which points away from what the camera sees.
struct TrackedPose {
    Vec3 position{};
    Vec3 forward{};
    Vec3 up{};
};

// Camera-to-world rotation (row-major, columns = camera x, y, z) built from a
// record's vectors the way the tracking reader builds it: view = -forward,
// x = view x up, y = view x x, each normalised.
inline std::optional<std::array<double, 9>> rotation_from(const TrackedPose& p) {
    Vec3 z = scale(p.forward, -1.0);
    const double lz = norm(z);
    if (lz < 1e-12) return std::nullopt;
    z = scale(z, 1.0 / lz);
    Vec3 x = cross(z, p.up);
    const double lx = norm(x);
    if (lx < 1e-12) return std::nullopt;
    x = scale(x, 1.0 / lx);
    Vec3 y = cross(z, x);
    const double ly = norm(y);
    if (ly < 1e-12) return std::nullopt;
    y = scale(y, 1.0 / ly);
    return std::array<double, 9>{x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]};
}

enum class PathKind { Orbit, Still, HighFirst };

inline double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Camera path as a function of the time since frame 0 (seconds; negative
// times are allowed, for tracking that starts before the video) and the
// take's length.
//
// Orbit: the camera goes once round an ellipse (1.3 x 0.9 m) about the room
// centre at about 1.5 m height, looking across the room towards a point near
// the centre with a sideways sweep and a nod, so every wall, the floor, the
// ceiling and the furniture are seen from positions more than a metre apart,
// and the space the mover occupied is seen through after it has left.
// Still: the camera stands near the +z wall looking down -z and barely moves
// (a few millimetres, a degree or two).
// HighFirst: the orbit's positions and sideways sweep, but for the first 45%
// of the take the camera looks 15 to 39 degrees upward, at the upper walls
// and the ceiling, so those frames see next to no floor; it turns down over
// the next 10% and looks 5 to 35 degrees downward, at the floor and the
// furniture, for the rest.
inline TrackedPose camera_pose(PathKind kind, double t, double duration) {
    constexpr double kPi = 3.14159265358979323846;
    const double f = duration > 0 ? t / duration : 0.0;
    TrackedPose p;
    if (kind == PathKind::Still) {
        p.position = {0.004 * std::sin(2 * kPi * f), 1.5 + 0.003 * std::sin(4 * kPi * f), 1.2};
        const double yaw = 0.03 * std::sin(2 * kPi * f);  // radians
        const Vec3 view{std::sin(yaw), -0.15, -std::cos(yaw)};
        p.forward = scale(view, -1.0 / norm(view));
        p.up = {0.0, 1.0, 0.0};
        return p;
    }
    const double phi = 2 * kPi * f + 0.25 * kPi;
    p.position = {1.3 * std::cos(phi), 1.5 + 0.12 * std::sin(2 * kPi * 3 * f), 0.9 * std::sin(phi)};
    // Towards the centre, swept +-35 degrees sideways, pitched from -35 to +15.
    const double to_centre = std::atan2(-p.position[2], -p.position[0]);
    const double yaw = to_centre + 0.61 * std::sin(2 * kPi * 4 * f);
    double pitch_deg = -10.0 + 25.0 * std::sin(2 * kPi * 3 * f + 1.0);
    if (kind == PathKind::HighFirst) {
        const double high = 27.0 + 12.0 * std::sin(2 * kPi * 3 * f);
        const double low = -20.0 + 15.0 * std::sin(2 * kPi * 3 * f + 1.0);
        const double w = smoothstep(0.45, 0.55, f);
        pitch_deg = (1 - w) * high + w * low;
    }
    const double pitch = pitch_deg * kPi / 180.0;
    const Vec3 view{std::cos(pitch) * std::cos(yaw), std::sin(pitch), std::cos(pitch) * std::sin(yaw)};
    p.forward = scale(view, -1.0);
    p.up = {0.0, 1.0, 0.0};
    return p;
}

// Focal length in camera-image pixels from the horizontal field of view, as
// the tracking reader derives it.
inline double focal_from_fov(std::uint32_t camera_width, double x_fov_degrees) {
    return (static_cast<double>(camera_width) * 0.5) /
           std::tan(x_fov_degrees * 0.017453292519943295 * 0.5);
}

// Intrinsics of the camera image (principal point at its centre) as the
// tracking reader builds them, then scaled to the depth image.
inline types::Intrinsics depth_intrinsics(std::uint32_t camera_width, std::uint32_t camera_height,
                                          double x_fov_degrees, std::uint32_t width,
                                          std::uint32_t height) {
    types::Intrinsics k;
    k.fx = k.fy = focal_from_fov(camera_width, x_fov_degrees);
    k.cx = camera_width * 0.5;
    k.cy = camera_height * 0.5;
    k.width = camera_width;
    k.height = camera_height;
    return k.scaled_to(width, height);
}

// World direction of the ray through the centre of pixel (col, row), scaled so
// that its camera z component is 1: the hit distance along it is the depth.
inline Vec3 pixel_ray(const std::array<double, 9>& R, const types::Intrinsics& k, std::uint32_t col,
                      std::uint32_t row) {
    const double xc = (col + 0.5 - k.cx) / k.fx;
    const double yc = (row + 0.5 - k.cy) / k.fy;
    return {R[0] * xc + R[1] * yc + R[2], R[3] * xc + R[4] * yc + R[5], R[6] * xc + R[7] * yc + R[8]};
}

// --- depth code --------------------------------------------------------------

// The depth video's code: inverted (near is bright), `full_scale_m` metres at
// code 0 of the 0..255 scale, in limited (16..235) or full range. Depths at
// or beyond full scale, and rays that hit nothing, get the "no depth" code
// (16 limited, 0 full), which the decoder takes for a sentinel.
struct DepthCode {
    bool full_range = false;
    double full_scale_m = 5.0;

    std::uint8_t no_depth() const { return full_range ? 0 : 16; }
    // One code step in metres.
    double quantum() const { return 1.0 / (255.0 / full_scale_m); }

    std::uint8_t encode(double depth) const {
        if (!(depth < full_scale_m) || !(depth > 0.0)) return no_depth();
        const double v = depth * (255.0 / full_scale_m);  // value on the 0..255 scale
        const double c = full_range ? 255.0 - v : 16.0 + (255.0 - v) * 219.0 / 255.0;
        const double lo = full_range ? 0.0 : 16.0;
        const double hi = full_range ? 255.0 : 235.0;
        return static_cast<std::uint8_t>(std::clamp(std::round(c), lo, hi));
    }

    // Metres of a code the way the depth decoder reads it (no sentinel test).
    double decode(std::uint8_t c) const {
        double e = c;
        if (!full_range) e = std::clamp((c - 16.0) * 255.0 / 219.0, 0.0, 255.0);
        return (255.0 - e) / (255.0 / full_scale_m);
    }
    // Whether the decoder's sentinels reject the code.
    bool is_sentinel(std::uint8_t c) const {
        return full_range ? (c == 0 || c == 255) : (c <= 16 || c >= 235);
    }
};

// --- rendering -----------------------------------------------------------------

// One rendered frame in display orientation: depth in metres (infinity where
// nothing was hit) and the colour of what each pixel sees.
struct Rendered {
    std::vector<double> depth;
    std::vector<Rgb> colour;
};

inline Rendered render(const Scene& scene, std::uint64_t k, std::uint64_t n,
                       const std::array<double, 9>& R, const Vec3& position,
                       const types::Intrinsics& K) {
    const std::vector<Box> boxes = scene.boxes_at(k, n);
    Rendered out;
    const std::size_t W = K.width, H = K.height;
    out.depth.resize(W * H);
    out.colour.resize(W * H);
    for (std::uint32_t row = 0; row < H; ++row)
        for (std::uint32_t col = 0; col < W; ++col) {
            const Hit h = cast(boxes, position, pixel_ray(R, K, col, row));
            out.depth[row * W + col] = h.t;
            out.colour[row * W + col] = scene.colour_of(boxes, h);
        }
    return out;
}

// --- display rotation ------------------------------------------------------------

// The clockwise display rotation the video decoder applies for the stream's
// "rotate" tag R. Remuxing with rotate=R stores a display matrix of R degrees
// counter-clockwise (270 reads back as -90); the decoder turns that into
// quarter turns clockwise: 90 -> 270, 180 -> 180, 270 -> 90.
inline int clockwise_rotation_for_tag(int tag) {
    const int ccw = ((tag % 360) + 360) % 360;
    return (360 - ccw) % 360;
}

// The coded (stored) plane that, turned clockwise by `cw` degrees, shows the
// display image `disp` of size dw x dh. Coded size is dh x dw for 90/270.
template <class T>
std::vector<T> to_coded(const std::vector<T>& disp, std::size_t dw, std::size_t dh, int cw) {
    std::vector<T> src(disp.size());
    if (cw == 90) {
        // out[j][k] = src[ph-1-k][j] with ph = dw rows, pw = dh columns.
        const std::size_t pw = dh, ph = dw;
        for (std::size_t r = 0; r < ph; ++r)
            for (std::size_t c = 0; c < pw; ++c) src[r * pw + c] = disp[c * dw + (dw - 1 - r)];
    } else if (cw == 270) {
        // out[j][k] = src[k][pw-1-j].
        const std::size_t pw = dh, ph = dw;
        for (std::size_t r = 0; r < ph; ++r)
            for (std::size_t c = 0; c < pw; ++c) src[r * pw + c] = disp[(dh - 1 - c) * dw + r];
    } else if (cw == 180) {
        for (std::size_t r = 0; r < dh; ++r)
            for (std::size_t c = 0; c < dw; ++c) src[r * dw + c] = disp[(dh - 1 - r) * dw + (dw - 1 - c)];
    } else {
        src = disp;
    }
    return src;
}

// --- noise -------------------------------------------------------------------

// Standard normal numbers from a fixed seed, the same on every platform:
// SplitMix64 for the uniforms and the Box-Muller transform (the standard
// library's distributions may differ between implementations).
class Gaussian {
public:
    explicit Gaussian(std::uint64_t seed) : state_(seed) {}
    double next() {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        constexpr double kTwoPi = 6.283185307179586;
        const double u1 = (static_cast<double>(bits() >> 11) + 0.5) * 0x1.0p-53;  // (0, 1)
        const double u2 = static_cast<double>(bits() >> 11) * 0x1.0p-53;          // [0, 1)
        const double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(kTwoPi * u2);
        have_spare_ = true;
        return r * std::cos(kTwoPi * u2);
    }

private:
    std::uint64_t bits() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
    double spare_ = 0.0;
    bool have_spare_ = false;
};

// --- clock ------------------------------------------------------------------------

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Tracking clock of the default take: 2025-04-20 00:00:00 UTC, in ticks.
inline constexpr std::int64_t kBaseDayTicks = 1'745'107'200LL * kTicksPerSecond;
// Without a timecode the take starts at 10:00:00 UTC that day.
inline constexpr std::int64_t kDefaultStartSeconds = 36'000;

// Parses HH:MM:SS:FF (or ';' before the frames) for the given frame rate;
// seconds since midnight.
inline std::optional<double> parse_timecode(const std::string& s, int fps) {
    int h, m, sec, fr;
    char sep;
    if (std::sscanf(s.c_str(), "%d:%d:%d%c%d", &h, &m, &sec, &sep, &fr) != 5) return std::nullopt;
    if ((sep != ':' && sep != ';') || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59 ||
        fr < 0 || fr >= fps)
        return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec + static_cast<double>(fr) / fps;
}

}  // namespace synth
