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
#include <fcntl.h>
#include <fstream>
#include <functional>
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

    // The bytes of the room above with the given comments, stored +Z-up
    // ((x, y, z) -> (x, -z, y)) when asked, moved by `shift` (in the
    // tracking frame), and `rows` of floor (0 to 60).
    std::string room_bytes(const std::vector<std::string>& comments, bool z_up, double shift = 0, int rows = 60) {
        const fs::path p = dir_ / "room.tmp";
        auto w = ply_writer::PlyWriter::create(p, comments);
        EXPECT_TRUE(w);
        auto put = [&](double x, double y, double z) {
            x += shift;
            const std::array<double, 3> q = z_up ? std::array<double, 3>{x, -z, y} : std::array<double, 3>{x, y, z};
            EXPECT_TRUE(w->write_point(q, {200, 80, 40}));
        };
        for (int i = 0; i <= rows; ++i)
            for (int k = 0; k <= 40; ++k) {
                put(-3 + 0.1 * i, 0.0, -1 - 0.1 * k);
                put(-3 + 0.1 * i, 0.06 * k, -5.0);
            }
        EXPECT_TRUE(std::move(*w).finish());
        std::string b = bytes(p);
        fs::remove(p);
        return b;
    }
    fs::path put(const std::string& name, const std::string& b) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << b;
        return dir_ / name;
    }

    struct Run {
        error::ChainResult<void> result;
        std::string out, err;
    };
    Run preview(const fs::path& cloud, const fs::path& image, bool camera, cli::ViewArg view = cli::ViewArg::Top,
                const std::function<void()>& after_each_pass = {}, std::uint32_t width = 96) {
        cli::Command::Preview a;
        a.cloud = cloud;
        a.out = image;
        a.view = view;
        a.width = width;
        a.colour = true;
        if (camera) a.tracking = dir_ / "t.jsonl";
        std::ostringstream out, err;
        auto r = preview_cmd::run(a, out, err, after_each_pass);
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

// A cloud that another file is renamed over, or that is written over in
// place, between two passes of a preview: the passes read one descriptor,
// so a rename changes nothing; a cloud written over is refused naming it,
// and no image is put in place.
TEST_F(PreviewCmdTest, ACloudChangedBetweenPassesIsRefusedNeverDrawnFromTwo) {
    const std::string stated = room_bytes({"up_axis=z"}, true);
    const std::string bare = room_bytes({}, true);  // +Z-up, its comment dropped
    struct Change {
        const char* name;
        std::string before;
        std::string after;
        bool rename;  // else written over in place
    } changes[] = {
        {"renamed_over_same_count_no_comment", stated, room_bytes({}, false, 0), true},
        {"renamed_over_other_count", stated, room_bytes({"up_axis=z"}, true, 0, 30), true},
        {"renamed_over_moved", bare, room_bytes({}, true, 1.5), true},
        {"in_place_same_count_moved", stated, room_bytes({"up_axis=z"}, true, 1.5), false},
        {"in_place_same_count_no_comment", stated, room_bytes({}, true), false},
        {"in_place_other_count", bare, room_bytes({}, true, 0, 30), false},
        {"in_place_same_bytes_but_y_up_comment", bare, room_bytes({"up_axis=y"}, true), false},
    };
    for (const bool camera : {false, true}) {
        for (const auto& c : changes) {
            SCOPED_TRACE(::testing::Message() << c.name << (camera ? " camera" : " top"));
            // The image of the cloud as it was, for comparison.
            const fs::path original = put("original.ply", c.before);
            int want_passes = 0;
            auto want = preview(original, dir_ / "want.ppm", camera, cli::ViewArg::Top, [&] { ++want_passes; });
            ASSERT_TRUE(want.result) << want.result.error().report();
            // Written long ago, as a cloud read is: a write now changes its time.
            const fs::path cloud = put("cloud.ply", c.before);
            const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, cloud.c_str(), old, 0), 0);
            int passes = 0;
            const auto change = [&] {
                if (passes++ != 0) return;
                if (c.rename) {
                    put("new.ply", c.after);
                    fs::rename(dir_ / "new.ply", cloud);
                } else {
                    const int fd = ::open(cloud.c_str(), O_WRONLY | O_TRUNC);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(::write(fd, c.after.data(), c.after.size()), static_cast<ssize_t>(c.after.size()));
                    ::close(fd);
                }
            };
            fs::remove(dir_ / "got.ppm");
            auto got = preview(cloud, dir_ / "got.ppm", camera, cli::ViewArg::Top, change);
            if (want_passes < 2) {
                // One pass drew the picture before the change: it is the old cloud's.
                ASSERT_TRUE(got.result) << got.result.error().report();
                EXPECT_EQ(bytes(dir_ / "got.ppm"), bytes(dir_ / "want.ppm"));
                continue;
            }
            if (c.rename) {
                ASSERT_TRUE(got.result) << got.result.error().report();
                EXPECT_EQ(bytes(dir_ / "got.ppm"), bytes(dir_ / "want.ppm"));
                std::string expected = want.out;
                for (const auto& [from, to] : {std::pair{std::string("want.ppm"), std::string("got.ppm")},
                                               std::pair{std::string("original.ply"), std::string("cloud.ply")}})
                    for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from))
                        expected.replace(at, from.size(), to);
                EXPECT_EQ(got.out, expected);
                continue;
            }
            ASSERT_FALSE(got.result);
            EXPECT_EQ(got.result.error().report(), fmt::format("Error: {} changed while it was read\n", cloud));
            EXPECT_FALSE(fs::exists(dir_ / "got.ppm"));
            EXPECT_EQ(got.out.find(" points -> "), std::string::npos) << got.out;
        }
    }
}

