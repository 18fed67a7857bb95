// The depth camera's model measured the way its figures were measured: noise
// on flat targets at known distances and angles, mixed pixels and dropouts
// counted against the exact depths, and the generator's sensor options seen
// in the codes it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/twk_synth/scene.hpp"
#include "tools/twk_synth/sensor.hpp"

namespace {

namespace fs = std::filesystem;
using synth::Vec3;

constexpr double kDeg = 0.017453292519943295;

// A bare room, 12 m deep, and a camera in it looking down -z with a yaw
// (degrees), so the far wall is seen square on (yaw 0) or slanted.
struct View {
    std::vector<synth::Box> boxes;
    std::array<double, 9> R{};
    Vec3 position{};
    types::Intrinsics K = synth::depth_intrinsics(1920, 1440, 63.0, 256, 192);

    static View facing_wall(double distance, double yaw_deg = 0.0, bool with_box = false) {
        View s;
        s.boxes.push_back({"room", {-6.0, 0.0, -6.0}, {6.0, 3.0, 6.0}, {}, true});
        if (with_box) s.boxes.push_back({"box", {-0.4, 0.8, -6.0 + distance / 2 - 0.2}, {0.4, 2.2, -6.0 + distance / 2}, {}, false});
        s.position = {0.0, 1.5, -6.0 + distance};
        const Vec3 view{std::sin(yaw_deg * kDeg), 0.0, -std::cos(yaw_deg * kDeg)};
        s.R = *synth::rotation_from(synth::TrackedPose{s.position, synth::scale(view, -1.0), {0.0, 1.0, 0.0}});
        return s;
    }
    std::vector<double> exact() const {
        return synth::sense(synth::SensorModel{}, boxes, R, position, K, 0);
    }
    std::vector<double> sensed(const synth::SensorModel& m, std::uint64_t frame = 0) const {
        return synth::sense(m, boxes, R, position, K, frame);
    }
};

double sd_of(const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double s = 0;
    for (double x : v) s += (x - mean) * (x - mean);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}

TEST(SynthSensor, ExactModelLeavesTheRenderedDepths) {
    const View s = View::facing_wall(2.0, 20.0, true);
    const synth::Scene scene{s.boxes, {}, std::nullopt};
    const synth::Rendered r = synth::render(scene, 0, 1, s.R, s.position, s.K);
    EXPECT_FALSE(synth::SensorModel{}.enabled());
    EXPECT_EQ(s.exact(), r.depth);
}

TEST(SynthSensor, AxialNoiseGrowsWithTheSquareOfTheDistance) {
    // A wall seen square on sits at one depth across the image; the sd of
    // the readings at each distance, fitted as a + b (z - 0.4)^2, gives back
    // the measured coefficients.
    synth::SensorModel m;
    m.axial_scale = 1.0;
    std::vector<double> zs, sds;
    for (const double z : {0.8, 1.5, 2.5, 3.5, 4.5, 5.5}) {
        const View s = View::facing_wall(z);
        std::vector<double> errors;
        for (std::uint64_t frame = 0; frame < 3; ++frame) {
            const auto d = s.sensed(m, frame);
            // The middle of the image, within 10 degrees of the normal.
            for (std::uint32_t row = 76; row < 116; ++row)
                for (std::uint32_t col = 108; col < 148; ++col) errors.push_back(d[row * 256 + col] - z);
        }
        const double sd = sd_of(errors);
        EXPECT_NEAR(sd / synth::axial_sd(z, 0.0), 1.0, 0.04) << "z " << z;
        zs.push_back((z - 0.4) * (z - 0.4));
        sds.push_back(sd);
    }
    // Least squares of sd on (z - 0.4)^2.
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < zs.size(); ++i) mx += zs[i], my += sds[i];
    mx /= static_cast<double>(zs.size());
    my /= static_cast<double>(zs.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < zs.size(); ++i) sxy += (zs[i] - mx) * (sds[i] - my), sxx += (zs[i] - mx) * (zs[i] - mx);
    const double b = sxy / sxx, a = my - b * mx;
    EXPECT_NEAR(b, 0.0019, 0.0019 * 0.04);
    EXPECT_NEAR(a, 0.0012, 0.0008);
    // Twice the scale, twice the sd.
    m.axial_scale = 2.0;
    const auto d = View::facing_wall(3.0).sensed(m);
    std::vector<double> errors;
    for (std::uint32_t row = 76; row < 116; ++row)
        for (std::uint32_t col = 108; col < 148; ++col) errors.push_back(d[row * 256 + col] - 3.0);
    EXPECT_NEAR(sd_of(errors) / synth::axial_sd(3.0, 0.0), 2.0, 0.12);
}

