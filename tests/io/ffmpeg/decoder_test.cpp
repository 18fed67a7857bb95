// The video decoder and the colour video reader on small generated videos.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/ffmpeg/video_source.hpp"

namespace {

namespace fs = std::filesystem;
using ffmpeg::FfmpegVideo;
using ffmpeg::FrameTiming;
using ffmpeg::VideoDecoder;

// Opens a fixture that the caller expects to open, records the error message as a test failure if
// it does not, and hands the decoder back by move.
VideoDecoder open_ok(const fs::path& p) {
    auto d = VideoDecoder::open(p);
    if (!d) ADD_FAILURE() << d.error().message();
    return std::move(*d);
}

// Collects the timing of every frame until next_frame returns an empty optional, which marks the
// end of the stream; an error is recorded as a failure and also ends the loop.
std::vector<FrameTiming> all_frames(VideoDecoder& d) {
    std::vector<FrameTiming> out;
    for (;;) {
        auto f = d.next_frame();
        EXPECT_TRUE(f) << (f ? "" : f.error().message());
        if (!f || !*f) break;
        out.push_back(**f);
    }
    return out;
}

// Every open failure is an Invalid error that carries the path and a msg but no cause, and
// message() is the path, a colon and the msg. FFmpeg's own failures carry its text and numeric
// code, while the path with an embedded NUL gets its own text without the ffmpeg prefix.
TEST(VideoDecoderOpen, Errors) {
    struct Case {
        fs::path path;
        std::string msg;
    };
    const Case cases[] = {
        {vfix::audio_only(), "ffmpeg: no video stream in file (code -1001)"},
        {vfix::garbage(), "ffmpeg: Invalid data found when processing input (code -1094995529)"},
        {vfix::dir() / "missing.mp4", "ffmpeg: No such file or directory (code -2)"},
        {fs::path(std::string("a\0b.mp4", 7)), "path contains an interior NUL"},
    };
    for (const auto& c : cases) {
        auto d = VideoDecoder::open(c.path);
        ASSERT_FALSE(d) << c.path;
        EXPECT_EQ(d.error().kind(), error::Error::Kind::Invalid);
        EXPECT_EQ(d.error().msg(), c.msg);
        EXPECT_EQ(d.error().path(), c.path);
        EXPECT_EQ(d.error().message(), c.path.string() + ": " + c.msg);
        EXPECT_FALSE(d.error().cause());
    }
}

// Stream facts are read at open. A rotated fixture reports the turned size, 48 x 64, along with
// its angle, and every fixture lists four frames. Where a fixture has a timecode, it is parsed to
// seconds, and no frame is current until next_frame is called.
TEST(VideoDecoderOpen, Info) {
    struct Case {
        fs::path path;
        std::uint32_t w, h;
        int rotation;
        const char* codec;
        std::optional<double> timecode;
    };
    const Case cases[] = {
        {vfix::h264(), 64, 48, 0, "h264", 3723.16},
        {vfix::rotated(90), 48, 64, 90, "h264", 3723.16},
        {vfix::rotated(270), 48, 64, 270, "h264", 3723.16},
        {vfix::hevc(), 64, 48, 0, "hevc", 36000.48},
        {vfix::full_range(), 64, 48, 0, "h264", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = open_ok(c.path);
        EXPECT_EQ(d.info.width, c.w) << c.path;
        EXPECT_EQ(d.info.height, c.h) << c.path;
        EXPECT_EQ(d.info.rotation, c.rotation) << c.path;
        EXPECT_EQ(d.info.codec, c.codec) << c.path;
        EXPECT_EQ(d.info.frame_count, 4u) << c.path;
        EXPECT_EQ(d.info.timecode_seconds.has_value(), c.timecode.has_value()) << c.path;
        if (c.timecode) {
            EXPECT_DOUBLE_EQ(*d.info.timecode_seconds, *c.timecode) << c.path;
        }
        EXPECT_EQ(d.info.full_range, c.path == vfix::full_range()) << c.path;
        EXPECT_FALSE(d.has_frame());
    }
    // A timecode string that does not parse is kept as text but yields no seconds value; the raw
    // stream fixture reports no frame count, no start time and no timecode at all.
    auto bad = open_ok(vfix::bad_timecode());
    EXPECT_EQ(bad.info.timecode, "10:00:00.05");
    EXPECT_FALSE(bad.info.timecode_seconds);
    auto raw = open_ok(vfix::raw_stream());
    EXPECT_FALSE(raw.info.frame_count);
    EXPECT_FALSE(raw.info.start_time);
    EXPECT_FALSE(raw.info.timecode);
}

// For each codec the luma of frame i equals the codes written into the take exactly, with index i
// and time 0.04 * i. After the last frame next_frame keeps returning an empty optional, has_frame
// turns false and copy_luma fails naming the missing frame.
TEST(VideoDecoderFrames, LumaEqualsTheCodesWritten) {
    const auto& take = vfix::take();
    for (const fs::path& p : {vfix::h264(), vfix::hevc(), vfix::full_range()}) {
        auto d = open_ok(p);
        std::vector<std::uint8_t> luma(64 * 48);
        for (std::int64_t i = 0; i < 4; ++i) {
            auto f = d.next_frame();
            ASSERT_TRUE(f && *f) << p;
            EXPECT_EQ((*f)->index, i);
            EXPECT_DOUBLE_EQ((*f)->time, 0.04 * static_cast<double>(i)) << p;
            EXPECT_EQ((*f)->status, 0);
            EXPECT_TRUE(d.has_frame());
            ASSERT_TRUE(d.copy_luma(luma));
            EXPECT_EQ(luma, take.y[static_cast<std::size_t>(i)]) << p << " frame " << i;
        }
        auto end = d.next_frame();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
        EXPECT_FALSE(d.has_frame());
        auto again = d.next_frame();
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        auto copy = d.copy_luma(luma);
        ASSERT_FALSE(copy);
        EXPECT_EQ(copy.error().msg(), "copy_luma called with no current frame");
    }
}

// For 90, 180 and 270 degrees the copied planes equal the take's planes turned by the same angle.
// Chroma stays 4:2:0, so its two sides multiply to 32 * 24 whatever the orientation, and copy_luma
// agrees with the Y plane from copy_yuv.
TEST(VideoDecoderFrames, RotatedYuvMatchesTheTurnedCodes) {
    const auto& take = vfix::take();
    for (int rotation : {90, 180, 270}) {
        auto d = open_ok(vfix::rotated(rotation));
        ASSERT_TRUE(d.next_frame().value());
        auto cs = d.chroma_size();
        ASSERT_TRUE(cs);
        const auto [cw, ch] = *cs;
        EXPECT_EQ(cw * ch, 32u * 24u);
        std::vector<std::uint8_t> y(64 * 48), u(cw * ch), v(cw * ch), luma(64 * 48);
        ASSERT_TRUE(d.copy_yuv(y, u, v));
        ASSERT_TRUE(d.copy_luma(luma));
        EXPECT_EQ(y, vfix::turned(take.y[0], 64, 48, rotation)) << rotation;
        EXPECT_EQ(luma, y) << rotation;
        EXPECT_EQ(u, vfix::turned(take.u[0], 32, 24, rotation)) << rotation;
        EXPECT_EQ(v, vfix::turned(take.v[0], 32, 24, rotation)) << rotation;
    }
}

TEST(VideoDecoderFrames, BufferChecks) {
    auto d = open_ok(vfix::h264());
    // A short buffer is named before the missing frame.
    std::vector<std::uint8_t> short_luma(64 * 48 - 1);
    // 3071 is one byte short of 64 * 48 = 3072, so the size message wins even though next_frame
    // has not been called yet.
    auto r = d.copy_luma(short_luma);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), "luma buffer too small: 3071 < 3072");
    std::vector<std::uint8_t> y(64 * 48), u(32 * 24), v(32 * 24), small(32 * 24 - 1);
    // Buffers of the right sizes still fail here, this time on the missing frame.
    r = d.copy_yuv(y, u, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), "copy_yuv called with no current frame");

    ASSERT_TRUE(d.next_frame().value());
    struct Case {
        std::span<std::uint8_t> y, u, v;
        const char* msg;
    };
    // With a frame present, each plane is reported as got/needed in Y, U, V order, where 768 is 32
    // * 24, whichever of the three is short.
    const Case cases[] = {
        {short_luma, u, v, "yuv buffers too small: 3071/3072 768/768 768/768"},
        {y, small, v, "yuv buffers too small: 3072/3072 767/768 768/768"},
        {y, u, small, "yuv buffers too small: 3072/3072 768/768 767/768"},
    };
    for (const auto& c : cases) {
        r = d.copy_yuv(c.y, c.u, c.v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg(), c.msg);
    }
    EXPECT_TRUE(d.copy_yuv(y, u, v));
    // A larger buffer is accepted and only the first 3072 bytes are written, so the byte right
    // after them keeps its fill value 3.
    std::vector<std::uint8_t> big(64 * 48 + 10, 3);
    EXPECT_TRUE(d.copy_luma(big));
    EXPECT_EQ(big[64 * 48], 3);
}

