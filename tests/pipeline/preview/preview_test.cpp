#include "pipeline/preview.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using ply_writer::PlyPoint;

struct Image {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
    std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Image read_ppm(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    Image im;
    int maxv;
    in >> magic >> im.w >> im.h >> maxv;
    in.get();
    im.rgb.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(im.rgb.size(), static_cast<std::size_t>(im.w) * im.h * 3);
    return im;
}

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ("twk_preview_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm");
    }
    void TearDown() override { fs::remove(path_); }
    fs::path path_;
};

TEST_F(PreviewTest, SinglePointEachView) {
    for (auto [view, row_at_bottom] : {std::pair{preview::View::Top, false}, std::pair{preview::View::Front, true},
                                       std::pair{preview::View::Side, true}}) {
        ASSERT_TRUE(preview::render({PlyPoint{1, 2, 3, 9, 9, 9}}, view, 8, path_, false));
        auto im = read_ppm(path_);
        EXPECT_EQ(im.w, 8u);
        EXPECT_EQ(im.h, 8u);
        EXPECT_EQ(im.at(0, row_at_bottom ? 7 : 0), (std::array<std::uint8_t, 3>{255, 255, 255}));
    }
}

TEST_F(PreviewTest, GoldenTopViewAndColourMean) {
    // Two points share the top-left pixel, one sits alone at the far corner.
    std::vector<PlyPoint> pts = {{0, 0, 0, 255, 0, 0}, {0, 0, 0, 0, 0, 255}, {3, 0, 1, 0, 255, 0}};
    ASSERT_TRUE(preview::render(pts, preview::View::Top, 4, path_, true));
    auto im = read_ppm(path_);
    ASSERT_EQ(im.h, 1u);  // round(1 * 4 / 3) = 1
    // Reference = 99th percentile of {2, 1} = 2; count 2 is level 255.
    EXPECT_EQ(im.at(0, 0), (std::array<std::uint8_t, 3>{127, 0, 127}));
    const auto lone = static_cast<std::uint8_t>(40 + 215 * (std::log(2.0) / std::log(3.0)));
    EXPECT_EQ(im.at(3, 0), (std::array<std::uint8_t, 3>{0, static_cast<std::uint8_t>(255 * lone / 255), 0}));
    EXPECT_EQ(im.at(1, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST_F(PreviewTest, ShadingAndHeightRules) {
    EXPECT_EQ(preview::shade_level(1, 99), 72u);
    EXPECT_EQ(preview::shade_level(99, 99), 255u);
    EXPECT_EQ(preview::shade_level(500, 99), 255u);
    // A tall narrow cloud stops at 4096 rows.
    ASSERT_TRUE(preview::render({PlyPoint{0, 0, 0}, PlyPoint{1, 1000, 0}}, preview::View::Front, 10, path_, false));
    EXPECT_EQ(read_ppm(path_).h, 4096u);
    // NaN coordinates take no part in the bounds and are drawn at position 0;
    // infinite ones are left out.
    const double nan = std::nan("");
    ASSERT_TRUE(preview::render({PlyPoint{0, 0, 0}, PlyPoint{2, 0, 2}, PlyPoint{nan, 0, nan},
                                 PlyPoint{INFINITY, 0, 1}},
                                preview::View::Top, 4, path_, false));
    auto im = read_ppm(path_);
    EXPECT_EQ(im.h, 4u);
    EXPECT_EQ(im.at(0, 0)[0], 255);  // the NaN point joins the first one
}

TEST_F(PreviewTest, Refusals) {
    auto none = preview::render({}, preview::View::Top, 10, path_, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), path_.string() + ": no points to render");
    EXPECT_FALSE(fs::exists(path_));
    auto zero = preview::render({PlyPoint{}}, preview::View::Top, 0, path_, false);
    ASSERT_FALSE(zero);
    auto huge = preview::render({PlyPoint{0, 0, 0}, PlyPoint{1, 0, 1}}, preview::View::Top, 4000000000u, path_, false);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message().find("too large"), std::string::npos);
}

TEST_F(PreviewTest, FailedWriteKeepsTheEarlierImageAndLeavesNoTemporary) {
    test_support::SmallDisk disk("2m");
    if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path out = disk.path() / "top.ppm";
    { std::ofstream(out) << "an earlier image"; }
    // A square cloud 1500 pixels wide makes a 6.75 MB image: the disk fills
    // in the middle of it.
    const std::vector<PlyPoint> pts{{0, 0, 0}, {1, 0, 1}};
    auto r = preview::render(pts, preview::View::Top, 1500, out, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), out.string() + ": No space left on device (os error 28)");
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier image");
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1);

    // A render refused for its content leaves nothing either.
    auto none = preview::render({}, preview::View::Top, 10, disk.path() / "none.ppm", false);
    ASSERT_FALSE(none);
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1);
}

