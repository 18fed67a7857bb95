// Damaged and cut-off videos: frames the decoder invents are never passed
// off as normal, what was lost is counted, and a file that stops before its
// container's end is recognised.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/ffmpeg/wrapper.h"

namespace {

namespace fs = std::filesystem;
using ffmpeg::DecodeTally;
using ffmpeg::FrameTiming;
using ffmpeg::VideoDecoder;
using ffmpeg::VideoInfo;

struct Decoded {
    FrameTiming timing;
    std::vector<std::uint8_t> luma;
};

// Every frame to the end, with its luma; the decoder is left at the end.
std::vector<Decoded> decode_all(VideoDecoder& d) {
    std::vector<Decoded> out;
    for (;;) {
        auto f = d.next_frame();
        EXPECT_TRUE(f) << (f ? "" : f.error().message());
        if (!f || !*f) break;
        Decoded x{**f, std::vector<std::uint8_t>(std::size_t{d.info.width} * d.info.height)};
        EXPECT_TRUE(d.copy_luma(x.luma));
        out.push_back(std::move(x));
    }
    return out;
}

// The take's frame shown at a presentation time (25 fps).
int take_frame(const FrameTiming& t) { return static_cast<int>(std::lround(t.time * 25.0)); }

// The h264 decoder conceals errors in frame 14 (it fills in what it cannot
// decode) and the frames after it, predicted from the invented pixels, come
// out wrong without a word until the key frame at 20. Only those frames are
// marked; every frame called normal holds exactly the codes that were encoded.
TEST(DamagedVideo, InventedFramesAreMarkedAndTheRestIsExact) {
    auto d = VideoDecoder::open(vfix::damaged());
    ASSERT_TRUE(d) << d.error().message();
    const auto frames = decode_all(*d);
    const auto& take = vfix::gop_take();
    ASSERT_EQ(frames.size(), 30u);
    std::vector<int> damaged, after;
    for (const auto& f : frames) {
        const int k = take_frame(f.timing);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, take.frames);
        switch (f.timing.status) {
            case ffmpeg::kStatusNormal:
                EXPECT_EQ(f.luma, take.y[static_cast<std::size_t>(k)]) << "frame " << k;
                break;
            case ffmpeg::kStatusDamaged:
                damaged.push_back(k);
                break;
            case ffmpeg::kStatusAfterDamage:
                after.push_back(k);
                break;
            default:
                ADD_FAILURE() << "frame " << k << " status " << int(f.timing.status);
        }
    }
    EXPECT_EQ(damaged, (std::vector<int>{14}));
    EXPECT_EQ(after, (std::vector<int>{15, 16, 17, 18, 19}));
    const DecodeTally t = d->tally();
    EXPECT_EQ(t.frames, 30u);
    EXPECT_EQ(t.damaged, 1u);
    EXPECT_EQ(t.after_damage, 5u);
    EXPECT_EQ(t.packets, 30u);
    EXPECT_FALSE(ffmpeg::early_end(d->info, t));
    EXPECT_EQ(ffmpeg::damage_text(t),
              "1 frame the decoder reported damaged (it filled in pixels it could not decode), 5 frames predicted "
              "from damaged or lost ones before the next key frame");
}