// Frames are copied a byte per pixel from their first plane: formats that
// store it otherwise are refused when the video is opened, naming the format.
TEST(VideoDecoderOpen, FormatsWithoutOneBytePerPixelAreRefused) {
    struct Case {
        fs::path path;
        const char* name;
    };
    const Case cases[] = {
        {vfix::raw_nut("monob", 1024, 16), "monob"},  // 1 bit per pixel
        {vfix::raw_nut("rgb4", 64, 16), "rgb4"},      // 4 bits per pixel
        {vfix::raw_nut("yuyv422", 64, 16), "yuyv422"},  // interleaved, 2 bytes per pixel
        {vfix::ten_bit(), "yuv420p10le"},
    };
    for (const auto& c : cases) {
        // The refusal comes from open itself, so no frame has to be decoded to see it.
        auto d = VideoDecoder::open(c.path);
        ASSERT_FALSE(d) << c.name;
        EXPECT_EQ(d.error().kind(), error::Error::Kind::Invalid);
        EXPECT_EQ(d.error().path(), c.path);
        EXPECT_EQ(d.error().msg(), std::string("unsupported pixel format ") + c.name +
                                       ": frames must hold one byte per pixel in their first plane");
    }
}

// A grey raw frame is copied byte for byte. The fixture's pixel i holds i % 251 + 1, so pixel 250
// reads 251 and pixel 251 wraps back to 1.
TEST(VideoDecoderFrames, GreyFramesCopyAsStored) {
    auto d = open_ok(vfix::raw_nut("gray", 40, 6));
    ASSERT_TRUE(d.next_frame().value());
    std::vector<std::uint8_t> y(40 * 6);
    ASSERT_TRUE(d.copy_luma(y));
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], i % 251 + 1) << i;
}

