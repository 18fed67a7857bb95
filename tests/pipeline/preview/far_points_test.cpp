// Pictures drawn from a cloud read in blocks, and what they leave out: a
// cloud of ordinary points gives the image of the renderer as it is defined
// (bounds over every point, NaN at the start of its axis) byte for byte,
// whatever the blocks; a point no picture can place, or a stray far outside
// the rest, is left out and counted instead of shrinking the picture.
#include "pipeline/preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ply_writer::PlyPoint;

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The orthographic picture as defined, over a cloud whose coordinates are
// all finite or NaN: the bounds over every non-NaN coordinate, a NaN drawn
// at position 0 of its axis.
std::string reference_picture(const std::vector<PlyPoint>& pts, preview::View view, std::uint32_t width,
                              bool colour) {
    auto uv = [&](const PlyPoint& p) -> std::pair<double, double> {
        switch (view) {
            case preview::View::Top: return {p.x, p.z};
            case preview::View::Front: return {p.x, p.y};
            case preview::View::Side: return {p.z, p.y};
        }
        return {0, 0};
    };
    double umin = INFINITY, umax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
    for (const auto& p : pts) {
        auto [u, v] = uv(p);
        if (!std::isnan(u)) umin = std::min(umin, u), umax = std::max(umax, u);
        if (!std::isnan(v)) vmin = std::min(vmin, v), vmax = std::max(vmax, v);
    }
    const double su = std::max(umax - umin, 1e-6), sv = std::max(vmax - vmin, 1e-6);
    auto rnd = [](double x) -> std::uint32_t {
        const double r = std::round(x);
        return std::isnan(r) || r < 0 ? 0 : static_cast<std::uint32_t>(std::min(r, 4294967295.0));
    };
    std::uint32_t h = std::clamp<std::uint32_t>(rnd(sv * width / su), 1, 4096);
    std::vector<std::uint32_t> n(std::size_t{width} * h), r(n.size()), g(n.size()), b(n.size());
    for (const auto& p : pts) {
        auto [u, v] = uv(p);
        const std::uint32_t col = std::min(width - 1, rnd((u - umin) / su * (width - 1)));
        const std::uint32_t rr = std::min(h - 1, rnd((v - vmin) / sv * (h - 1)));
        const std::uint32_t row = view == preview::View::Top ? rr : (h - 1) - rr;
        const std::size_t i = std::size_t{row} * width + col;
        ++n[i], r[i] += p.red, g[i] += p.green, b[i] += p.blue;
    }
    const std::uint32_t ref = preview::reference_density(n);
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(h) + "\n255\n";
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] == 0) {
            out.append(3, '\0');
            continue;
        }
        const std::uint32_t level = preview::shade_level(n[i], ref);
        for (const std::uint32_t sum : {r[i], g[i], b[i]})
            out.push_back(static_cast<char>(colour ? std::min<std::uint32_t>(255, (sum / n[i]) * level / 255) : level));
    }
    return out;
}

// A room 5 x 2.6 x 4 m of seeded points with a little noise and colour.
std::vector<PlyPoint> room(std::uint64_t seed, int n) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<PlyPoint> pts;
    for (int i = 0; i < n; ++i) {
        const double a = u(g), b = u(g);
        PlyPoint p;
        switch (i % 4) {
            case 0: p = {5 * a, 0, 4 * b}; break;
            case 1: p = {5 * a, 2.6 * b, 0}; break;
            case 2: p = {0, 2.6 * a, 4 * b}; break;
            default: p = {5 * a, 2.6, 4 * b}; break;
        }
        p.x += 0.01 * u(g) - 1.3, p.z += 0.01 * u(g) + 0.4;
        p.red = static_cast<std::uint8_t>(g()), p.green = static_cast<std::uint8_t>(g()),
        p.blue = static_cast<std::uint8_t>(g());
        pts.push_back(p);
    }
    return pts;
}

class FarPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ("twk_preview_far_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm");
    }
    void TearDown() override { fs::remove(path_); }

    // The orthographic picture drawn pass by pass, in blocks of `block`.
    std::string picture_in_blocks(const std::vector<PlyPoint>& pts, preview::View view, std::uint32_t width,
                                  bool colour, std::size_t block, preview::LeftOut* left = nullptr) {
        auto each = [&](auto&& use) {
            for (std::size_t i = 0; i < pts.size(); i += block)
                use(std::vector<PlyPoint>(pts.begin() + i, pts.begin() + std::min(pts.size(), i + block)));
        };
        preview::OrthoPicture pic(view, width, false);
        each([&](const std::vector<PlyPoint>& b) { pic.measure(b); });
        if (pic.settle()) each([&](const std::vector<PlyPoint>& b) { pic.measure_kept(b); });
        EXPECT_TRUE(pic.start(path_));
        each([&](const std::vector<PlyPoint>& b) { pic.draw(b); });
        auto out = preview::Output::create(path_);
        EXPECT_TRUE(out);
        EXPECT_TRUE(pic.finish(*out, colour));
        if (left) *left = pic.left_out();
        return bytes(path_);
    }

    fs::path path_;
};