// The wrapper reports the decoder's own flags with the frame.
TEST(DamagedVideo, WrapperCarriesTheDecodersFlags) {
    std::int32_t code = 0;
    twk_video_t* v = twk_video_open(vfix::damaged().c_str(), &code);
    ASSERT_NE(v, nullptr) << code;
    twk_frame_info_t f;
    int flagged = 0, frames = 0;
    std::int32_t rc = 0;
    while ((rc = twk_video_next(v, &f)) == 1) {
        ++frames;
        if (f.decode_errors != 0 || f.corrupt != 0) ++flagged;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(frames, 30);
    EXPECT_EQ(flagged, 1);
    twk_video_stats_t st;
    twk_video_stats(v, &st);
    EXPECT_EQ(st.packets, 30);
    EXPECT_EQ(st.frames, 30);
    EXPECT_EQ(st.refused, 0);
    twk_video_close(v);
}

// Frames the decoder drops without a word are counted: every packet read is
// a frame delivered, refused, or never delivered. A lost key frame takes the
// frames predicted from it along; two frames out of order lose one. What is
// delivered undamaged is exact.
TEST(LostFrames, EveryPacketReadIsAFrameDeliveredRefusedOrNeverDelivered) {
    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t frames, refused, undelivered;
        std::string text;
    };
    const Case cases[] = {
        {"key frame zeroed", vfix::zeroed_key(), 20, 1, 9,
         "1 frame it could not decode at all, 9 frames the decoder never delivered"},
        {"two frames swapped", vfix::swapped(), 29, 0, 1, "1 frame the decoder never delivered"},
        {"whole", vfix::gop10(), 30, 0, 0, ""},
    };
    const auto& take = vfix::gop_take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = VideoDecoder::open(c.path);
        ASSERT_TRUE(d) << d.error().message();
        const auto frames = decode_all(*d);
        const DecodeTally t = d->tally();
        EXPECT_EQ(t.packets, 30u);
        EXPECT_EQ(t.frames, c.frames);
        EXPECT_EQ(t.refused, c.refused);
        EXPECT_EQ(t.undelivered, c.undelivered);
        EXPECT_EQ(t.lost(), c.refused + c.undelivered);
        EXPECT_EQ(t.promised(), t.packets);
        EXPECT_EQ(ffmpeg::damage_text(t), c.text);
        EXPECT_FALSE(ffmpeg::early_end(d->info, t));
        if (c.path == vfix::zeroed_key()) {
            // The first frame out is the next key frame's, and all from it on
            // are the encoded ones.
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(take_frame(frames.front().timing), 10);
            for (const auto& f : frames) {
                EXPECT_EQ(f.timing.status, ffmpeg::kStatusNormal);
                EXPECT_EQ(f.luma, take.y[static_cast<std::size_t>(take_frame(f.timing))]);
            }
        }
    }
}

// Packets still inside the decoder are not lost: the count is made once the
// end of the stream has been reached.
TEST(LostFrames, CountedOnlyOnceTheEndIsReached) {
    auto d = VideoDecoder::open(vfix::zeroed_key());
    ASSERT_TRUE(d) << d.error().message();
    auto first = d->next_frame();
    ASSERT_TRUE(first && *first);
    DecodeTally t = d->tally();
    EXPECT_EQ(t.refused, 1u);
    EXPECT_GT(t.packets, t.frames + t.refused);
    EXPECT_EQ(t.undelivered, 0u);
    (void)decode_all(*d);
    t = d->tally();
    EXPECT_EQ(t.undelivered, 9u);
    // Further calls at the end change nothing.
    auto again = d->next_frame();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(d->tally().undelivered, 9u);
}

