// Inputs that the passes could not use are refused at set-up, by the same
// rule the passes apply, before any pass starts and with the earlier output
// left as it was; an input the build will not read is noted.
#include "fixture.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "pipeline/build_internal.hpp"
#include "recording_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::Event;
using testing_build::RecordingProgress;
using testing_build::TempDir;

using testing_build::config_for;
using testing_build::starts_with;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the tracking file's meta line: the camera image size it states.
void set_camera_size(const fs::path& tracking, std::uint32_t width, std::uint32_t height) {
    const std::string text = read_text(tracking);
    const auto eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos);
    std::ofstream(tracking, std::ios::binary | std::ios::trunc)
        << "{\"com\":\"meta\",\"camerawidth\":" << width << ",\"cameraheight\":" << height << "}"
        << text.substr(eol);
}

// The run was refused before the first pass: no phase began, and the earlier
// cloud at the output path is untouched with no temporary beside it.
void expect_refused_at_set_up(const RecordingProgress& rec, const fs::path& out, const std::string& earlier) {
    for (const auto& e : rec.events) EXPECT_NE(e.kind, Event::PhaseStart) << "refused in pass " << +e.index;
    EXPECT_EQ(read_text(out), earlier);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{out.filename().string()});
}

// Builds over an earlier cloud at cfg.out: an accepted build writes points,
// a refused one fails before the first pass with a message that begins
// with `refusal` and leaves the earlier cloud as it was.
void expect_accepted_or_refused(const build::Config& cfg, bool accepted, const std::string& refusal) {
    std::ofstream(cfg.out) << "an earlier cloud";
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    if (accepted) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_GT(r->written, 0u);
        return;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(starts_with(r.error().message, refusal)) << r.error().message;
    expect_refused_at_set_up(rec, cfg.out, "an earlier cloud");
}

TEST(BuildChecks, CameraVideoLayoutsThatPassThreeCannotReadAreRefusedAtSetUp) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 8;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    struct Case {
        const char* pix_fmt;
        bool accepted;
    };
    // Flat red frames stored as they are, one layout per case: the planar
    // 8-bit YUV layouts are read; interleaved chroma, no chroma at all and
    // 4:1:1 are not.
    const Case cases[] = {
        {"nv12", false}, {"gray", false}, {"yuv411p", false},
        {"yuv444p", true}, {"yuv422p", true}, {"yuvj420p", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pix_fmt);
        const fs::path video = tmp / (std::string("camera_") + c.pix_fmt + ".nut");
        testing_build::must_run("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=32x24:r=25:d=0.4 -pix_fmt " +
                                std::string(c.pix_fmt) + " -c:v rawvideo " + testing_build::quote(video));
        const fs::path dir = tmp / (std::string("out_") + c.pix_fmt);
        fs::create_directories(dir);
        auto cfg = config_for(cap, dir / "rgb.ply");
        cfg.color_by = build::ColorBy::Rgb;
        cfg.video = video;
        std::ofstream(cfg.out) << "an earlier cloud";
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        if (!c.accepted) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, video.string() + ": camera video frames are " + c.pix_fmt +
                                             "; colouring reads 8-bit planar YUV only (yuv420p, yuv422p or yuv444p)");
            expect_refused_at_set_up(rec, cfg.out, "an earlier cloud");
            continue;
        }
        // What set-up accepts, pass 3 colours.
        ASSERT_TRUE(r.has_value()) << r.error().message;
        auto pts = ply_writer::read_ply(cfg.out);
        ASSERT_TRUE(pts.has_value());
        ASSERT_FALSE(pts->empty());
        for (const auto& p : *pts) {
            ASSERT_GT(p.red, 200);
            ASSERT_LT(p.green, 60);
            ASSERT_LT(p.blue, 60);
        }
    }
}