TEST_F(FarPointsTest, OrdinaryCloudsGiveTheDefinedPictureWhateverTheBlocks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        auto pts = room(seed, 3000 + 700 * static_cast<int>(seed));
        // NaN coordinates, a point seen through a window 30 m off, and a
        // few below the floor: all ordinary.
        if (seed % 2 == 0) pts.insert(pts.begin() + 17, PlyPoint{nan, 1, 2});
        if (seed % 3 == 0) pts.push_back(PlyPoint{1, nan, nan});
        if (seed >= 4) pts.push_back(PlyPoint{31, 1.2, -3});
        if (seed == 5) pts.push_back(PlyPoint{0.5, -0.4, 1});
        for (auto view : {preview::View::Top, preview::View::Front, preview::View::Side})
            for (const bool colour : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed << " view " << static_cast<int>(view)
                                                  << " colour " << colour);
                const std::string want = reference_picture(pts, view, 120, colour);
                ASSERT_TRUE(preview::render(pts, view, 120, path_, colour));
                EXPECT_EQ(bytes(path_), want);
                for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
                    preview::LeftOut left;
                    EXPECT_EQ(picture_in_blocks(pts, view, 120, colour, block, &left), want) << block;
                    EXPECT_EQ(left.total(), 0u);
                }
            }
    }
}

// One far point among 60,000 on a horizontal axis, as a float can hold it:
// the picture is that of the cloud without it, and the point is counted.
TEST_F(FarPointsTest, AFarPointIsLeftOutAndCounted) {
    const auto pts = room(11, 60000);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        bool unreachable;  // else a stray
    } cases[] = {{1e18, true}, {1e30, true}, {-3.4e38, true}, {inf, true}, {1000000.5, true}, {-2e5, false}, {-120, false}};
    for (const auto& c : cases) {
        for (auto view : {preview::View::Top, preview::View::Front, preview::View::Side}) {
            SCOPED_TRACE(::testing::Message() << c.value << " view " << static_cast<int>(view));
            const std::string want = reference_picture(pts, view, 300, true);
            // On the view's horizontal axis, and on its vertical one.
            for (const int axis : {0, 1, 2}) {
                auto with = pts;
                PlyPoint p{1, 1, 1, 255, 0, 0};
                (axis == 0 ? p.x : axis == 1 ? p.y : p.z) = c.value;
                with.insert(with.begin() + 30000, p);
                // A stray counts only along the two axes of the view.
                const bool along = view == preview::View::Top ? axis != 1
                                   : view == preview::View::Front ? axis != 2 : axis != 0;
                preview::LeftOut left;
                const std::string got = picture_in_blocks(with, view, 300, true, 65536, &left);
                if (c.unreachable || along) EXPECT_EQ(got, want) << axis;
                if (c.unreachable) {
                    EXPECT_EQ(left.unreachable, 1u);
                    EXPECT_EQ(left.stray, 0u);
                } else if (along) {
                    EXPECT_EQ(left.unreachable, 0u);
                    EXPECT_EQ(left.stray, 1u);
                }
                if (axis != 0) continue;
                ASSERT_TRUE(preview::render(with, view, 300, path_, true));
                if (c.unreachable || along) EXPECT_EQ(bytes(path_), want);
            }
        }
    }
}

TEST_F(FarPointsTest, TheCameraViewLeavesOutPointsOutOfReach) {
    types::CameraSample cam;  // at the origin, looking along +Z
    cam.position = {1, 1.3, -4};
    const types::Intrinsics in{500, 500, 320, 240, 640, 480};
    const auto pts = room(3, 20000);
    ASSERT_TRUE(preview::render_from_camera_with_up(pts, cam, in, 160, path_, true, false));
    const std::string want = bytes(path_);
    for (const double far : {1e18, 1e30, 3.4e38, -3.4e38, 2e6}) {
        for (const int axis : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << far << " axis " << axis);
            auto with = pts;
            // Right in front of the camera but for the far coordinate.
            PlyPoint p{1, 1.3, 1e5, 255, 0, 0};
            (axis == 0 ? p.x : axis == 1 ? p.y : p.z) = far;
            with.push_back(p);
            preview::CameraPicture pic(cam, in, 160, false);
            ASSERT_TRUE(pic.start(path_));
            pic.draw(with);
            auto out = preview::Output::create(path_);
            ASSERT_TRUE(out);
            ASSERT_TRUE(pic.finish(*out, true));
            EXPECT_EQ(bytes(path_), want);
            EXPECT_EQ(pic.left_out().unreachable, 1u);
        }
    }
}

}  // namespace
