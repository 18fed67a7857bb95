// The preview driver on clouds holding values no picture can place: a far
// vertex is left out and said, the image is that of the cloud without it; a
// cloud of nothing drawable is refused naming it; a cloud that can be read
// only once (a pipe) is drawn as a file is.
#include "cli/preview_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "core/fmt.hpp"
#include "io/ply_writer.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kTracking =
    "{\"com\":\"meta\",\"camerawidth\":640,\"cameraheight\":480}\n"
    "{\"com\":\"render\",\"frmcnt\":7,\"td\":[{\"tag\":\"camera\",\"tstamp\":100,\"pose\":[0,1.5,0],"
    "\"forward\":[0,0,1],\"up\":[0,1,0],\"xFovDegrees\":60,\"cx\":320,\"cy\":240}]}\n";

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PreviewCmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("twk_preview_cmd_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        std::ofstream(dir_ / "t.jsonl") << kTracking;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A room in front of the tracked camera (which looks along -Z from
    // (0, 1.5, 0)), stored +Y-up, with the extra points given inserted in
    // its middle.
    fs::path cloud(const std::string& name, const std::vector<std::array<double, 3>>& extra = {}) {
        auto w = ply_writer::PlyWriter::create(dir_ / name, {"up_axis=y"});
        EXPECT_TRUE(w);
        int n = 0;
        for (int i = 0; i <= 60; ++i)
            for (int k = 0; k <= 40; ++k) {
                const std::array<std::uint8_t, 3> rgb{static_cast<std::uint8_t>(4 * i), 80,
                                                      static_cast<std::uint8_t>(6 * k)};
                EXPECT_TRUE(w->write_point({-3 + 0.1 * i, 0.0, -1 - 0.1 * k}, rgb));
                EXPECT_TRUE(w->write_point({-3 + 0.1 * i, 0.06 * k, -5.0}, rgb));
                if (++n == 1000)
                    for (const auto& p : extra) EXPECT_TRUE(w->write_point(p, {255, 255, 255}));
            }
        EXPECT_TRUE(std::move(*w).finish());
        return dir_ / name;
    }

    struct Run {
        error::ChainResult<void> result;
        std::string out, err;
    };
    Run preview(const fs::path& cloud, const fs::path& image, bool camera, cli::ViewArg view = cli::ViewArg::Top) {
        cli::Command::Preview a;
        a.cloud = cloud;
        a.out = image;
        a.view = view;
        a.width = 96;
        a.colour = true;
        if (camera) a.tracking = dir_ / "t.jsonl";
        std::ostringstream out, err;
        auto r = preview_cmd::run(a, out, err);
        return {std::move(r), out.str(), err.str()};
    }

    fs::path dir_;
};

constexpr std::uint64_t kRoom = 61 * 41 * 2;

TEST_F(PreviewCmdTest, AFarVertexIsLeftOutAndSaid) {
    const auto plain = cloud("plain.ply");
    const double inf = std::numeric_limits<double>::infinity();
    for (const bool camera : {false, true}) {
        for (auto view : {cli::ViewArg::Top, cli::ViewArg::Front, cli::ViewArg::Side}) {
            if (camera && view != cli::ViewArg::Top) continue;
            auto want = preview(plain, dir_ / "want.ppm", camera, view);
            ASSERT_TRUE(want.result) << want.result.error().report();
            for (const double far : {1e18, 1e30, 3.4e38, -3.4e38, inf}) {
                for (int axis = 0; axis < 3; ++axis) {
                    SCOPED_TRACE(::testing::Message() << far << " axis " << axis << " camera " << camera << " view "
                                                      << static_cast<int>(view));
                    std::array<double, 3> p{0.5, 1.0, -3.0};
                    p[axis] = far;
                    const auto with = cloud("far.ply", {p});
                    auto got = preview(with, dir_ / "got.ppm", camera, view);
                    ASSERT_TRUE(got.result) << got.result.error().report();
                    EXPECT_EQ(bytes(dir_ / "got.ppm"), bytes(dir_ / "want.ppm"));
                    const std::string note =
                        camera ? "note: 1 points left out of the picture (a coordinate infinite or beyond 1000000 m)\n"
                               : "note: 1 points left out of the picture (1 with a coordinate infinite or beyond "
                                 "1000000 m, 0 far outside the rest of the cloud)\n";
                    const std::string tail =
                        camera ? " (camera pose 0 of 1, tracking frame 7, cloud is +Y-up)\n" : std::string("\n");
                    EXPECT_EQ(got.out, note + fmt::format("{} points -> {}{}", kRoom + 1, dir_ / "got.ppm", tail));
                    EXPECT_EQ(got.err, "");
                }
            }
        }
    }
    // A stray within reach but far outside the room, on an axis of the view.
    const auto stray = cloud("stray.ply", {{4000, 0, -2}, {-4000, 0, -2}});
    auto got = preview(stray, dir_ / "got.ppm", false);
    ASSERT_TRUE(got.result);
    auto want = preview(plain, dir_ / "want.ppm", false);
    EXPECT_EQ(bytes(dir_ / "got.ppm"), bytes(dir_ / "want.ppm"));
    EXPECT_EQ(got.out, fmt::format("note: 2 points left out of the picture (0 with a coordinate infinite or beyond "
                                   "1000000 m, 2 far outside the rest of the cloud)\n{} points -> {}\n",
                                   kRoom + 2, dir_ / "got.ppm"));
    // An ordinary cloud says nothing more than its result line.
    EXPECT_EQ(want.out, fmt::format("{} points -> {}\n", kRoom, dir_ / "want.ppm"));
}