// The warning names the left-out and the lost frames against every frame
// the packets promised; "decoded" stays while every frame counted was.
TEST(LostFrames, WarningCountsEveryPromisedFrame) {
    struct Case {
        const char* name;
        std::uint64_t frames, damaged, after, refused, undelivered, left_out;
        std::string want;
    };
    const Case cases[] = {
        {"nothing lost", 30, 0, 0, 0, 0, 0, ""},
        {"damaged only", 30, 1, 5, 0, 0, 6,
         "v.mp4 is damaged: 6 of its 30 decoded frames left out of the build (1 frame the decoder reported damaged "
         "(it filled in pixels it could not decode), 5 frames predicted from damaged or lost ones before the next key "
         "frame)"},
        {"key frame lost", 27, 0, 0, 1, 32, 0,
         "v.mp4 is damaged: 33 of its 60 frames left out of the build (1 frame it could not decode at all, 32 frames "
         "the decoder never delivered)"},
        {"never delivered only", 54, 0, 0, 0, 6, 0,
         "v.mp4 is damaged: 6 of its 60 frames left out of the build (6 frames the decoder never delivered)"},
        {"all of it", 20, 2, 3, 4, 5, 5,
         "v.mp4 is damaged: 14 of its 29 frames left out of the build (2 frames the decoder reported damaged (it "
         "filled in pixels it could not decode), 3 frames predicted from damaged or lost ones before the next key "
         "frame, 4 frames it could not decode at all, 5 frames the decoder never delivered)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeTally t;
        t.frames = c.frames;
        t.damaged = c.damaged;
        t.after_damage = c.after;
        t.refused = c.refused;
        t.undelivered = c.undelivered;
        t.packets = c.frames + c.refused + c.undelivered;
        EXPECT_EQ(ffmpeg::damage_warning("v.mp4", c.left_out, t, "build"), c.want);
    }
}

// Cut at half its size: what is there decodes, nothing fails, and the end is
// recognised as early from the container's frame count (mp4, whose last
// packet is cut inside and refused) or its duration (mkv).
TEST(CutVideo, EndsEarlyAndWhatIsThereIsExact) {
    struct Case {
        const char* name;
        fs::path path;
        bool by_count;
    };
    const Case cases[] = {{"mp4", vfix::cut_mp4(), true}, {"mkv", vfix::cut_mkv(), false}};
    const auto& take = vfix::gop_take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = VideoDecoder::open(c.path);
        ASSERT_TRUE(d) << d.error().message();
        const auto frames = decode_all(*d);
        ASSERT_GE(frames.size(), 5u);
        ASSERT_LT(frames.size(), 25u);
        for (const auto& f : frames) {
            if (f.timing.status == ffmpeg::kStatusNormal) {
                EXPECT_EQ(f.luma, take.y[static_cast<std::size_t>(take_frame(f.timing))]);
            }
        }
        const DecodeTally t = d->tally();
        const auto end = ffmpeg::early_end(d->info, t);
        ASSERT_TRUE(end);
        if (c.by_count) {
            ASSERT_TRUE(end->listed_frames);
            EXPECT_EQ(*end->listed_frames, 30u);
            EXPECT_EQ(end->held_packets, t.packets);
            EXPECT_LT(t.packets, 30u);
            EXPECT_EQ(ffmpeg::early_end_text(c.path, *end),
                      c.path.string() + " ends early: it holds " + std::to_string(t.packets) +
                          " of the 30 frames its container lists");
        } else {
            ASSERT_TRUE(end->stated_seconds);
            EXPECT_NEAR(*end->stated_seconds, 1.2, 1e-9);
            EXPECT_LT(end->ends_at, 1.0);
            EXPECT_GT(end->ends_at, 0.1);
            EXPECT_EQ(ffmpeg::early_end_text(c.path, *end).rfind(c.path.string() + " ends early: its frames stop at ", 0),
                      0u);
        }
    }
    // The whole files do not end early.
    for (const fs::path& whole : {vfix::gop10(), vfix::h264(), vfix::repeated_ts(), vfix::offset_without_start()}) {
        auto d = VideoDecoder::open(whole);
        ASSERT_TRUE(d) << d.error().message();
        (void)decode_all(*d);
        EXPECT_FALSE(ffmpeg::early_end(d->info, d->tally())) << whole;
    }
}

