// Memory that runs out inside FFmpeg ends the build as any failed allocation
// does: std::bad_alloc leaves the build naming the step it happened in, no
// temporary is left, and no frame is counted as damaged on the way. The
// failure is injected into one FFmpeg call of the video wrapper.
#include "core/memory_step.hpp"
#include "fixture.hpp"
#include "pipeline/build.hpp"
#include "recording_progress.hpp"
#include "support/ffmpeg_fail.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace {

namespace fs = std::filesystem;
using ffmpeg::detail::Call;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::RecordingProgress;
using testing_build::TempDir;

TEST(BuildFfmpegOutOfMemory, EndsAsOutOfMemoryInTheStepItHappenedInAndLeavesNothing) {
    TempDir tmp;
    CaptureSpec shape;
    shape.frames = 12;
    shape.colour_video = true;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    struct Case {
        const char* name;
        Call call;
        int nth;
        int code;
        const char* step;
    };
    // The depth video is opened for the probe, then the camera video for its
    // checks, then the depth video for pass 1 (passes 2 and 3 replay its
    // frames), then the camera video for pass 3.
    const Case cases[] = {
        {"the probe's decoder", Call::OpenDecoder, 1, AVERROR(ENOMEM), "build"},
        {"a packet sent in pass 1", Call::SendPacket, 5, AVERROR(ENOMEM), "pass 1: occupancy"},
        {"a frame received in pass 1", Call::ReceiveFrame, 7, AVERROR(ENOMEM), "pass 1: occupancy"},
        {"the camera video's decoder in pass 3", Call::OpenDecoder, 4, AVERROR(ENOMEM), "pass 3: emit"},
    };
    // A coloured build with both outputs into a fresh folder `out`.
    const fs::path out = tmp / "out";
    const auto coloured_build = [&] {
        fs::create_directories(out);
        auto cfg = testing_build::config_for(cap, out / "c.ply", out / "c.xyz");
        cfg.color_by = build::ColorBy::Rgb;
        cfg.video = cap.video;
        return cfg;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cfg = coloured_build();
        RecordingProgress rec;
        {
            const memory_step::Scope step("build");
            const test_support::FfmpegFailure fail(c.call, c.nth, c.code);
            EXPECT_THROW((void)build::run_with(cfg, rec), std::bad_alloc);
            EXPECT_TRUE(fail.fired());
            ASSERT_NE(memory_step::current(), nullptr);
            EXPECT_STREQ(memory_step::current(), c.step);
        }
        EXPECT_EQ(test_support::listing(out), std::vector<std::string>{}) << "left behind";
        for (const auto& w : rec.warnings()) EXPECT_EQ(w.find("damaged"), std::string::npos) << w;
        fs::remove_all(out);
    }
    // Unhindered, the same build completes.
    RecordingProgress rec;
    auto r = build::run_with(coloured_build(), rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(test_support::listing(out), (std::vector<std::string>{"c.ply", "c.xyz"}));
}

}  // namespace