// Frames that share a timestamp keep it, and the repeat gets status 1 instead of 0: the third
// frame repeats 0.04, and the fourth is at 0.12.
TEST(VideoDecoderTiming, RepeatedTimestampsStartOffsetAndRawStream) {
    auto dup = open_ok(vfix::repeated_ts());
    auto frames = all_frames(dup);
    ASSERT_EQ(frames.size(), 4u);
    const double times[] = {0, 0.04, 0.04, 0.12};
    const int statuses[] = {0, 0, 1, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(frames[i].time, times[i]) << i;
        EXPECT_EQ(frames[i].status, statuses[i]) << i;
    }

    // The stated start is subtracted from every timestamp, so the frames land at 0, 0.04, 0.08 and
    // 0.12 rather than 10 s later.
    auto off = open_ok(vfix::start_offset());
    EXPECT_EQ(off.info.start_time, 128000);  // 10 s at 1/12800
    frames = all_frames(off);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(frames[i].time, 0.04 * static_cast<double>(i));

    // Without a stated start the timestamps count from 0.
    auto unstated = open_ok(vfix::offset_without_start());
    EXPECT_FALSE(unstated.info.start_time);
    frames = all_frames(unstated);
    ASSERT_EQ(frames.size(), 4u);
    // Nothing is subtracted here, so the times are 10.0, 10.04, 10.08 and 10.12.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(frames[i].time, 10.0 + 0.04 * static_cast<double>(i));

    // The raw stream's times equal i divided by its stated frame rate, and every frame has status
    // 0.
    auto raw = open_ok(vfix::raw_stream());
    ASSERT_GT(raw.info.rate_den, 0);
    const double fps = double(raw.info.rate_num) / double(raw.info.rate_den);
    frames = all_frames(raw);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].status, 0);
        EXPECT_DOUBLE_EQ(frames[i].time, static_cast<double>(i) / fps);
    }
}

// Four 64 x 48 frames, then two of 32 x 32; the stream reports one of the
// two sizes (FFmpeg's probe settles on the last it parsed). Buffers are
// sized from the stream, so every frame of the other size is refused.
TEST(VideoDecoderFrames, SizeChangeIsRefusedBeforeAnyCopy) {
    auto d = open_ok(vfix::size_change());
    const std::uint32_t W = d.info.width, H = d.info.height;
    ASSERT_TRUE((W == 64 && H == 48) || (W == 32 && H == 32)) << W << "x" << H;
    const std::string other = W == 64 ? "32x32" : "64x48";
    std::vector<std::uint8_t> luma(std::size_t{W} * H);
    // Either size may be the one the stream reports, and the counts below hold both ways. With 64
    // x 48 reported, frames 4 and 5 are refused; with 32 x 32 reported, frames 0 to 3 are refused.
    int copied = 0, refused = 0;
    for (std::int64_t i = 0; i < 6; ++i) {
        auto f = d.next_frame();
        if (f) {
            ASSERT_TRUE(*f);
            ASSERT_TRUE(d.copy_luma(luma));
            ++copied;
            continue;
        }
        // A refused frame leaves no current frame, so copy_luma cannot read pixels of the wrong
        // size, and the next call goes on to the following frame.
        ++refused;
        EXPECT_EQ(f.error().kind(), error::Error::Kind::Invalid);
        EXPECT_EQ(f.error().msg(), "frame size changed mid-stream: frame " + std::to_string(i) +
                                       " is " + other + ", the stream " + std::to_string(W) + "x" +
                                       std::to_string(H));
        EXPECT_FALSE(d.has_frame());
        auto c = d.copy_luma(luma);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().msg(), "copy_luma called with no current frame");
    }
    EXPECT_EQ(copied, W == 64 ? 4 : 2);
    EXPECT_EQ(refused, W == 64 ? 2 : 4);
    // After all six frames the end arrives as an empty optional, not as an error.
    EXPECT_FALSE(d.next_frame().value());
}