TEST(BuildChecks, DepthVideoOfAnotherAspectThanTheCameraIsRefusedNamingBothSizes) {
    struct Case {
        const char* name;
        std::uint32_t depth_w, depth_h, camera_w, camera_h;
        bool accepted;
    };
    const Case cases[] = {
        // The frames transposed, with no rotation tag to say so.
        {"transposed", 24, 32, 320, 240, false},
        {"4:3 frames of a 16:9 camera", 32, 24, 320, 180, false},
        // Scaled by one factor and rounded to whole pixels.
        {"rounded", 32, 24, 330, 240, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        CaptureSpec shape;
        shape.frames = 6;
        shape.width = c.depth_w;
        shape.height = c.depth_h;
        const Capture cap = testing_build::make_capture(tmp.path(), shape);
        set_camera_size(cap.tracking, c.camera_w, c.camera_h);
        fs::create_directories(tmp / "out");
        const std::string sizes = "depth video " + cap.depth.string() + " is " + std::to_string(c.depth_w) + "x" +
                                  std::to_string(c.depth_h) + " but the tracking's camera image is " +
                                  std::to_string(c.camera_w) + "x" + std::to_string(c.camera_h) +
                                  ": their aspect ratios differ";
        expect_accepted_or_refused(config_for(cap, tmp / "out" / "cloud.ply"), c.accepted, sizes);
    }
}

// The camera video is read at each depth pixel's place scaled axis by axis:
// one of another aspect than the tracking camera (transposed, say) would
// colour the points from the wrong places, and is refused before pass 1.
TEST(BuildChecks, CameraVideoOfAnotherAspectThanTheTrackingIsRefusedNamingBothSizes) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 6;
    shape.colour_video = true;  // 32 x 24, left half red, right half blue
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    const fs::path transposed = tmp / "transposed.mp4";
    testing_build::must_run("ffmpeg -loglevel error -y -i " + testing_build::quote(cap.video) +
                            " -vf transpose=1 -c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p " +
                            testing_build::quote(transposed));
    struct Case {
        const char* name;
        fs::path video;  // empty: a flat red video of `size` made here
        const char* size;
        bool accepted;
    };
    const Case cases[] = {
        {"transposed", transposed, "24x32", false},
        {"16:9 against a 4:3 camera", {}, "32x18", false},
        {"the same aspect at another size", {}, "64x48", true},
        {"the camera's own", cap.video, "32x24", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path video = c.video;
        if (video.empty()) {
            video = tmp / (std::string("red_") + c.size + ".mp4");
            testing_build::must_run("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=" + std::string(c.size) +
                                    ":r=25:d=0.24 -c:v libx264 -qp 0 -pix_fmt yuv420p " + testing_build::quote(video));
        }
        const fs::path dir = tmp / (std::string("out_") + c.size);
        fs::create_directories(dir);
        auto cfg = config_for(cap, dir / "rgb.ply");
        cfg.color_by = build::ColorBy::Rgb;
        cfg.video = video;
        expect_accepted_or_refused(cfg, c.accepted,
                                   "camera video " + video.string() + " is " + c.size +
                                       " but the tracking's camera image is 320x240: their aspect ratios differ");
    }
}

TEST(BuildChecks, CameraVideoThatTheColouringDoesNotReadIsNoted) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 6;
    shape.colour_video = true;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    const std::string unused =
        "N1 colour:   camera video " + cap.video.string() + " is not used: only --color-by rgb reads it";
    struct Case {
        build::ColorBy mode;
        bool video;
        bool noted;
    };
    const Case cases[] = {
        {build::ColorBy::Height, true, true},
        {build::ColorBy::Gray, true, true},
        {build::ColorBy::Frame, true, true},
        {build::ColorBy::Rgb, true, false},
        {build::ColorBy::Height, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.video);
        auto cfg = config_for(cap, tmp / "c.ply");
        cfg.color_by = c.mode;
        if (c.video) cfg.video = cap.video;
        RecordingProgress rec;
        auto r = build::run_with(cfg, rec);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const auto m = rec.messages();
        EXPECT_EQ(std::count(m.begin(), m.end(), unused), c.noted ? 1 : 0);
        // Among the set-up notes, ahead of the tracking summary.
        if (c.noted) {
            const auto at = std::find(m.begin(), m.end(), unused);
            ASSERT_NE(at + 1, m.end());
            EXPECT_TRUE(starts_with(*(at + 1), "N1 tracking: ")) << *(at + 1);
        }
    }
}

}  // namespace

// Frames larger than 4096 x 4096 pixels are refused before the first pass,
// naming the size: the frame budget could not hold one of them. The limit
// is on pixels, so a wide frame of the same area passes.
TEST(BuildChecks, DepthFramesAboveTheLimitAreRefused) {
    struct Case {
        std::uint32_t width, height;
        bool refused;
    } cases[] = {
        {640, 480, false},     {4096, 4096, false},     {8192, 2048, false}, {4098, 4096, true},
        {8192, 6144, true},    {16384, 12288, true},    {65535, 65535, true},
    };
    for (const auto& c : cases) {
        const auto r = build::detail::frame_size_refusal("d.mp4", c.width, c.height);
        EXPECT_EQ(r.has_value(), c.refused) << c.width << "x" << c.height;
        if (r) {
            const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
            EXPECT_TRUE(starts_with(*r, "depth video d.mp4 is " + size + " (" +
                                            std::to_string(std::uint64_t{c.width} * c.height) + " pixels a frame)"))
                << *r;
            EXPECT_NE(r->find("4096x4096"), std::string::npos) << *r;
        }
    }

    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 2;
    shape.width = 4098;
    shape.height = 4096;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    fs::create_directories(tmp / "out");
    auto cfg = config_for(cap, tmp / "out" / "cloud.ply");
    std::ofstream(cfg.out) << "an earlier cloud";
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(starts_with(r.error().message, "depth video " + cap.depth.string() + " is 4098x4096"))
        << r.error().message;
    expect_refused_at_set_up(rec, cfg.out, "an earlier cloud");
}