TEST_F(PreviewTest, OrthographicViewsTurnAZUpCloudBackFirst) {
    // An L of points stored +Y-up, and the same stored +Z-up.
    std::vector<PlyPoint> yup = {{0, 0, 0, 255, 0, 0}, {2, 0, 0, 0, 255, 0}, {0, 1, 0, 0, 0, 255},
                                 {0, 0, 3, 9, 9, 9},   {1, 0.5, 1, 90, 90, 90}};
    std::vector<PlyPoint> zup;
    for (const auto& p : yup) zup.push_back({p.x, -p.z, p.y, p.red, p.green, p.blue});
    for (auto view : {preview::View::Top, preview::View::Front, preview::View::Side}) {
        ASSERT_TRUE(preview::render(yup, view, 16, path_, true));
        const auto want = read_ppm(path_);
        ASSERT_TRUE(preview::render_with_up(zup, view, 16, path_, true, true));
        const auto got = read_ppm(path_);
        EXPECT_EQ(got.h, want.h) << static_cast<int>(view);
        EXPECT_EQ(got.rgb, want.rgb) << static_cast<int>(view);
        ASSERT_TRUE(preview::render_with_up(yup, view, 16, path_, true, false));
        EXPECT_EQ(read_ppm(path_).rgb, want.rgb) << static_cast<int>(view);
    }
    // From above the +Z-up cloud shows x across and depth down the rows:
    // 2 m by 3 m.
    ASSERT_TRUE(preview::render_with_up(zup, preview::View::Top, 16, path_, false, true));
    EXPECT_EQ(read_ppm(path_).h, 24u);
}

TEST_F(PreviewTest, PerspectiveNearestColourAndFrustum) {
    types::CameraSample cam;  // identity: camera looks along +Z from the origin
    types::Intrinsics in{10, 10, 5, 5, 10, 10};
    std::vector<PlyPoint> pts = {{0, 0, 2, 255, 0, 0}, {0, 0, 1, 0, 255, 0}, {0, 0, -1, 0, 0, 255},
                                 {0, 0, 0, 9, 9, 9}};
    ASSERT_TRUE(preview::render_from_camera_with_up(pts, cam, in, 10, path_, true, false));
    auto im = read_ppm(path_);
    EXPECT_EQ(im.at(5, 5), (std::array<std::uint8_t, 3>{0, 255, 0}));
    // Behind the camera only: nothing inside the frustum.
    auto r = preview::render_from_camera_with_up({PlyPoint{0, 0, -2}}, cam, in, 10, path_, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), path_.string() + ": no points fell inside the camera frustum");
    // A +Z-up cloud with the flag draws as the +Y-up cloud without it.
    std::vector<PlyPoint> zup;
    for (auto p : pts) zup.push_back({p.x, -p.z, p.y, p.red, p.green, p.blue});
    ASSERT_TRUE(preview::render_from_camera_with_up(zup, cam, in, 10, path_, true, true));
    EXPECT_EQ(read_ppm(path_).rgb, im.rgb);
    // Width so small that the height truncates to 0.
    types::Intrinsics wide{10, 10, 5, 5, 100, 10};
    EXPECT_FALSE(preview::render_from_camera_with_up(pts, cam, wide, 5, path_, false, false));
}

// The memory a preview may take is bounded: the widest orthographic image
// the command line allows fits the pixel cap, and a camera whose image is
// very tall for its width is refused before anything is allocated.
TEST_F(PreviewTest, ImageSizeIsBounded) {
    static_assert(std::uint64_t{preview::kMaxWidth} * 4096 <= preview::kMaxPixels);
    types::CameraSample cam;
    types::Intrinsics tall{10, 10, 5, 5, 10, 100};  // ten times taller than wide
    auto r = preview::render_from_camera_with_up({PlyPoint{0, 0, 1}}, cam, tall, preview::kMaxWidth, path_, false,
                                                 false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), path_.string() + ": a 8192x81920 preview is too large (at most 33554432 pixels)");
    EXPECT_FALSE(fs::exists(path_));
    // At the widest width, two points side by side make an image one row tall.
    ASSERT_TRUE(preview::render({PlyPoint{0, 0, 0}, PlyPoint{1, 0, 0}}, preview::View::Top, preview::kMaxWidth,
                                path_, false));
    const auto im = read_ppm(path_);
    EXPECT_EQ(im.w, preview::kMaxWidth);
    EXPECT_EQ(im.h, 1u);
}

}  // namespace