// The damage part of the status, frame by frame: damage starts a run, a lost
// packet starts one at the next frame, an undamaged key frame ends it.
TEST(DamageStatus, RunsEndAtTheNextCleanKeyFrame) {
    struct Step {
        int errors, corrupt, refused, key;
        std::uint8_t want;
    };
    using ffmpeg::kStatusAfterDamage;
    using ffmpeg::kStatusDamaged;
    using ffmpeg::kStatusNormal;
    const std::vector<Step> steps = {
        {0, 0, 0, 1, kStatusNormal},      {0, 0, 0, 0, kStatusNormal},      {4, 0, 0, 0, kStatusDamaged},
        {0, 0, 0, 0, kStatusAfterDamage}, {0, 0, 0, 0, kStatusAfterDamage}, {0, 0, 0, 1, kStatusNormal},
        {0, 0, 0, 0, kStatusNormal},      {0, 0, 2, 0, kStatusAfterDamage}, {0, 0, 0, 0, kStatusAfterDamage},
        {0, 0, 1, 1, kStatusNormal},      {0, 1, 0, 1, kStatusDamaged},     {0, 0, 0, 0, kStatusAfterDamage},
        {8, 0, 0, 1, kStatusDamaged},     {0, 0, 0, 1, kStatusNormal},
    };
    bool carried = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        twk_frame_info_t r;
        std::memset(&r, 0, sizeof r);
        r.decode_errors = steps[i].errors;
        r.corrupt = steps[i].corrupt;
        r.refused_before = steps[i].refused;
        r.key_frame = steps[i].key;
        EXPECT_EQ(int(ffmpeg::damage_status(r, carried)), int(steps[i].want)) << "step " << i;
    }
}

TEST(EarlyEnd, FromCountOrDuration) {
    VideoInfo info;
    info.rate_num = 25;
    info.rate_den = 1;
    info.time_base_num = 1;
    info.time_base_den = 1000;
    DecodeTally t;
    t.packets = 30;
    t.end_pts = 1200;
    // A count decides alone.
    info.frame_count = 30;
    EXPECT_FALSE(ffmpeg::early_end(info, t));
    t.packets = 29;
    ASSERT_TRUE(ffmpeg::early_end(info, t));
    EXPECT_EQ(*ffmpeg::early_end(info, t)->listed_frames, 30u);
    // Without one, the duration: a frame and a half of slack.
    info.frame_count.reset();
    info.duration_seconds = 1.2;
    t.end_pts = 1200;
    EXPECT_FALSE(ffmpeg::early_end(info, t));
    t.end_pts = 1141;  // 59 ms short
    EXPECT_FALSE(ffmpeg::early_end(info, t));
    t.end_pts = 1139;  // 61 ms short
    ASSERT_TRUE(ffmpeg::early_end(info, t));
    EXPECT_NEAR(ffmpeg::early_end(info, t)->ends_at, 1.139, 1e-12);
    // Measured from the stream's start.
    info.start_time = 100;
    t.end_pts = 1300;
    EXPECT_FALSE(ffmpeg::early_end(info, t));
    // No packet at all: it ends at once.
    t.end_pts.reset();
    ASSERT_TRUE(ffmpeg::early_end(info, t));
    EXPECT_EQ(ffmpeg::early_end(info, t)->ends_at, 0.0);
    // Nothing to compare with: no verdict.
    info.rate_num = 0;
    info.rate_den = 0;
    EXPECT_FALSE(ffmpeg::early_end(info, t));
    info.rate_num = 25;
    info.rate_den = 1;
    info.duration_seconds.reset();
    EXPECT_FALSE(ffmpeg::early_end(info, t));
}

// Standard error of the process while fn runs.
template <class Fn>
std::string captured_stderr(Fn fn) {
    const fs::path file = vfix::dir() / ("stderr-" + std::to_string(::getpid()) + ".txt");
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(file);
    return text;
}

// FFmpeg's own lines about the damage stay quiet unless asked for (-vv).
TEST(DamagedVideo, FfmpegSpeaksOnlyAtTheHighestVerbosity) {
    auto decode = [] {
        auto d = VideoDecoder::open(vfix::damaged());
        ASSERT_TRUE(d);
        (void)decode_all(*d);
    };
    for (std::uint8_t level : {0, 1, 2}) {
        ffmpeg::set_ffmpeg_log_verbosity(level);
        EXPECT_EQ(captured_stderr(decode), "") << int(level);
    }
    ffmpeg::set_ffmpeg_log_verbosity(3);
    EXPECT_NE(captured_stderr(decode).find("concealing"), std::string::npos);
    ffmpeg::set_ffmpeg_log_verbosity(1);
}

}  // namespace
