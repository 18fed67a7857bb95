// A depth or camera video that holds more than one video stream: the build
// and validate-depth say so before their first pass, naming the stream they
// decode and the others.
#include "fixture.hpp"
#include "pipeline/build.hpp"
#include "pipeline/build_internal.hpp"
#include "pipeline/validate_depth.hpp"
#include "recording_progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::Event;
using testing_build::quote;
using testing_build::RecordingProgress;
using testing_build::TempDir;

const std::string kRanking =
    ". FFmpeg ranks a stream marked default first, then one with more frames, then the higher bit rate; to use "
    "another stream, extract it first (ffmpeg -i IN -map 0:N -c copy OUT)";

// `video` with a 64x48 test pattern (the 32x24 capture's aspect) as a second
// video stream; marked default too when `both_default`, and then, noisy and
// of the higher bit rate, the stream FFmpeg picks.
fs::path with_second_stream(const fs::path& video, const fs::path& out, bool both_default) {
    const std::string pattern =
        both_default ? "testsrc=size=64x48:rate=25,noise=alls=60:allf=t" : "testsrc=size=64x48:rate=25";
    testing_build::must_run("ffmpeg -nostdin -loglevel error -y -i " + quote(video) + " -f lavfi -t 2 -i " + pattern +
                            " -map 0:v -map 1 -c:v:0 copy -c:v:1 libx264 -qp 0 -bf 0 -pix_fmt yuv420p" +
                            (both_default ? " -disposition:v:1 default" : "") + " " + quote(out));
    return out;
}

// Where the first warning containing `text` stands among the events, and
// where pass 1 starts; -1 when either is missing.
struct Order {
    long warning = -1;
    long pass1 = -1;
};
Order order_of(const RecordingProgress& rec, const std::string& text) {
    Order o;
    for (std::size_t i = 0; i < rec.events.size(); ++i) {
        const Event& e = rec.events[i];
        if (o.warning < 0 && e.kind == Event::Warn && e.text.find(text) != std::string::npos)
            o.warning = static_cast<long>(i);
        if (o.pass1 < 0 && e.kind == Event::PhaseStart && e.index == 1) o.pass1 = static_cast<long>(i);
    }
    return o;
}

std::vector<std::string> stream_warnings(const RecordingProgress& rec) {
    std::vector<std::string> out;
    for (const auto& w : rec.warnings())
        if (w.find("video streams") != std::string::npos) out.push_back(w);
    return out;
}

TEST(BuildVideoStreams, EverySecondStreamIsNamedBeforePass1) {
    TempDir tmp;
    CaptureSpec shape;
    shape.colour_video = true;
    const Capture cap = testing_build::make_capture(tmp.path(), shape);
    const fs::path depth_two = with_second_stream(cap.depth, tmp / "depth-two.mp4", false);
    const fs::path depth_busy = with_second_stream(cap.depth, tmp / "depth-busy.mp4", true);
    const fs::path camera_two = with_second_stream(cap.video, tmp / "camera-two.mp4", false);
    struct Case {
        const char* name;
        fs::path depth;
        std::optional<fs::path> camera;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"one stream each", cap.depth, cap.video, {}},
        {"a second depth stream", depth_two, std::nullopt,
         {"depth video " + depth_two.string() + " holds 2 video streams: using stream 0 (32x24), not stream 1 (64x48)" +
          kRanking}},
        // Both marked default: FFmpeg takes the busier pattern, and the
        // warning says that this is what is fused.
        {"a second depth stream FFmpeg prefers", depth_busy, std::nullopt,
         {"depth video " + depth_busy.string() +
          " holds 2 video streams: using stream 1 (64x48), not stream 0 (32x24)" + kRanking}},
        {"a second camera stream", cap.depth, camera_two,
         {"camera video " + camera_two.string() +
          " holds 2 video streams: using stream 0 (32x24), not stream 1 (64x48)" + kRanking}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = testing_build::config_for(cap, tmp / "c.ply");
        cfg.depth = c.depth;
        if (c.camera) {
            cfg.video = *c.camera;
            cfg.color_by = build::ColorBy::Rgb;
        }
        RecordingProgress rec;
        auto s = build::detail::set_up(cfg, rec);
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_EQ(stream_warnings(rec), c.warnings);
        if (c.warnings.empty()) continue;
        auto p1 = build::detail::run_pass1(*s);
        ASSERT_TRUE(p1.has_value()) << p1.error().message;
        const Order o = order_of(rec, "holds 2 video streams");
        EXPECT_GE(o.warning, 0);
        EXPECT_GT(o.pass1, o.warning);
    }
}

TEST(ValidateVideoStreams, ASecondDepthStreamIsNamed) {
    TempDir tmp;
    const Capture cap = testing_build::make_capture(tmp.path(), CaptureSpec{});
    const fs::path two = with_second_stream(cap.depth, tmp / "depth-two.mp4", false);
    validate_depth::Config cfg;
    cfg.tracking = cap.tracking;
    cfg.depth = two;
    cfg.min_baseline = 0.0;
    std::ostringstream out, err;
    (void)validate_depth::run(cfg, out, err);
    EXPECT_NE(err.str().find("WARNING: depth video " + two.string() +
                             " holds 2 video streams: using stream 0 (32x24), not stream 1 (64x48)" + kRanking + "\n"),
              std::string::npos)
        << err.str();
    // Said before the report's first line.
    EXPECT_EQ(out.str().rfind("rotation:", 0), 0u) << out.str();
}

}  // namespace