TEST(SynthSensor, AxialNoiseGrowsAtObliqueIncidence) {
    EXPECT_NEAR(synth::axial_sd(2.0, 0.0), 0.0012 + 0.0019 * 1.6 * 1.6, 1e-15);
    // 60 degrees: g = (pi/3) / (pi/6) = 2.
    EXPECT_NEAR(synth::axial_sd(4.0, 60 * kDeg), 0.0012 + 0.0019 * 3.6 * 3.6 + 0.0001 / 2.0 * 4.0, 1e-12);
    // Bounded towards grazing incidence.
    EXPECT_EQ(synth::axial_sd(2.0, 89.9 * kDeg), synth::axial_sd(2.0, 80 * kDeg));
}

TEST(SynthSensor, LateralJitterMovesWhereAPixelSamples) {
    // On a wall slanted 45 degrees the depth changes along a row; a sample
    // moved by dx pixels reads the depth dx further on, so the reading's
    // error over the local slope measures the jitter in pixels.
    synth::SensorModel m;
    m.lateral_px = 0.8;
    const View s = View::facing_wall(3.0, 45.0);
    const auto exact = s.exact();
    std::vector<double> moved;
    for (std::uint64_t frame = 0; frame < 2; ++frame) {
        const auto d = s.sensed(m, frame);
        for (std::uint32_t row = 60; row < 130; ++row)
            for (std::uint32_t col = 60; col < 200; ++col) {
                const std::size_t i = row * 256 + col;
                const double slope = (exact[i + 1] - exact[i - 1]) / 2;
                ASSERT_GT(std::fabs(slope), 1e-3);
                moved.push_back((d[i] - exact[i]) / slope);
            }
    }
    // Horizontal and vertical jitter are alike; along a row only the
    // horizontal one changes the depth.
    EXPECT_NEAR(sd_of(moved), synth::lateral_sd(0.8, 45 * kDeg), 0.04);
    EXPECT_NEAR(synth::lateral_sd(0.8, 45 * kDeg), 0.8 + 0.035, 1e-12);
}

// Whether pixel i of the exact image has a neighbour (of eight) across a
// depth jump of more than 5 cm, and the range of depths around it.
struct Around {
    bool edge = false;
    double lo = 0, hi = 0;
};
Around around(const std::vector<double>& exact, std::size_t row, std::size_t col, std::size_t W, std::size_t H) {
    Around a{false, exact[row * W + col], exact[row * W + col]};
    for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx) {
            const long r = static_cast<long>(row) + dy, c = static_cast<long>(col) + dx;
            if (r < 0 || c < 0 || r >= static_cast<long>(H) || c >= static_cast<long>(W)) continue;
            const double n = exact[static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)];
            a.lo = std::min(a.lo, n);
            a.hi = std::max(a.hi, n);
            if (std::fabs(n - exact[row * W + col]) > 0.05) a.edge = true;
        }
    return a;
}

TEST(SynthSensor, MixedPixelsOnlyAtDepthEdgesAndBetweenTheSurfaces) {
    // A box 1.5 m in front of a wall 3 m away: its outline is the only
    // depth edge in view.
    const View s = View::facing_wall(3.0, 10.0, true);
    const auto exact = s.exact();
    for (const double share : {1.0, 0.3}) {
        synth::SensorModel m;
        m.mixed_share = share;
        const auto d = s.sensed(m);
        std::size_t edges = 0, mixed = 0;
        for (std::size_t row = 0; row < 192; ++row)
            for (std::size_t col = 0; col < 256; ++col) {
                const std::size_t i = row * 256 + col;
                const Around a = around(exact, row, col, 256, 192);
                edges += a.edge;
                if (d[i] == exact[i]) continue;
                ++mixed;
                ASSERT_TRUE(a.edge) << "pixel " << col << "," << row << " changed away from an edge";
                ASSERT_GT(d[i], a.lo);
                ASSERT_LT(d[i], a.hi);
            }
        ASSERT_GT(edges, 200u);
        EXPECT_NEAR(static_cast<double>(mixed) / static_cast<double>(edges), share, 0.06) << share;
    }
}

TEST(SynthSensor, EdgeDropoutsOnlyOnTheFarSide) {
    const View s = View::facing_wall(3.0, 10.0, true);
    const auto exact = s.exact();
    synth::SensorModel m;
    m.edge_hole_share = 1.0;
    const auto d = s.sensed(m);
    std::size_t dropped = 0, far_side = 0;
    for (std::size_t row = 0; row < 192; ++row)
        for (std::size_t col = 0; col < 256; ++col) {
            const std::size_t i = row * 256 + col;
            const Around a = around(exact, row, col, 256, 192);
            const bool far = a.edge && a.lo < exact[i] - 0.05;
            far_side += far;
            if (std::isfinite(d[i])) {
                ASSERT_EQ(d[i], exact[i]);
                continue;
            }
            ++dropped;
            ASSERT_TRUE(far) << "pixel " << col << "," << row << " dropped off the far side of an edge";
        }
    EXPECT_GT(far_side, 100u);
    EXPECT_EQ(dropped, far_side);
}