// Moving a decoder carries over its position and current frame: b goes on with frame 1, and once
// moved back into a, a delivers frame 2.
TEST(VideoDecoderMove, MovedDecoderKeepsDecoding) {
    auto a = open_ok(vfix::h264());
    ASSERT_TRUE(a.next_frame().value());
    VideoDecoder b = std::move(a);
    EXPECT_TRUE(b.has_frame());
    auto f = b.next_frame();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->index, 1);
    a = std::move(b);
    EXPECT_EQ(a.next_frame().value()->index, 2);
}

// Before the first advance, sample returns black. After it, sample(px, py) equals ycbcr_to_rgb of
// the Y at that pixel and the chroma at (py / 2) * cw + px / 2. For the 90-degree fixture W is 48
// and cw is 24, so pixel (5, 17) reads chroma index 8 * 24 + 2 = 194.
TEST(FfmpegVideo, SamplesMatchTheCodes) {
    struct Case {
        fs::path path;
        int rotation;
        bool full;
    };
    const Case cases[] = {
        {vfix::h264(), 0, false},
        {vfix::rotated(90), 90, false},
        {vfix::full_range(), 0, true},
    };
    const auto& take = vfix::take();
    for (const auto& c : cases) {
        FfmpegVideo video(open_ok(c.path), /*bt709=*/false, c.full);
        EXPECT_EQ(video.sample(3, 3), (std::array<std::uint8_t, 3>{0, 0, 0}));
        const auto y = vfix::turned(take.y[0], 64, 48, c.rotation);
        const auto u = vfix::turned(take.u[0], 32, 24, c.rotation);
        const auto v = vfix::turned(take.v[0], 32, 24, c.rotation);
        auto t = video.advance();
        ASSERT_TRUE(t && *t);
        EXPECT_DOUBLE_EQ(**t, 0.0);
        const std::uint32_t W = video.info().width, H = video.info().height;
        const std::uint32_t cw = W / 2;
        EXPECT_EQ(video.chroma_width, cw);
        EXPECT_EQ(video.chroma_height, H / 2);
        for (std::uint32_t py : {0u, 1u, 17u, H - 1})
            for (std::uint32_t px : {0u, 5u, 30u, W - 1}) {
                const std::size_t ci = (py / 2) * cw + px / 2;
                EXPECT_EQ(video.sample(px, py),
                          ffmpeg::ycbcr_to_rgb(y[py * W + px], u[ci], v[ci], false, c.full))
                    << c.path << " " << px << "," << py;
            }
        // Beyond the frame: its last row and column.
        EXPECT_EQ(video.sample(W + 100, H + 5), video.sample(W - 1, H - 1));
    }
}

// advance passes over the frame with the repeated 0.04 timestamp, so the times are 0, 0.04 and
// 0.12. At the end the Y plane still holds the take's fourth frame, and further advances keep
// returning an empty optional.
TEST(FfmpegVideo, SkipsUnusableFramesAndStaysAtTheEnd) {
    FfmpegVideo video(open_ok(vfix::repeated_ts()), true, false);
    std::vector<double> times;
    for (;;) {
        auto t = video.advance();
        ASSERT_TRUE(t);
        if (!*t) break;
        times.push_back(**t);
    }
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.04, 0.12}));
    // The planes keep the last usable frame.
    const auto& take = vfix::take();
    EXPECT_EQ(video.y, take.y[3]);
    EXPECT_NE(video.sample(1, 1), (std::array<std::uint8_t, 3>{0, 0, 0}));
    auto again = video.advance();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// With 4:4:4 the chroma planes are the full 32 x 16 frame, so pixel (7, 9) reads luma and both
// chroma values from the same index, 9 * 32 + 7 = 295.
TEST(FfmpegVideo, FourFourFour) {
    FfmpegVideo video(open_ok(vfix::yuv444()), false, false);
    ASSERT_TRUE(video.advance().value());
    EXPECT_EQ(video.chroma_width, 32u);
    EXPECT_EQ(video.chroma_height, 16u);
    const auto& take = vfix::take444();
    EXPECT_EQ(video.sample(7, 9), ffmpeg::ycbcr_to_rgb(take.y[0][9 * 32 + 7], take.u[0][9 * 32 + 7],
                                                       take.v[0][9 * 32 + 7], false, false));
}

}  // namespace