// Other software drops the up-axis comment when it re-saves a cloud. The
// camera view reads such a cloud both ways and takes the one that puts
// clearly more of it in view, saying so; the top view says when the cloud
// looks stored +Z-up, and how to see its floor plan.
TEST_F(PreviewCmdTest, ACloudWithoutItsUpAxisCommentIsReadTheWayTheCameraSeesIt) {
    for (const bool z_up : {true, false}) {
        SCOPED_TRACE(z_up ? "stored +Z-up" : "stored +Y-up");
        const fs::path with = put("with.ply", room_bytes({z_up ? "up_axis=z" : "up_axis=y"}, z_up));
        const fs::path bare = put("bare.ply", room_bytes({"generated elsewhere"}, z_up));
        auto want = preview(with, dir_ / "want.ppm", true);
        ASSERT_TRUE(want.result) << want.result.error().report();
        auto got = preview(bare, dir_ / "got.ppm", true);
        ASSERT_TRUE(got.result) << got.result.error().report();
        EXPECT_EQ(bytes(dir_ / "got.ppm"), bytes(dir_ / "want.ppm"));
        const std::string counts = z_up ? "read +Y-up, 0 of its points fall in the camera's view, read +Z-up 3121"
                                        : "read +Y-up, 3121 of its points fall in the camera's view, read +Z-up 0";
        EXPECT_EQ(got.out,
                  fmt::format("note: {} has no up_axis comment; {}: it is taken as {}\n{} points -> {} (camera pose 0 "
                              "of 1, tracking frame 7, cloud is {})\n",
                              bare, counts,
                              z_up ? "+Z-up (`tarnwick build` writes +Z-up unless --y-up)" : "+Y-up", kRoom,
                              dir_ / "got.ppm", z_up ? "+Z-up, rotated back to project" : "+Y-up"));
        EXPECT_EQ(got.err, "");

        // The top view draws the cloud as stored, and says what to look at.
        auto top = preview(bare, dir_ / "top.ppm", false);
        ASSERT_TRUE(top.result);
        const std::string hint = fmt::format(
            "note: {} has no up_axis comment, so it is drawn as stored, +Y-up; but it reaches farther along y (4.00 "
            "m) than along z (2.40 m), as a room stored +Z-up does (`tarnwick build` writes +Z-up unless --y-up). "
            "If it is +Z-up, the top view shows an elevation and `--view front` its floor plan.\n",
            bare);
        EXPECT_EQ(top.out, (z_up ? hint : std::string()) + fmt::format("{} points -> {}\n", kRoom, dir_ / "top.ppm"));
        // With its comment, nothing is said.
        auto stated = preview(with, dir_ / "top.ppm", false);
        EXPECT_EQ(stated.out, fmt::format("{} points -> {}\n", kRoom, dir_ / "top.ppm"));
    }
}

// The camera view's size follows from the width: too large an image is
// refused naming --width and the widest that fits, before the cloud is read.
TEST_F(PreviewCmdTest, ACameraViewTooLargeNamesTheWidth) {
    const auto c = cloud("room.ply");
    auto r = preview(c, dir_ / "p.ppm", true, cli::ViewArg::Top, {}, 8192);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().report(),
              "Error: --width 8192 makes the camera view 8192x6144 (the camera's 640x480 image scaled), more than "
              "the 33554432 pixels a preview may have: give --width 6689 or less\n");
    EXPECT_FALSE(fs::exists(dir_ / "p.ppm"));
    types::Intrinsics in;
    in.width = 640;
    in.height = 480;
    EXPECT_EQ(preview::widest_camera_view(in), 6689u);
    EXPECT_LE(6689ull * preview::camera_view_height(6689, in), preview::kMaxPixels);
    EXPECT_GT(6690ull * preview::camera_view_height(6690, in), preview::kMaxPixels);
    in.width = 480;
    in.height = 640;  // upright: taller than wide
    const std::uint32_t w = preview::widest_camera_view(in);
    EXPECT_LE(std::uint64_t{w} * preview::camera_view_height(w, in), preview::kMaxPixels);
    EXPECT_GT(std::uint64_t{w + 1} * preview::camera_view_height(w + 1, in), preview::kMaxPixels);
    in.width = 4000;
    in.height = 10;  // a strip: any width the command line takes fits
    EXPECT_EQ(preview::widest_camera_view(in), preview::kMaxWidth);
}

}  // namespace