TEST(SynthSensor, RandomHolesAtTheShareAsked) {
    const View s = View::facing_wall(2.0);
    const auto exact = s.exact();
    for (const double share : {0.01, 0.05, 0.2}) {
        synth::SensorModel m;
        m.hole_share = share;
        const auto d = s.sensed(m);
        std::size_t holes = 0;
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (std::isfinite(d[i])) {
                ASSERT_EQ(d[i], exact[i]);
            } else {
                ++holes;
            }
        }
        // 49,152 pixels: the binomial sd is at most 0.2%.
        EXPECT_NEAR(static_cast<double>(holes) / static_cast<double>(d.size()), share, 0.006) << share;
    }
}

TEST(SynthSensor, GrazingSurfacesDropOut) {
    // Low over the floor looking along it: incidence from about 50 degrees
    // at the bottom of the image to nearly 90 at the horizon.
    View s;
    s.boxes.push_back({"room", {-6.0, 0.0, -6.0}, {6.0, 3.0, 6.0}, {}, true});
    s.position = {0.0, 0.5, 5.5};
    const Vec3 view{0.0, -std::sin(15 * kDeg), -std::cos(15 * kDeg)};
    s.R = *synth::rotation_from(synth::TrackedPose{s.position, synth::scale(view, -1.0), {0.0, 1.0, 0.0}});
    synth::SensorModel m;
    m.grazing_deg = 70.0;
    const auto d = s.sensed(m);
    const auto exact = s.exact();
    std::size_t kept_below = 0, below = 0, middle = 0, middle_dropped = 0;
    for (std::uint32_t row = 0; row < 192; ++row)
        for (std::uint32_t col = 0; col < 256; ++col) {
            const std::size_t i = row * 256 + col;
            const Vec3 ray = synth::pixel_ray(s.R, s.K, col, row);
            if (!(ray[1] < 0) || !std::isfinite(exact[i])) continue;
            const Vec3 hit = synth::add(s.position, synth::scale(ray, exact[i]));
            if (hit[1] > 1e-9) continue;  // a wall, not the floor
            const double theta = std::acos(-ray[1] / synth::norm(ray)) / kDeg;
            if (theta < 69.9) {
                ++below;
                kept_below += std::isfinite(d[i]);
            } else if (theta > 85.1) {
                ASSERT_FALSE(std::isfinite(d[i])) << theta;
            } else if (theta > 76 && theta < 79) {
                ++middle;
                middle_dropped += !std::isfinite(d[i]);
            }
        }
    EXPECT_GT(below, 1000u);
    EXPECT_EQ(kept_below, below);
    ASSERT_GT(middle, 300u);
    // 77.5 degrees is half way up the 15-degree ramp.
    EXPECT_NEAR(static_cast<double>(middle_dropped) / static_cast<double>(middle), 0.5, 0.08);
}

TEST(SynthSensor, SeededAndFramesDiffer) {
    const View s = View::facing_wall(3.0, 10.0, true);
    synth::SensorModel m = synth::SensorModel::realistic();
    const auto a = s.sensed(m, 4);
    EXPECT_EQ(a, s.sensed(m, 4));
    EXPECT_NE(a, s.sensed(m, 5));
    m.seed = 2;
    EXPECT_NE(a, s.sensed(m, 4));
}

// --- through the generator --------------------------------------------------

std::vector<char> codes_of(const std::string& options) {
    const fs::path dir = fs::temp_directory_path() / ("twk_synth_sensor_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out '" + dir.string() +
                            "' --size 64x48 --frames 4 --keep-raw " + options + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << options;
    std::ifstream f(dir / "codes.yuv", std::ios::binary);
    std::vector<char> out((std::istreambuf_iterator<char>(f)), {});
    fs::remove_all(dir);
    return out;
}

TEST(SynthSensorTool, OptionsSeedsAndPresetOverrides) {
    const auto exact = codes_of("");
    ASSERT_FALSE(exact.empty());
    const auto real3 = codes_of("--sensor realistic --seed 3");
    EXPECT_NE(real3, exact);
    EXPECT_EQ(codes_of("--seed 3 --sensor realistic"), real3);
    EXPECT_NE(codes_of("--sensor realistic --seed 4"), real3);
    // Every knob at zero, before or after the preset: the exact codes.
    EXPECT_EQ(codes_of("--axial-noise 0 --sensor realistic --lateral-noise 0 --mixed-pixels 0 --edge-holes 0 "
                       "--grazing-deg 90 --holes 0"),
              exact);
    // A seed alone changes nothing.
    EXPECT_EQ(codes_of("--seed 9"), exact);
}

TEST(SynthSensorTool, BadValuesAreUsageErrors) {
    for (const char* bad : {"--sensor kinect", "--holes 1.5", "--holes -0.1", "--grazing-deg 91", "--axial-noise x",
                            "--seed -1", "--scan perfect", "--scan-cell 0", "--scan-moved 1.5", "--lateral-noise"}) {
        const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out /tmp/never " + bad + " >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << bad;
    }
}

}  // namespace