TEST_F(PreviewCmdTest, ACloudOfNothingDrawableIsRefusedNamingIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    auto write = [&](const std::string& name, const std::vector<std::array<double, 3>>& pts) {
        auto w = ply_writer::PlyWriter::create(dir_ / name, {});
        EXPECT_TRUE(w);
        for (const auto& p : pts) EXPECT_TRUE(w->write_point(p, {1, 2, 3}));
        EXPECT_TRUE(std::move(*w).finish());
        return dir_ / name;
    };
    const auto not_finite = write("nan.ply", {{nan, 0, 0}, {0, inf, 0}, {nan, nan, -inf}});
    const auto far = write("far.ply", {{1e30, 0, 0}, {0, -3.4e38, 1}, {nan, 1, 1}});
    for (const bool camera : {false, true}) {
        SCOPED_TRACE(camera);
        auto r = preview(not_finite, dir_ / "p.ppm", camera);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().report(),
                  fmt::format("Error: {} holds no point with finite coordinates (all 3 points have a NaN or infinite "
                              "coordinate)\n",
                              not_finite));
        EXPECT_FALSE(fs::exists(dir_ / "p.ppm"));
        EXPECT_EQ(r.out, "");
        auto f = preview(far, dir_ / "p.ppm", camera);
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error().report(),
                  fmt::format("Error: {} holds no point within 1000000 m of the origin (all 2 points with finite "
                              "coordinates lie farther out)\n",
                              far));
        EXPECT_FALSE(fs::exists(dir_ / "p.ppm"));
    }
    // No vertex at all is still the renderer's refusal.
    const auto empty = write("empty.ply", {});
    auto e = preview(empty, dir_ / "p.ppm", false);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().report(), fmt::format("Error: {}: no points to render\n", dir_ / "p.ppm"));
}

// A pipe can be read once: its points are kept for the passes after the
// first, and the image is that of the same cloud read from a file.
TEST_F(PreviewCmdTest, ACloudThroughAPipeIsDrawnAsAFileIs) {
    const auto file = cloud("room.ply", {{1e30, 0, 0}, {900, 0, -2}});
    for (const bool camera : {false, true}) {
        SCOPED_TRACE(camera);
        auto want = preview(file, dir_ / "want.ppm", camera);
        ASSERT_TRUE(want.result);
        const fs::path fifo = dir_ / "cloud.fifo";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::thread feeder([&] {
            std::ofstream out(fifo, std::ios::binary);
            out << bytes(file);
        });
        auto got = preview(fifo, dir_ / "got.ppm", camera);
        feeder.join();
        ASSERT_TRUE(got.result) << got.result.error().report();
        EXPECT_EQ(bytes(dir_ / "got.ppm"), bytes(dir_ / "want.ppm"));
        std::string expected = want.out;
        const std::string from = (dir_ / "want.ppm").string(), to = (dir_ / "got.ppm").string();
        expected.replace(expected.find(from), from.size(), to);
        EXPECT_EQ(got.out, expected);
    }
}

}  // namespace
